// MemoryPeakTest.cpp - the service through the plug-in file: the peak bytes in use of a
// fetch of a large document, of many at once, and of a YAML body of aliases. Each runs in
// a process of its own: the plug-in file stays loaded, and an earlier test's peak would
// hide a later one's.
#include "ServiceFixture.h"

#include <latch>
#include <thread>

namespace Varn::Host {
namespace {

// A fetch of a document at the size limit holds it about twice at its peak: the
// inflated text, then the answer's copy for the core. Mended: three copies, about
// 100 MB in the 32-bit client's process for one request.
TEST_F(ServiceTest, LargeDocumentFetchPeak) {
  constexpr size_t kDocument = 32u << 20;
  const std::string body = R"({"data":")" + DeflatedBase64(kDocument, 'a') + R"("})";
  Start();
  MakeReady();
  WarmUpFetch();  // its peak is far below the ones measured here
  server = [&](const HttpCall&) { return HttpReply{0, 200, {}, body}; };
  Client::MemoryStatistics before = host.Statistics();
  Fetched fetched = FetchRecord("abc", kDocument, 'a');
  Client::MemoryStatistics after = host.Statistics();
  ASSERT_FALSE(fetched.failed) << fetched.error;
  EXPECT_TRUE(fetched.document);
  uint64_t inUse = before.bytesAllocated - before.bytesFreed;
  EXPECT_LE(after.peakBytesInUse - inUse, 2 * kDocument + (1u << 20));
  EXPECT_EQ(after.bytesAllocated - after.bytesFreed, inUse);
}

// Fetches of large documents at once share one budget of inflated bytes, held until the
// core releases each answer: past it a fetch answers 503 at once and reports a failed
// exchange, and the plug-in's peak stays near twice the budget however many run. The
// budget is given back whole: a fetch alone afterwards succeeds. Mended: 16 fetches of
// such documents at once took the plug-in to 1.6 GB.
TEST_F(ServiceTest, ConcurrentLargeFetchesShareABudget) {
  constexpr size_t kDocument = 32u << 20;
  constexpr size_t kBudget = 3 * kDocument;
  constexpr int kFetches = 8;
  const std::string busy = "Too many large documents are being fetched at once: this one would take them past " +
                           std::to_string(kBudget) + " bytes; try again later";
  const std::string body = R"({"data":")" + DeflatedBase64(kDocument, 'a') + R"("})";
  Start();
  MakeReady();
  WarmUpFetch();  // its peak is far below the ones measured here
  std::latch arrived(kFetches);
  server = [&](const HttpCall&) {
    arrived.arrive_and_wait();  // every fetch has its answer before any inflates
    return HttpReply{0, 200, {}, body};
  };
  Client::MemoryStatistics before = host.Statistics();
  std::vector<Fetched> answers(kFetches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i)
    threads.emplace_back([&, i] { answers[i] = FetchRecord("abc", kDocument, 'a'); });
  for (std::thread& thread : threads) thread.join();
  Client::MemoryStatistics after = host.Statistics();
  uint64_t inUse = before.bytesAllocated - before.bytesFreed;
  EXPECT_LE(after.peakBytesInUse - inUse, 2 * kBudget + 2 * kFetches * (1u << 20) + (4u << 20));
  EXPECT_EQ(after.bytesAllocated - after.bytesFreed, inUse);
  size_t refused = 0;
  for (const Fetched& answer : answers) {
    if (answer.failed) {
      ++refused;
      EXPECT_EQ(answer.status, 503u);
      EXPECT_EQ(answer.error, busy);
    } else {
      EXPECT_TRUE(answer.document);
    }
  }
  std::vector<std::string> posted = Telemetry();
  ASSERT_EQ(posted.size(), static_cast<size_t>(kFetches));
  size_t failures = std::count_if(posted.begin(), posted.end(), [](const std::string& fields) {
    return WholeLatency(fields) ==
           R"({"details":"200","latency":"N","retries":"1","status":"FAILURE","tokenLen":"6","type":"RECEIVE_FAILURE"})";
  });
  EXPECT_EQ(failures, refused);
  // The first three to pass their first mebibyte always find room.
  EXPECT_LE(refused, static_cast<size_t>(kFetches - 3));

  server = [&](const HttpCall&) { return HttpReply{0, 200, {}, body}; };
  Fetched alone = FetchRecord("abc", kDocument, 'a');
  EXPECT_FALSE(alone.failed) << alone.error;
  EXPECT_TRUE(alone.document);
}

// A YAML body whose aliases copy a long text is refused within the alias budget, its
// memory near the body's size. Mended: this 539 KB body to the hash route took the
// plug-in's peak to 1.57 GB before its 400.
TEST_F(ServiceTest, YamlAliasesOfLongTextsAreBounded) {
  std::string body = "type: &a " + std::string(512u << 10, 'x') + "\ndata:\n";
  for (int i = 0; i < 3000; ++i) body += "- *a\n";
  Start();
  Client::MemoryStatistics before = host.Statistics();
  RouteAnswer answer = Route(6, "/pex-player-preferences/v1/hash", body, "application/x-yaml");
  Client::MemoryStatistics after = host.Statistics();
  EXPECT_TRUE(answer.failed);
  EXPECT_EQ(answer.error, "Aliases expand to more than " + std::to_string(body.size()) + " nodes.");
  uint64_t inUse = before.bytesAllocated - before.bytesFreed;
  EXPECT_LT(after.peakBytesInUse - inUse, 8 * body.size());
}

}  // namespace
}  // namespace Varn::Host
