// TelemetryLogTest.cpp - the development core's telemetry store: the latest events kept,
// the rest counted.
#include "core/TelemetryLog.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

namespace Varn::DevCore {
namespace {

std::string Record(size_t i) { return "{\"name\":\"e" + std::to_string(i) + "\"}"; }

// The store keeps the last 10,000 events, oldest first, and says how many it received
// and dropped; a store that has not filled up keeps everything.
TEST(TelemetryLogTest, KeepsTheLatestEventsAndCountsTheRest) {
  const struct {
    size_t added;
    size_t kept;
    size_t firstKept;  // the number of the oldest event kept (1 is the first added)
  } rows[] = {
      {0, 0, 0},
      {1, 1, 1},
      {9999, 9999, 1},
      {10000, 10000, 1},
      {10001, 10000, 2},
      {25003, 10000, 15004},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.added);
    TelemetryLog log;
    for (size_t i = 1; i <= row.added; ++i) log.Add(Record(i));
    rapidjson::Document d;
    d.Parse(log.Json().c_str());
    ASSERT_FALSE(d.HasParseError());
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(d["capacity"].GetUint64(), 10000u);
    EXPECT_EQ(d["received"].GetUint64(), row.added);
    EXPECT_EQ(d["dropped"].GetUint64(), row.added - row.kept);
    const rapidjson::Value& events = d["events"];
    ASSERT_TRUE(events.IsArray());
    ASSERT_EQ(events.Size(), row.kept);
    for (rapidjson::SizeType i = 0; i < events.Size(); ++i) {
      std::string expected = "e" + std::to_string(row.firstKept + i);
      if (events[i]["name"].GetString() != expected) {
        ADD_FAILURE() << "event " << i << " is " << events[i]["name"].GetString() << ", not " << expected;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace Varn::DevCore
