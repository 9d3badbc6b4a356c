// FetchedDocumentsTest.cpp - the service through the plug-in file: fetched documents, their
// decoding, and the limits on what they inflate to and on the server's answer.
#include "ServiceFixture.h"

namespace Varn::Host {
namespace {

// Fetched documents: blanks inside the base64 text are skipped, missing or empty data
// stays empty, a body that is no object becomes one, and a document that does not
// decode whole is a failure (502) naming the step, never a success with a part of it.
TEST_F(ServiceTest, FetchedDataDecoding) {
  const std::string hello = "y0jNyclXKM8vykkBAA==";  // "hello world", raw-deflated
  struct Row {
    const char* name;
    std::string serverBody;
    std::string answer;  // the body on success, else the error
    uint32_t status;
  };
  const std::string notBase64 = "The document from the server is not valid base64";
  const Row rows[] = {
      {"one line", R"({"type":"abc","data":"y0jNyclXKM8vykkBAA=="})", R"({"data":"hello world","type":"abc"})", 0},
      {"broken by line feeds", R"({"data":"y0jN\nyclXKM8v\nykkBAA=="})", R"({"data":"hello world"})", 0},
      // Mended: a carriage return used to stop the base64 text there (a part of the document).
      {"broken by CR LF", R"({"data":"y0jN\r\nyclXKM8v\r\nykkBAA==\r\n"})", R"({"data":"hello world"})", 0},
      {"spaces and tabs", R"({"data":" y0jN yclX\tKM8vykkBAA== "})", R"({"data":"hello world"})", 0},
      {"missing data", R"({"type":"abc"})", R"({"data":null,"type":"abc"})", 0},
      {"empty data", R"({"data":""})", R"({"data":""})", 0},
      {"an array", "[1,2]", R"({"data":null})", 0},
      {"a number", "7", R"({"data":null})", 0},
      {"a foreign character", R"({"data":"y0jN!yclXKM8vykkBAA=="})", notBase64, 502},
      {"text after the padding", R"({"data":"y0jNyclXKM8vykkBAA==y0jN"})", notBase64, 502},
      {"not deflate", R"({"data":"aGVsbG8="})",
       "The document from the server could not be inflated: it is not a raw deflate stream", 502},
      {"a truncated stream", R"({"data":"y0jNyclXKM8v"})",
       "The document from the server could not be inflated: the stream ends early", 502},
  };
  Start();
  MakeReady();
  for (const Row& row : rows) {
    server = [&](const HttpCall&) { return HttpReply{0, 200, {}, row.serverBody}; };
    RouteAnswer answer = Route(2, "/pex-player-preferences/v1/preference/abc");
    EXPECT_EQ(answer.failed ? answer.error : answer.bodyJson, row.answer) << row.name;
    EXPECT_EQ(answer.status, row.status) << row.name;
  }
}

// A document that inflates beyond the limit is refused (502) after inflating no more
// than the limit, and its memory is released. Mended: 272 KB of deflate inflated to
// 200 MB in the core's process.
TEST_F(ServiceTest, DecompressionBombIsRefused) {
  Start();
  MakeReady();
  // 40 MiB of zeros, raw-deflated with zlib's defaults: about 40 KB.
  const std::string encoded = DeflatedBase64(40u << 20, '\0');
  const std::string body = R"({"data":")" + encoded + R"("})";
  server = [&](const HttpCall&) { return HttpReply{0, 200, {}, body}; };

  Route(2, "/pex-player-preferences/v1/preference/abc");  // warm-up
  Client::MemoryStatistics before = host.Statistics();
  RouteAnswer answer = Route(2, "/pex-player-preferences/v1/preference/abc");
  Client::MemoryStatistics after = host.Statistics();
  EXPECT_TRUE(answer.failed);
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.error, "The document from the server is too large: it inflates to more than 33554432 bytes");
  EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed);
  EXPECT_LT(after.bytesAllocated - before.bytesAllocated, 100ull << 20) << "inflating stopped at the limit";
}

// A server answer longer than the plug-in reads (64 MiB) is refused with 502 before it
// is copied or parsed, for a fetch and a save alike, and reported as a failed exchange.
// Mended: a 512 MiB answer made the plug-in peak at 2 GB before its 502.
TEST_F(ServiceTest, AnswersOverTheLimitAreRefusedUnread) {
  constexpr size_t kLimit = 64u << 20;
  const std::string body = R"({"data":")" + std::string(kLimit + 1 - 11, 'A') + R"("})";
  ASSERT_EQ(body.size(), kLimit + 1);
  Start();
  MakeReady();
  server = [&](const HttpCall&) { return HttpReply{0, 200, {}, body}; };
  struct Row {
    const char* name;
    bool save;
    std::string url;
  };
  const Row rows[] = {
      {"fetch", false, "https://prefs.test/playerPref/v1/getPreference/42/P1/abc/"},
      {"save", true, "https://prefs.test/playerPref/v1/savePreference/42/P1"},
  };
  for (const Row& row : rows) {
    Client::MemoryStatistics before = host.Statistics();
    RouteAnswer answer = row.save ? Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})")
                                  : Route(2, "/pex-player-preferences/v1/preference/abc");
    Client::MemoryStatistics after = host.Statistics();
    EXPECT_TRUE(answer.failed) << row.name;
    EXPECT_EQ(answer.status, 502u) << row.name;
    EXPECT_EQ(answer.error, "The answer from the server is too large; url: " + row.url +
                                " - '67108865 bytes, more than the 67108864 bytes read'")
        << row.name;
    EXPECT_LT(after.bytesAllocated - before.bytesAllocated, 1u << 20) << row.name << ": the body was copied";
    std::string fields = WholeLatency(Telemetry().back());
    EXPECT_NE(fields.find(R"("details":"200")"), std::string::npos) << fields;
    EXPECT_NE(fields.find(R"("status":"FAILURE")"), std::string::npos) << fields;
  }
}

}  // namespace
}  // namespace Varn::Host
