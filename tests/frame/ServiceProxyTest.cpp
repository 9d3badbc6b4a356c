// ServiceProxyTest.cpp - service-proxy answers delivered by a recording core: async
// handlers, and answers kept until their pending handler arrives.
#include "frame/ServiceProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameFixture.h"

namespace Varn::Client {
namespace {

using namespace Testing;

using ServiceProxyTest = FrameTest;

// An async answer without a handler is logged with its key; with one it is handled.
TEST_F(ServiceProxyTest, AsyncServiceProxyAnswers) {
  ASSERT_TRUE(Initialize());
  core.Deliver("OnServiceProxyAsyncEvent", R"({"serviceName":"svc","methodName":"m","payload":"p"})");
  bool logged = false;
  for (const Host::LoggedMessage& m : core.Logged())
    if (m.level == 2 && m.text.find("Could not find registered handler for async service proxy event svc.m") !=
                            std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  std::string payload;
  plugin->Proxy().AddAsyncHandler("svc.m", [&](const AppModule::PluginServiceProxyResponse& a) { payload = a.payload; });
  core.Deliver("OnServiceProxyAsyncEvent", R"({"serviceName":"svc","methodName":"m","payload":"q"})");
  EXPECT_EQ(payload, "q");
}

// Method answers wait for their handler, the latest replacing an earlier one, and are
// delivered once; uuid answers fulfil their pending handler.
TEST_F(ServiceProxyTest, PendingServiceProxyAnswers) {
  ASSERT_TRUE(Initialize());
  core.Deliver("OnServiceProxyMethodEvent", R"({"serviceName":"svc","methodName":"m","payload":"first"})");
  core.Deliver("OnServiceProxyMethodEvent", R"({"serviceName":"svc","methodName":"m","payload":"second"})");
  EXPECT_EQ(plugin->Proxy().ReceivedAnswers(), 1u);
  std::vector<std::string> payloads;
  plugin->Proxy().AddPendingHandler(
      "svc.m", [&](const AppModule::PluginServiceProxyResponse& a) { payloads.push_back(a.payload); });
  EXPECT_EQ(payloads, std::vector<std::string>{"second"});
  EXPECT_EQ(plugin->Proxy().ReceivedAnswers(), 0u);
  core.Deliver("OnServiceProxyMethodEvent", R"({"serviceName":"svc","methodName":"m","payload":"third"})");
  EXPECT_EQ(payloads.size(), 1u) << "the handler was used up";

  plugin->Proxy().AddPendingHandler(
      "u-1", [&](const AppModule::PluginServiceProxyResponse& a) { payloads.push_back("uuid " + a.payload); });
  core.Deliver("OnServiceProxyUuidEvent", R"({"uuid":"u-1","payload":"answer"})");
  EXPECT_EQ(payloads.back(), "uuid answer");
  bool logged = false;
  for (const Host::LoggedMessage& m : core.Logged())
    if (m.level == 3 && m.text.find("Fulfilled service proxy request: u-1") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace Varn::Client
