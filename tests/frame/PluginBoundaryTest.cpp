// PluginBoundaryTest.cpp - the plug-in file as the core sees it: export, handshake,
// callbacks, logging through the core and memory statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "PackedField.h"
#include "RecordingHost.h"

namespace Varn::Client {
namespace {

using Host::RecordingHost;
using Testing::Field;

struct Version {
  uint32_t major, minor, patch;
};

/// How the refusal's abort() ends the process: by SIGABRT on POSIX; Windows has no such
/// signal, and its runtime's abort() exits with code 3.
#if defined(_WIN32)
const auto kAborted = testing::ExitedWithCode(3);
#else
const auto kAborted = testing::KilledBySignal(SIGABRT);
#endif

/// Loads the built plug-in file once; each test runs its own object through it.
class PluginBoundaryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Load(VARN_PLUGIN_PATH)) << host.Error(); }
  RecordingHost host;
};

// A core of the same major with an equal or newer minor and patch is accepted, and the
// record carries the plug-in's own version whatever the core sent.
TEST_F(PluginBoundaryTest, AcceptedVersionsFillTheRecord) {
  const Version accepted[] = {{18, 0, 0}, {18, 0, 5}, {18, 3, 0}, {18, 2, 1}, {18, 1, 0}};
  for (const Version& v : accepted) {
    PluginHandshake record = host.Handshake(v.major, v.minor, v.patch);
    EXPECT_EQ(Field(record.major), 18u);
    EXPECT_EQ(Field(record.minor), 0u);
    EXPECT_EQ(Field(record.patch), 0u);
    ASSERT_NE(Field(record.callbacks), nullptr);
    ASSERT_NE(Field(record.plugin), nullptr);
    ASSERT_NE(Field(record.shortName), nullptr);
    EXPECT_STREQ(record.shortName, "pex-player-preferences");
    EXPECT_NE(Field(record.callbacks->initialize), nullptr);
    EXPECT_NE(Field(record.callbacks->shutdown), nullptr);
    EXPECT_NE(Field(record.callbacks->getMemoryStatistics), nullptr);
    host.Shutdown();
  }
}

// Any other core ends the process with the fatal report on standard error.
TEST_F(PluginBoundaryTest, RefusedVersionsEndTheProcess) {
  const Version refused[] = {{17, 0, 0}, {17, 9, 9}, {19, 0, 0}, {0, 0, 0}, {1, 18, 0}};
  for (const Version& v : refused) {
    EXPECT_EXIT(host.Handshake(v.major, v.minor, v.patch), kAborted,
                "Assertion failed!\n\nExpression: ALE-EECF0606")
        << v.major << "." << v.minor << "." << v.patch;
  }
}

// The refusal also says which versions disagree.
TEST_F(PluginBoundaryTest, RefusalNamesBothVersions) {
  EXPECT_EXIT(host.Handshake(19, 0, 0), kAborted,
              "pex-player-preferences which supports plugin API 18.0.0 is not compatible with "
              "core's plugin API 19.0.0");
}

// Initialize redirects the plug-in's log to the core's LogMessage and forms the user
// agent from the core's version.
TEST_F(PluginBoundaryTest, InitializeLogsThroughTheCore) {
  host.Handshake(18, 2, 1);
  EXPECT_TRUE(host.Initialize());
  std::vector<Host::LoggedMessage> logged = host.Logged();
  ASSERT_FALSE(logged.empty());
  const Host::LoggedMessage& first = logged.front();
  EXPECT_EQ(first.level, 0);
  EXPECT_NE(first.text.find("VarnClient/18.2.1 (pex-player-preferences)"), std::string::npos)
      << first.text;
  host.Shutdown();
  std::vector<std::string> unsubscribed = host.Unsubscribed();
  std::sort(unsubscribed.begin(), unsubscribed.end());
  // One Unsubscribe per subscribed name: the four followed resources and the
  // three service-proxy events.
  std::vector<std::string> subscribed = {"OnJsonApiEvent_kta-auth_v1_authorization",
                                         "OnJsonApiEvent_pex-login_v1_session",
                                         "OnJsonApiEvent_pex-platform-config_v1_namespaces_LoginDataPacket_platformId",
                                         "OnJsonApiEvent_pex-platform-config_v1_namespaces_PlayerPreferences",
                                         "OnServiceProxyAsyncEvent",
                                         "OnServiceProxyMethodEvent",
                                         "OnServiceProxyUuidEvent"};
  EXPECT_EQ(unsubscribed, subscribed);
}

// Every subscription hands the core the object of the handshake as its context, the one
// pointer a core knows the plug-in by, and a delivery carrying it back reaches the
// plug-in: the published readiness follows the resources delivered.
TEST_F(PluginBoundaryTest, SubscriptionsCarryTheHandshakesObject) {
  PluginHandshake record = host.Handshake(18, 0, 0);
  void* object = Field(record.plugin);
  ASSERT_TRUE(host.Initialize());
  std::vector<Host::Subscription> subscriptions = host.Core().Subscriptions();
  ASSERT_EQ(subscriptions.size(), 7u);
  for (const Host::Subscription& s : subscriptions) EXPECT_EQ(s.context, object) << s.name;

  host.Core().Deliver("OnJsonApiEvent_pex-login_v1_session",
                      R"({"uri":"/pex-login/v1/session","eventType":"Update","data":)"
                      R"({"state":"SUCCEEDED","accountId":2001,"summonerId":5,"idToken":"t"}})");
  host.Core().Deliver("OnJsonApiEvent_pex-platform-config_v1_namespaces_LoginDataPacket_platformId",
                      R"({"uri":"/pex-platform-config/v1/namespaces/LoginDataPacket/platformId",)"
                      R"("eventType":"Update","data":"DEV1"})");
  host.Core().Deliver("OnJsonApiEvent_pex-platform-config_v1_namespaces_PlayerPreferences",
                      R"({"uri":"/pex-platform-config/v1/namespaces/PlayerPreferences","eventType":"Update",)"
                      R"("data":{"Enabled":true,"ServiceEndpoint":"https://prefs.example"}})");
  std::vector<Host::SentEvent> sent = host.Core().SentEvents();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().payloadJson.find("\"data\":true"), std::string::npos) << sent.back().payloadJson;
  host.Shutdown();
}

// Every byte the plug-in allocates for an object's life is given back at Shutdown, and
// the statistics keep their invariants.
TEST_F(PluginBoundaryTest, StatisticsBalanceOverALifecycle) {
  host.Handshake(18, 0, 0);  // the statistics callback arrives with the first handshake
  host.Shutdown();
  MemoryStatistics before = host.Statistics();
  EXPECT_EQ(before.reserved, 0u);
  host.Handshake(18, 0, 0);
  ASSERT_TRUE(host.Initialize());
  MemoryStatistics during = host.Statistics();
  EXPECT_GT(during.allocations, before.allocations);
  EXPECT_GT(during.bytesAllocated - during.bytesFreed, before.bytesAllocated - before.bytesFreed);
  EXPECT_LE(during.bytesAllocated - during.bytesFreed, during.peakBytesInUse);
  EXPECT_GE(during.peakBytesInUse, before.peakBytesInUse);
  EXPECT_EQ(during.reserved, 0u);
  host.Shutdown();
  MemoryStatistics after = host.Statistics();
  EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed);
  EXPECT_EQ(after.allocations - after.frees, before.allocations - before.frees);
  EXPECT_EQ(after.reserved, 0u);
}

}  // namespace
}  // namespace Varn::Client
