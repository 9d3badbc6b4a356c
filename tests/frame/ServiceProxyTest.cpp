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

// Unclaimed answers are kept up to a limit, the oldest leaving first with a log line; an
// answer that replaces one of its key counts as the newest. Mended: every answer of a new
// uuid was kept for ever, so any sender of those events grew the plug-in without bound.
TEST_F(ServiceProxyTest, UnclaimedAnswersAreBounded) {
  ASSERT_TRUE(Initialize());
  auto deliver = [&](size_t i, const std::string& payload) {
    core.Deliver("OnServiceProxyUuidEvent", R"({"uuid":"u-)" + std::to_string(i) + R"(","payload":")" + payload + "\"}");
  };
  const size_t limit = kMaxUnclaimedServiceProxyAnswers;
  for (size_t i = 0; i < limit; ++i) deliver(i, "first");
  EXPECT_EQ(plugin->Proxy().ReceivedAnswers(), limit);
  deliver(0, "again");  // replaces u-0, which becomes the newest
  deliver(limit, "first");
  deliver(limit + 1, "first");
  EXPECT_EQ(plugin->Proxy().ReceivedAnswers(), limit);
  std::vector<std::string> dropped;
  for (const Host::LoggedMessage& m : core.Logged())
    if (m.level == 1 && m.text.find("Dropped the unclaimed service proxy answer") != std::string::npos)
      dropped.push_back(m.text.substr(m.text.find("answer u-") + 7, 3));
  EXPECT_EQ(dropped, (std::vector<std::string>{"u-1", "u-2"}));

  std::vector<std::string> payloads;
  auto handle = [&](const AppModule::PluginServiceProxyResponse& a) { payloads.push_back(a.uuid + " " + a.payload); };
  for (const char* key : {"u-0", "u-1", "u-3", "u-257"}) plugin->Proxy().AddPendingHandler(key, handle);
  EXPECT_EQ(payloads, (std::vector<std::string>{"u-0 again", "u-3 first", "u-257 first"}));
  EXPECT_EQ(plugin->Proxy().ReceivedAnswers(), limit - 3);

  for (size_t i = 0; i < 4 * limit; ++i) deliver(1000 + i, "x");
  EXPECT_EQ(plugin->Proxy().ReceivedAnswers(), limit);
}

}  // namespace
}  // namespace Varn::Client
