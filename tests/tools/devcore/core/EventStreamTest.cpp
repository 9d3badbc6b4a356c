// EventStreamTest.cpp - the development core's event stream: numbering, the record's
// form, the bounded history, and listeners woken by a publication or by the close.
#include "core/EventStream.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <string>
#include <thread>

namespace Varn::DevCore {
namespace {

// Each record is {"sequence","time","name","payload"}: the payload goes in as it stands,
// and an empty one becomes null.
TEST(EventStreamTest, RecordsCarryTheirNumberNameAndPayload) {
  const struct {
    std::string name;
    std::string payload;
    const char* payloadJson;  // the payload as the record holds it
  } rows[] = {
      {"OnJsonApiEvent_a_b", R"({"uri":"/a/b","data":[1,2]})", R"({"uri":"/a/b","data":[1,2]})"},
      {"telemetry", "", "null"},
      {"quote\"d", "7", "7"},
  };
  EventStream stream;
  for (const auto& row : rows) stream.Publish(row.name, row.payload);
  std::vector<StreamEvent> events = stream.After(0, 0);
  ASSERT_EQ(events.size(), std::size(rows));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(events[i].Json().c_str()).HasParseError()) << events[i].Json();
    EXPECT_EQ(record["sequence"].GetUint64(), i + 1);
    EXPECT_EQ(std::string(record["name"].GetString()), rows[i].name);
    EXPECT_EQ(std::string(record["time"].GetString()).size(), 12u) << "HH:MM:SS.mmm";
    std::string tail = std::string(",\"payload\":") + rows[i].payloadJson + "}";
    EXPECT_TRUE(events[i].Json().ends_with(tail)) << events[i].Json();
  }
}

// A listener gets only what came after the number it names, the oldest first and no
// more than it asks for; the history keeps the latest 1000 events.
TEST(EventStreamTest, HandsOutNewerEventsFromABoundedHistory) {
  const struct {
    size_t published;
    uint64_t after;
    size_t expected;
    uint64_t first;  // the number of the first event handed out
    size_t most = SIZE_MAX;
  } rows[] = {
      {3, 0, 3, 1},
      {3, 2, 1, 3},
      {3, 3, 0, 0},
      {1000, 0, 1000, 1},
      {1005, 0, 1000, 6},
      {1005, 1003, 2, 1004},
      {3, 0, 1, 1, 1},
      {1005, 0, 1, 6, 1},
      {1005, 1003, 1, 1004, 1},
      {1005, 1005, 0, 0, 1},
      {1005, 900, 5, 901, 5},
  };
  for (const auto& row : rows) {
    EventStream stream;
    for (size_t i = 0; i < row.published; ++i) stream.Publish("e", "");
    std::vector<StreamEvent> events = stream.After(row.after, 0, row.most);
    ASSERT_EQ(events.size(), row.expected) << row.published << " after " << row.after << ", at most " << row.most;
    if (!events.empty()) {
      EXPECT_EQ(events.front().sequence, row.first);
      EXPECT_EQ(events.back().sequence, row.first + row.expected - 1) << "in order, without gaps";
    }
  }
}

// A waiting listener wakes as soon as an event arrives, and for good once the stream
// closes; without either it waits its time out and gets nothing.
TEST(EventStreamTest, WaitingListenersWakeOnAnEventOrTheClose) {
  EventStream stream;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stream.After(0, 50).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));

  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream.Publish("late", "");
  });
  std::vector<StreamEvent> events = stream.After(0, 10000);
  publisher.join();
  ASSERT_EQ(events.size(), 1u);

  EXPECT_FALSE(stream.Closed());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream.Close();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stream.After(1, 10000).empty());
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(stream.Closed());
}

// The history is bounded in bytes too: large events push the oldest out long before
// their count would, an event larger than the whole bound is still handed out as the
// newest, and small events keep the count's bound.
TEST(EventStreamTest, HistoryIsBoundedInBytes) {
  const size_t large = kStreamHistoryBytes / 4;
  const struct {
    const char* name;
    size_t payloadBytes;
    size_t published;
    size_t kept;  // events a listener from 0 gets
  } rows[] = {
      {"a quarter of the bound each", large, 10, 3},
      {"larger than the bound", kStreamHistoryBytes + 1, 3, 1},
      {"small ones", 10, 1200, kStreamHistory},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventStream stream;
    const std::string payload = "\"" + std::string(row.payloadBytes, 'a') + "\"";
    for (size_t i = 0; i < row.published; ++i) stream.Publish("big", payload);
    std::vector<StreamEvent> events = stream.After(0, 0);
    ASSERT_EQ(events.size(), row.kept);
    EXPECT_EQ(events.back().sequence, row.published) << "the newest is kept";
    size_t bytes = 0;
    for (const StreamEvent& e : events) bytes += e.Json().size();
    if (row.kept > 1) {
      EXPECT_LE(bytes, kStreamHistoryBytes);
    }
  }
}

// Listeners share each event's one record: catching up on the whole history costs
// pointers, not a copy of every record per listener and wake-up.
TEST(EventStreamTest, ListenersShareOneRecordOfEachEvent) {
  EventStream stream;
  for (int i = 0; i < 5; ++i) stream.Publish("e", R"({"data":"a large resource"})");
  std::vector<StreamEvent> first = stream.After(0, 0);
  std::vector<StreamEvent> second = stream.After(2, 0);
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 3u);
  for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i].record.get(), first[i + 2].record.get());
}

}  // namespace
}  // namespace Varn::DevCore
