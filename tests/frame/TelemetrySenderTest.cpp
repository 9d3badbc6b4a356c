// TelemetrySenderTest.cpp - telemetry events posted through a recording core.
#include "frame/TelemetrySender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "FrameFixture.h"

namespace Varn::Client {
namespace {

using namespace Testing;
using Host::ApiCall;
using Host::ApiReply;
using TelemetrySenderTest = FrameTest;

// A telemetry event is a POST of its name with the fields as texts; the future holds
// the core's answer.
TEST_F(TelemetrySenderTest, TelemetryPosts) {
  ASSERT_TRUE(Initialize());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.status = 502;
    reply.error = "no telemetry";
    return reply;
  };
  std::future<Expected<void>> outcome =
      plugin->telemetry.PostTelemetry("player_preferences__game_settings", {{"b", "2"}, {"a", "1"}});
  ApiCall call = core.ApiCalls().back();
  EXPECT_EQ(call.method, 6u);
  EXPECT_EQ(call.path, "/telemetry/v1/events/player_preferences__game_settings");
  EXPECT_EQ(call.argumentJson, R"({"a":"1","b":"2"})");
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Expected<void> result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.GetError().code, 502);
}

}  // namespace
}  // namespace Varn::Client
