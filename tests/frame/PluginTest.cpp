// PluginTest.cpp - the plug-in object against a recording core: the order of its
// lifecycle, the result of Initialize, and the frame's types in every registry.
#include "frame/Plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "FrameFixture.h"

namespace Varn::Client {
namespace {

using namespace Testing;

using PluginTest = FrameTest;

// Nothing reaches the core before Initialize; Initialize subscribes the service-proxy
// events with mode 1 and then runs OnInitialize; shutdown unsubscribes each name once.
TEST_F(PluginTest, LifecycleOrderAndOneUnsubscribePerName) {
  plugin->resources.Subscribe("/x/v1/a");  // before Initialize: no core to call
  EXPECT_TRUE(core.Trace().empty());
  plugin->resources.Unsubscribe("/x/v1/a");

  ASSERT_TRUE(Initialize());
  EXPECT_EQ(plugin->initializeCalls, 1);
  EXPECT_EQ(plugin->Core().UserAgent(), "VarnClient/18.0.0 (test-plugin)");
  EXPECT_EQ(plugin->Core().PluginHandle(), 9u);
  std::vector<std::string> expected = {"Subscribe OnServiceProxyUuidEvent 1", "Subscribe OnServiceProxyMethodEvent 1",
                                       "Subscribe OnServiceProxyAsyncEvent 1"};
  EXPECT_EQ(core.Trace(), expected);
  for (const Host::Subscription& s : core.Subscriptions()) EXPECT_EQ(s.handle, 9u);

  plugin->resources.Subscribe("/x/v1/items/a");
  plugin->resources.Subscribe("/x/v1/items/b");  // same core event name
  plugin->resources.Subscribe("/y/v1/z");
  plugin->resources.Unsubscribe("/y/v1/z");  // already undone: not unsubscribed again
  core.ClearRecords();
  Shutdown();
  std::vector<std::string> unsubscribed = core.Unsubscribed();
  std::sort(unsubscribed.begin(), unsubscribed.end());
  std::vector<std::string> names = {"OnJsonApiEvent_x_v1_items", "OnServiceProxyAsyncEvent",
                                    "OnServiceProxyMethodEvent", "OnServiceProxyUuidEvent"};
  EXPECT_EQ(unsubscribed, names);
}

// A failing OnInitialize reaches the core as false; the frame does nothing more.
TEST_F(PluginTest, OnInitializeResultIsInitializeResult) {
  plugin->initializeResult = false;
  EXPECT_FALSE(Initialize());
}

// An exception from OnInitialize never reaches the core: Initialize answers false.
TEST(PluginInitialize, ThrowingSetUpAnswersFalse) {
  struct Throwing final : Plugin {
    bool OnInitialize() override { throw std::runtime_error("set-up failed"); }
  };
  auto* plugin = new Throwing();
  PluginHandshake record{18, 0, 0};
  plugin->Handshake(record, "throwing");
  FakeCore core;
  EXPECT_FALSE(record.callbacks->initialize(plugin, core.Context(1)));
  record.callbacks->shutdown(plugin);
}

// The frame's own types and events are in every plug-in's registry.
TEST_F(PluginTest, FrameTypesAreRegistered) {
  const BindingRegistry& registry = plugin->ApiRegistry().Registry();
  const char* types[] = {"Varn::Client::PluginManagerState", "Varn::Client::PluginManagerResource",
                         "Varn::Client::PluginResourceEventType", "Varn::Client::PluginResourceEvent",
                         "Varn::Client::AppModule::PluginLcdsEvent", "Varn::Client::AppModule::PluginLcdsResponse",
                         "Varn::Client::AppModule::PluginServiceProxyResponse"};
  for (const char* name : types) {
    const BindingTypeDescriptor* type = registry.FindType(std::string_view(name));
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(type->tags, std::vector<std::string>{"vclient"}) << name;
  }
  const BindingTypeDescriptor* event = registry.FindType("Varn::Client::PluginResourceEvent");
  ASSERT_EQ(event->fields.size(), 3u);
  EXPECT_EQ(event->fields[0].name, "uri");
  EXPECT_EQ(event->fields[1].name, "eventType");
  EXPECT_EQ(event->fields[2].name, "data");
  const BindingTypeDescriptor* answer = registry.FindType("Varn::Client::AppModule::PluginServiceProxyResponse");
  std::vector<std::string> fields;
  for (const BindingFieldDescriptor& f : answer->fields) fields.push_back(f.name);
  EXPECT_EQ(fields, (std::vector<std::string>{"uuid", "serviceName", "methodName", "payload", "status", "error"}));
  const std::pair<const char*, const char*> events[] = {
      {"OnJsonApiEvent", "Varn::Client::PluginResourceEvent"},
      {"OnLcdsEvent", "Varn::Client::AppModule::PluginLcdsEvent"},
      {"OnServiceProxyUuidEvent", "Varn::Client::AppModule::PluginServiceProxyResponse"},
      {"OnServiceProxyMethodEvent", "Varn::Client::AppModule::PluginServiceProxyResponse"},
      {"OnServiceProxyAsyncEvent", "Varn::Client::AppModule::PluginServiceProxyResponse"},
  };
  for (const auto& [name, payload] : events) {
    const BindingEventDescriptor* e = registry.FindEvent(name);
    ASSERT_NE(e, nullptr) << name;
    ASSERT_NE(e->payload, nullptr) << name;
    EXPECT_EQ(e->payload->name, payload) << name;
    EXPECT_EQ(e->tags, std::vector<std::string>{"vclient"}) << name;
  }
  EXPECT_EQ(registry.FindEvent("OnJsonApiEvent")->description, "Fired when a resource is changed.");
  const BindingTypeDescriptor* state = registry.FindType("Varn::Client::PluginManagerState");
  EXPECT_EQ(state->enumerators.at("PluginsInitialized").value, 1);
}

}  // namespace
}  // namespace Varn::Client
