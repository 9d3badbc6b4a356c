// ResourceEventsTest.cpp - resources through a recording core: event names and
// patterns, counted subscriptions, followed and published resources, concurrent
// deliveries.
#include "frame/ResourceEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FrameFixture.h"
#include "abi/EventName.h"  // MakeEventName

namespace Varn::Client {
namespace {

using namespace Testing;
using Host::ApiCall;
using Host::ApiReply;
using ResourceEventsTest = FrameTest;

// Checks the path a resource event takes in both directions. A resource path is shortened to a
// core event name, so several paths can share one subscription; a delivered event is then matched
// by its own uri and converted to the handler's type before the handler runs. Publishing goes the
// other way, from a typed value to JSON sent to the core. The fixture tests call Initialize first,
// because the plug-in has no core to call before it.
TEST(ResourceNames, EventNames) {
  // Segments are joined by "_" and empty ones skipped. The kta-auth row keeps three segments and
  // drops "access-token"; the pex-platform-config rows keep up to five, so "A/b/c/d" after
  // "namespaces" is cut to "A_b".
  const std::pair<const char*, const char*> rows[] = {
      {"/pex-login/v1/session", "OnJsonApiEvent_pex-login_v1_session"},
      {"/kta-auth/v1/authorization/access-token", "OnJsonApiEvent_kta-auth_v1_authorization"},
      {"/pex-platform-config/v1/namespaces/LoginDataPacket/platformId",
       "OnJsonApiEvent_pex-platform-config_v1_namespaces_LoginDataPacket_platformId"},
      {"/pex-platform-config/v1/namespaces/A/b/c/d", "OnJsonApiEvent_pex-platform-config_v1_namespaces_A_b"},
      {"//a///b/", "OnJsonApiEvent_a_b"},
      {"", "OnJsonApiEvent"},
      {"x/v1/y", "OnJsonApiEvent_x_v1_y"},
  };
  for (const auto& [path, name] : rows) EXPECT_EQ(MakeEventName(path), name) << path;
}

TEST(ResourceNames, PatternMatches) {
  struct Row {
    const char* pattern;
    const char* path;
    bool match;
  };
  // The "*" needs at least one character and stops at "/", so "items/" and "items/7/x" both fail.
  // The whole path must be used up: "/a/b" does not match "/a/bc".
  const Row rows[] = {
      {"/x/v1/items/*", "/x/v1/items/7", true},
      {"/x/v1/items/*", "/x/v1/items/7/x", false},
      {"/x/v1/items/*", "/x/v1/items/", false},
      {"/x/v1/items/*", "/x/v1/items", false},
      {"/x/*/items", "/x/v2/items", true},
      {"/x/*/items", "/x/v2/other", false},
      {"/x/*", "/x/abc", true},
      {"/x/a*", "/x/abc", true},
      {"/x/*c", "/x/abc", false},  // no backtracking: "*" takes everything up to "/" or the end
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/bc", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(MatchResourcePattern(row.pattern, row.path), row.match) << row.pattern << " " << row.path;
}

// Two paths under one core event name make one Subscribe; the second unsubscription
// makes the one Unsubscribe.
TEST_F(ResourceEventsTest, SubscriptionCounts) {
  ASSERT_TRUE(Initialize());
  // Drops the service-proxy subscriptions made by Initialize, so that the whole trace can be
  // compared below.
  core.ClearRecords();
  plugin->resources.Subscribe("/kta-auth/v1/authorization/access-token");
  plugin->resources.Subscribe("/kta-auth/v1/authorization/other");
  EXPECT_EQ(plugin->resources.SubscriptionCount("OnJsonApiEvent_kta-auth_v1_authorization"), 2);
  EXPECT_EQ(core.Trace(), std::vector<std::string>{"Subscribe OnJsonApiEvent_kta-auth_v1_authorization 0"});
  plugin->resources.Unsubscribe("/kta-auth/v1/authorization/access-token");
  // The other path still needs this event name, so the core must not hear of the first
  // unsubscription.
  EXPECT_TRUE(core.Unsubscribed().empty());
  plugin->resources.Unsubscribe("/kta-auth/v1/authorization/other");
  // A repeated unsubscription finds nothing to undo: the core gets no second call and the count
  // stays at 0 instead of going negative.
  plugin->resources.Unsubscribe("/kta-auth/v1/authorization/other");
  EXPECT_EQ(core.Unsubscribed(), std::vector<std::string>{"OnJsonApiEvent_kta-auth_v1_authorization"});
  EXPECT_EQ(plugin->resources.SubscriptionCount("OnJsonApiEvent_kta-auth_v1_authorization"), 0);
}

// Following an exact path reads its current state; events reach the typed handler,
// with or without a leading "/"; a Delete brings a default value; payloads that do not
// convert are dropped; patterns see every matching path.
TEST_F(ResourceEventsTest, ObservedResources) {
  ASSERT_TRUE(Initialize());
  // Set before Observe, which reads the current state during the call itself.
  core.onCallApi = [](const ApiCall& call) {
    ApiReply reply;
    if (call.path == "/x/v1/settings") reply.bodyJson = R"({"name":"start","volume":1})";
    return reply;
  };
  std::vector<std::string> seen;
  plugin->resources.Observe<Settings>("/x/v1/settings", [&](const ResourceEvent<Settings>& e) {
    seen.push_back(std::to_string(static_cast<int>(e.eventType)) + " " + e.uri + " " + e.data.name + " " +
                   std::to_string(e.data.volume));
  });
  plugin->resources.Observe<Settings>("/x/v1/items/*", [&](const ResourceEvent<Settings>& e) {
    seen.push_back("pattern " + e.uri);
  });
  ASSERT_EQ(core.ApiCalls().size(), 1u) << "only the exact path is read";
  EXPECT_EQ(core.ApiCalls()[0].method, 2u);
  // The state read at the start arrives as an event of type 0, before any delivery from the core.
  ASSERT_EQ(seen, std::vector<std::string>{"0 /x/v1/settings start 1"});
  seen.clear();

  const std::string name = "OnJsonApiEvent_x_v1_settings";
  // The missing leading "/" does not prevent the match, but the handler gets the uri as it was
  // sent.
  core.Deliver(name, R"({"uri":"x/v1/settings","eventType":"Update","data":{"name":"b","volume":2}})");
  core.Deliver(name, R"({"uri":"/x/v1/settings","eventType":"Update","data":{"name":"c"}})");  // no volume
  // The data of a Delete is not converted, so a text in place of a record does no harm. The
  // handler sees an empty name and volume 0, hence the two spaces in the expected line.
  core.Deliver(name, R"({"uri":"/x/v1/settings","eventType":"Delete","data":"not a record"})");
  core.Deliver(name, R"({"uri":"/x/v1/settings","eventType":"Sideways"})");
  core.Deliver(name, R"([1, 2])");
  // The event type may be a number as well as a text, and a record without a name converts, unlike
  // the one without a volume above.
  core.Deliver("OnJsonApiEvent_x_v1_items", R"({"uri":"/x/v1/items/7","eventType":1,"data":{"volume":3}})");
  // Shares its core event name with the previous delivery, so the pattern has to filter it out by
  // uri.
  core.Deliver("OnJsonApiEvent_x_v1_items", R"({"uri":"/x/v1/items/7/x","eventType":1,"data":{"volume":3}})");
  std::vector<std::string> expected = {"1 x/v1/settings b 2", "2 /x/v1/settings  0", "pattern /x/v1/items/7"};
  EXPECT_EQ(seen, expected);
}

// A failed read of the current state leaves the handler waiting for the first event.
TEST_F(ResourceEventsTest, FailedInitialReadDeliversNothing) {
  ASSERT_TRUE(Initialize());
  int calls = 0;
  plugin->resources.Observe<Settings>("/x/v1/missing", [&](const ResourceEvent<Settings>&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // The subscription outlives the failed read, so this event still finds the handler.
  core.Deliver("OnJsonApiEvent_x_v1_missing", R"({"uri":"/x/v1/missing","eventType":0,"data":{"volume":1}})");
  EXPECT_EQ(calls, 1);
}

// A publication goes out under its specific name and under "OnJsonApiEvent".
TEST_F(ResourceEventsTest, PublicationsAreSentTwice) {
  ASSERT_TRUE(Initialize());
  plugin->resources.PublishDeleted("/pex-player-preferences/v1/player-preferences-ready");
  plugin->resources.Publish(PluginResourceEventType::Update, "/x/v1/settings", Settings{"n", 2, {}});
  plugin->resources.Publish(PluginResourceEventType::Create, "/x/v1/flag", true);
  auto sent = core.SentEvents();
  // Three publications give two events each: even indices hold the specific name, odd ones the
  // general name. Index 5 is thus the general copy of the flag.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].name, "OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready");
  EXPECT_EQ(sent[1].name, "OnJsonApiEvent");
  for (int i : {0, 1}) {
    EXPECT_EQ(sent[i].payloadJson,
              R"({"data":null,"eventType":"Delete","uri":"/pex-player-preferences/v1/player-preferences-ready"})");
    EXPECT_EQ(sent[i].extra, 0u);
    EXPECT_EQ(sent[i].context, nullptr);
  }
  EXPECT_EQ(sent[2].name, "OnJsonApiEvent_x_v1_settings");
  // Keys come out in alphabetical order and the empty tags are still written, which makes an exact
  // text comparison possible.
  EXPECT_EQ(sent[2].payloadJson,
            R"({"data":{"name":"n","tags":[],"volume":2},"eventType":"Update","uri":"/x/v1/settings"})");
  EXPECT_EQ(sent[5].payloadJson, R"({"data":true,"eventType":"Create","uri":"/x/v1/flag"})");
}

// Deliveries from several threads at once each reach the handler once.
TEST_F(ResourceEventsTest, ConcurrentDeliveries) {
  ASSERT_TRUE(Initialize());
  // Atomic because the handler runs on the delivering threads, possibly several at once.
  std::atomic<int> calls{0};
  // A pattern has no initial read, so the total is exactly the deliveries: 4 threads times 200 is
  // 800.
  plugin->resources.Observe<Settings>("/x/v1/items/*", [&](const ResourceEvent<Settings>&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        core.Deliver("OnJsonApiEvent_x_v1_items", R"({"uri":"/x/v1/items/1","eventType":1,"data":{"volume":1}})");
    });
  // The threads use the test's locals by reference, so they must end before the count is read and
  // the test returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls, 800);
}

}  // namespace
}  // namespace Varn::Client
