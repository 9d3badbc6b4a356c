// CoreRequestsTest.cpp - requests through a recording core: REST calls with their
// answers and streams, outside requests, and the classification of their answers.
#include "frame/CoreRequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FrameFixture.h"

namespace Varn::Client {
namespace {

using namespace Testing;
using Host::ApiCall;
using Host::ApiReply;
using Host::HttpCall;
using Host::HttpReply;
using Host::StreamChunk;
using CoreRequestsTest = FrameTest;

// A GET converts the argument to one positional value and the answer to the record.
TEST_F(CoreRequestsTest, CallApiConvertsBothWays) {
  ASSERT_TRUE(Initialize());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.bodyJson = R"({"name":"n","volume":7,"tags":["a","b"]})";
    return reply;
  };
  int releases = FakeCore::apiReleases;
  Expected<Settings> answer = plugin->requests.CallApi<Settings>(HttpMethod::Get, "/x/v1/settings?q=1", std::string("arg"));
  ASSERT_TRUE(answer) << answer.GetError().message;
  EXPECT_EQ(answer.Value(), (Settings{"n", 7, {"a", "b"}}));
  EXPECT_EQ(FakeCore::apiReleases, releases + 1);
  ApiCall call = core.ApiCalls().back();
  EXPECT_EQ(call.method, 2u);
  EXPECT_EQ(call.path, "/x/v1/settings?q=1");
  EXPECT_EQ(call.namedValueCount, 1u);
  EXPECT_TRUE(call.positional);
  EXPECT_EQ(call.argumentJson, "\"arg\"");
  EXPECT_EQ(call.pluginHandle, 9u);
  EXPECT_TRUE(call.otherWordsZero);
}

// Each way a call fails, with its code and message; the core's record is released
// whatever happened.
TEST_F(CoreRequestsTest, CallApiFailures) {
  ASSERT_TRUE(Initialize());
  struct Row {
    const char* name;
    ApiReply reply;
    int32_t code;
    const char* message;
  };
  ApiReply conflict;
  conflict.status = 409;
  conflict.error = "busy";
  ApiReply missingField;
  missingField.bodyJson = R"({"name":"n"})";
  ApiReply notAnObject;
  notAnObject.bodyJson = "[1]";
  ApiReply badKind;
  badKind.rawBody.kind = 77;
  const Row rows[] = {
      {"error text", conflict, 409, "Error response for GET /x: busy"},
      {"required field missing", missingField, 0, "Error converting response for GET /x: "},
      {"wrong shape", notAnObject, 0, "Error converting response for GET /x: "},
      {"unknown host kind", badKind, 0,
       "Error converting response for GET /x: Couldn't assign value to '<result>' of type object because the "
       "input is of an incompatible type ''."},
  };
  for (const Row& row : rows) {
    core.onCallApi = [&](const ApiCall&) { return row.reply; };
    int outstanding = FakeCore::outstanding;
    Expected<Settings> answer = plugin->requests.CallApi<Settings>(HttpMethod::Get, "/x", 1);
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(answer.GetError().code, row.code) << row.name;
    EXPECT_EQ(answer.GetError().message.rfind(row.message, 0), 0u) << row.name << ": " << answer.GetError().message;
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.name << ": answer not released";
  }
}

// An argument that does not convert is refused with 400 before anything is sent.
TEST_F(CoreRequestsTest, UnconvertibleArgumentIsNotSent) {
  ASSERT_TRUE(Initialize());
  struct Unregistered {
    int x = 0;
  };
  core.ClearRecords();
  Expected<BindingProperty> answer = plugin->requests.CallApi<BindingProperty>(HttpMethod::Post, "/x/y", Unregistered{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.GetError().code, 400);
  EXPECT_EQ(answer.GetError().message.rfind("Request not sent: Error converting parameters for POST /x/y: ", 0), 0u)
      << answer.GetError().message;
  EXPECT_TRUE(core.ApiCalls().empty());
}

// Streamed bodies: 4096-byte reads, a wait only after a short chunk that promises more,
// the close function on every path, and reads that report failure or an overrun.
TEST_F(CoreRequestsTest, StreamedBodies) {
  ASSERT_TRUE(Initialize());
  std::string big = "\"" + std::string(9998, 'a') + "\"";  // 10000 bytes of JSON
  std::string small = "\"" + std::string(98, 'b') + "\"";  // 100 bytes
  struct Row {
    const char* name;
    std::vector<StreamChunk> chunks;
    int waits;
    bool ok;
    std::string expected;  // the value, or the message
  };
  const Row rows[] = {
      {"three full reads", {{big.substr(0, 4096), true}, {big.substr(4096, 4096), true}, {big.substr(8192), false}},
       0, true, big},
      {"short chunk with more", {{small.substr(0, 100), true}, {"", false}}, 1, true, small},
      {"two short chunks", {{small.substr(0, 50), true}, {small.substr(50), true}, {"", false}}, 2, true, small},
      {"read fails", {{small.substr(0, 50), true}, {"", false, true}}, 1, false,
       "Error reading streamed response for GET /s: Stream read error"},
      {"count beyond the buffer", {{"\"x", true, false, 5000u}}, 0, false,
       "Error reading streamed response for GET /s: Stream read error"},
      {"not JSON", {{"nope", false}}, 0, false, "Error reading streamed response for GET /s: Error: "},
  };
  for (const Row& row : rows) {
    core.onCallApi = [&](const ApiCall&) {
      ApiReply reply;
      reply.stream = row.chunks;
      reply.streamSize = 0xFFFFFFFFull;  // an absurd announced size reserves only a bounded amount
      return reply;
    };
    core.ClearRecords();
    int closes = FakeCore::streamCloses;
    int outstanding = FakeCore::outstanding;
    Expected<BindingProperty> answer = plugin->requests.CallApi<BindingProperty>(HttpMethod::Get, "/s", BindingProperty());
    EXPECT_EQ(answer.HasValue(), row.ok) << row.name;
    if (row.ok && answer) {
      EXPECT_EQ("\"" + std::string(answer.Value().GetString()) + "\"", row.expected) << row.name;
    }
    if (!row.ok && !answer) {
      EXPECT_EQ(answer.GetError().message.rfind(row.expected, 0), 0u) << row.name << ": " << answer.GetError().message;
      EXPECT_EQ(answer.GetError().code, 0) << row.name;
    }
    EXPECT_EQ(FakeCore::streamCloses, closes + 1) << row.name;
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.name;
    std::vector<std::string> waits;
    for (const std::string& line : core.Trace())
      if (line != "CallApi GET /s") waits.push_back(line);
    std::vector<std::string> expectedWaits;
    for (int i = 0; i < row.waits; ++i) expectedWaits.insert(expectedWaits.end(), {"BeginWait Wait: yield 0", "Yield", "EndWait"});
    EXPECT_EQ(waits, expectedWaits) << row.name;
  }
}

// A streamed answer longer than the plug-in reads fails once it passes the limit, before
// it is parsed; one of exactly the limit is read whole. Mended: a stream grew the
// plug-in's text for as long as the core kept sending.
TEST_F(CoreRequestsTest, StreamedAnswersOverTheLimit) {
  ASSERT_TRUE(Initialize());
  // A JSON text of `size` bytes, a quoted run of "a", in reads of 4096 bytes.
  auto quoted = [](uint32_t size) {
    std::vector<StreamChunk> chunks;
    for (uint32_t sent = 0; sent < size; sent += 4096) chunks.push_back({std::string(std::min(4096u, size - sent), 'a'), true});
    chunks.front().bytes.front() = '"';
    chunks.back().bytes.back() = '"';
    chunks.back().more = false;
    return chunks;
  };
  struct Row {
    uint32_t size;
    bool ok;
  };
  const Row rows[] = {{kMaxAnswerBytes, true}, {kMaxAnswerBytes + 1, false}};
  for (const Row& row : rows) {
    core.onCallApi = [&](const ApiCall&) {
      ApiReply reply;
      reply.stream = quoted(row.size);
      return reply;
    };
    core.recording = false;
    int outstanding = FakeCore::outstanding;
    Expected<BindingProperty> answer = plugin->requests.CallApi<BindingProperty>(HttpMethod::Get, "/s", BindingProperty());
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.size;
    ASSERT_EQ(answer.HasValue(), row.ok) << row.size;
    if (row.ok) {
      EXPECT_EQ(answer.Value().GetString().size(), row.size - 2);
    } else {
      EXPECT_EQ(answer.GetError().message,
                "Error reading streamed response for GET /s: The answer is too large: more than 67108864 bytes");
    }
  }
}

// An outside answer whose body is longer than the plug-in reads is refused unread, with
// 502 whatever its status; one of exactly the limit is parsed. Mended: a 512 MiB answer
// was copied and parsed, the plug-in peaking at 2 GB before its failure.
TEST_F(CoreRequestsTest, OutsideAnswersOverTheLimit) {
  ASSERT_TRUE(Initialize());
  struct Row {
    uint32_t status;
    uint32_t size;
    bool tooLarge;
  };
  const Row rows[] = {{200, kMaxAnswerBytes + 1, true}, {500, kMaxAnswerBytes + 1, true}, {200, kMaxAnswerBytes, false}};
  for (const Row& row : rows) {
    core.onSendHttpRequest = [&](const HttpCall&) { return HttpReply{0, row.status, {}, std::string(row.size, 'x')}; };
    HttpBaseTransport::Request request;
    request.url = "http://s/x";
    HttpResponse response = plugin->requests.SendHttpRequest(request);
    EXPECT_EQ(response.tooLarge, row.tooLarge) << row.size;
    EXPECT_TRUE(response.decodeFailed) << row.size;
    RemotingResponse classified = ToResponse(std::move(response));
    if (row.tooLarge) {
      EXPECT_EQ(classified.status, 502u);
      EXPECT_EQ(classified.GetError(),
                "The answer from the server is too large: 67108865 bytes, more than the 67108864 bytes read");
    } else {
      EXPECT_EQ(classified.status, 500u);
      EXPECT_NE(classified.GetError().find("Invalid value. at offset 0."), std::string::npos) << classified.GetError();
    }
  }
}

// Without a result type the body is not read; errors still come back.
TEST_F(CoreRequestsTest, CallApiWithoutResult) {
  ASSERT_TRUE(Initialize());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.rawBody.kind = 77;  // would fail to convert if it were read
    return reply;
  };
  EXPECT_TRUE(plugin->requests.CallApi<void>(HttpMethod::Post, "/p", 1).HasValue());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.status = 503;
    reply.error = "down";
    return reply;
  };
  Expected<void> failed = plugin->requests.CallApi<void>(HttpMethod::Post, "/p", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.GetError().code, 503);
  EXPECT_EQ(Format("%1", failed), "Error response for POST /p: down (503)");
  EXPECT_EQ(Format("%1", Expected<int>(3)), "Success");
}

// A request, once answered and released, leaves the plug-in's bytes and blocks as they were.
TEST_F(CoreRequestsTest, RequestsReturnTheirMemory) {
  ASSERT_TRUE(Initialize());
  core.recording = false;
  core.onCallApi = [](const ApiCall& call) {
    ApiReply reply;
    if (call.path == "/stream") {
      reply.stream = std::vector<StreamChunk>{{"{\"name\":\"s\",", true}, {"\"volume\":1}", false}};
    } else if (call.path == "/error") {
      reply.status = 500;
      reply.error = "broken";
    } else {
      reply.bodyJson = R"({"name":"n","volume":7,"tags":["a","b","c"]})";
    }
    return reply;
  };
  for (const char* path : {"/value", "/stream", "/error"}) {
    (void)plugin->requests.CallApi<Settings>(HttpMethod::Get, path, Settings{"x", 1, {"t"}});  // warm-up
    MemorySnapshot before = ReadMemoryCounters();
    (void)plugin->requests.CallApi<Settings>(HttpMethod::Get, path, Settings{"x", 1, {"t"}});
    MemorySnapshot after = ReadMemoryCounters();
    EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed) << path;
    // Blocks are not compared: a reallocation of null counts as a free and an allocation.
    EXPECT_GT(after.allocations, before.allocations) << path;
  }
}

// --- Outside requests -------------------------------------------------------------------

// The record carries method, URL, body, setting and flag; "user-agent" comes first
// unless the request has one already, whatever its case.
TEST_F(CoreRequestsTest, OutsideRequestRecord) {
  ASSERT_TRUE(Initialize());
  core.onSendHttpRequest = [](const HttpCall&) {
    HttpReply reply;
    reply.body = "{}";
    return reply;
  };
  HttpBaseTransport::Request request;
  request.method = HttpMethod::Put;
  request.url = "https://server/" + std::string(6000, 'u');  // beyond any message limit
  request.headers = {{"Content-Type", "application/json"}, {"AUTHORIZATION", std::string(5000, 't')}};
  request.body = std::string("a\0b", 3);
  request.setting = 0x1234567800000005ull;
  request.flag = true;
  int releases = FakeCore::httpReleases;
  HttpResponse response = plugin->requests.SendHttpRequest(request);
  EXPECT_EQ(FakeCore::httpReleases, releases + 1);
  HttpCall call = core.HttpCalls().back();
  EXPECT_EQ(call.method, 7u);
  EXPECT_EQ(call.url, request.url);
  EXPECT_EQ(call.body, request.body);
  EXPECT_EQ(call.timeoutSeconds, 5u);
  EXPECT_EQ(call.verifiesCertificate, 1u);
  EXPECT_EQ(call.reserved1, 0u);
  EXPECT_EQ(call.reserved2, 0u);
  ASSERT_EQ(call.headers.size(), 3u);
  EXPECT_EQ(call.headers[0], (std::pair<std::string, std::string>{"user-agent", "VarnClient/18.0.0 (test-plugin)"}));
  EXPECT_EQ(call.headers[1].first, "AUTHORIZATION");
  EXPECT_EQ(call.headers[1].second.size(), 5000u);

  request.headers = {{"User-Agent", "mine"}};
  (void)plugin->requests.SendHttpRequest(request);
  call = core.HttpCalls().back();
  ASSERT_EQ(call.headers.size(), 1u);
  EXPECT_EQ(call.headers[0].second, "mine");
}

// A CR, LF or NUL in the URL or a header would add lines of the caller's choosing (or cut
// a text at the boundary): such a request is refused and never reaches the core.
TEST_F(CoreRequestsTest, OutsideRequestsWithLineBreaksAreNotSent) {
  ASSERT_TRUE(Initialize());
  using Headers = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    std::string url;
    Headers headers;
  };
  const Row rows[] = {
      {"CR LF in a value", "https://s/", Headers{{"AUTHORIZATION", "Bearer tok\r\nX-Injected: yes"}}},
      {"a lone LF in a value", "https://s/", Headers{{"AUTHORIZATION", "Bearer tok\nX: y"}}},
      {"a lone CR in a name", "https://s/", Headers{{"X\rY", "v"}}},
      {"a NUL in a value", "https://s/", Headers{{"AUTHORIZATION", std::string("a\0b", 3)}}},
      {"CR LF in the URL", "https://s/\r\nHost: other", Headers{}},
  };
  for (const Row& row : rows) {
    core.ClearRecords();
    HttpBaseTransport::Request request;
    request.method = HttpMethod::Get;
    request.url = row.url;
    request.headers = row.headers;
    HttpResponse response = plugin->requests.SendHttpRequest(request);
    EXPECT_EQ(response.connectionStatus, 1) << row.name;
    EXPECT_EQ(response.errorText,
              "The request holds a CR, LF or NUL character in its URL or a header; it was not sent")
        << row.name;
    EXPECT_TRUE(core.HttpCalls().empty()) << row.name;
  }
}

// How each kind of answer becomes an HttpResponse and how ToResponse classifies it.
TEST_F(CoreRequestsTest, OutsideAnswersAndTheirClassification) {
  ASSERT_TRUE(Initialize());
  struct Row {
    const char* name;
    HttpReply reply;
    int32_t connection;
    bool decodeFailed;
    const char* errorText;
    uint32_t status;  // of ToResponse; 0 for success
    const char* message;
  };
  auto reply = [](int32_t connection, uint32_t status, std::string body, bool nullHeaders = false) {
    HttpReply r;
    r.connectionStatus = connection;
    r.status = status;
    r.body = std::move(body);
    r.nullHeaders = nullHeaders;
    r.headers = {{"ETag", "1"}};
    return r;
  };
  const Row rows[] = {
      {"2xx with a value", reply(0, 200, R"({"a":1})"), 0, false, "", 0, ""},
      {"204 with a value", reply(0, 204, "[]"), 0, false, "", 0, ""},
      {"empty body", reply(0, 200, ""), 0, true, "Error converting response for GET http://s/x: body was empty", 500,
       "Could not decode body returned from the server: 200 - Error converting response for GET http://s/x: body "
       "was empty"},
      {"not JSON", reply(0, 200, "{oops"), 0, true,
       "Error deserializing json response for GET http://s/x: Error: Missing a name for object member. at offset 1.",
       500, "Could not decode body returned from the server: 200 - Error deserializing json response for GET "
            "http://s/x: Error: Missing a name for object member. at offset 1."},
      {"null headers", reply(0, 200, "{}", true), 0, true,
       "Error converting response for GET http://s/x: headers was null", 500,
       "Could not decode body returned from the server: 200 - Error converting response for GET http://s/x: "
       "headers was null"},
      {"404", reply(0, 404, "{}"), 0, false, "", 404, "Not found"},
      {"304", reply(0, 304, "{}"), 0, false, "", 500, "Received an error status from the server: 304 - "},
      {"199", reply(0, 199, "{}"), 0, false, "", 500, "Received an error status from the server: 199 - "},
      {"connection -1", reply(-1, 0, "refused"), -1, false, "refused", 500,
       "Could not connect to the server: refused"},
      {"connection 2", reply(2, 0, "timeout"), 2, false, "timeout", 500, "Could not connect to the server: timeout"},
      {"connection 7 maps to 1", reply(7, 0, "odd"), 1, false, "odd", 500, "Could not connect to the server: odd"},
  };
  for (const Row& row : rows) {
    core.onSendHttpRequest = [&](const HttpCall&) { return row.reply; };
    HttpBaseTransport::Request request;
    request.url = "http://s/x";
    HttpResponse response = plugin->requests.SendHttpRequest(request);
    EXPECT_EQ(response.connectionStatus, row.connection) << row.name;
    EXPECT_EQ(response.decodeFailed, row.decodeFailed) << row.name;
    EXPECT_EQ(response.errorText, row.errorText) << row.name;
    RemotingResponse classified = ToResponse(response);
    EXPECT_EQ(classified.status, row.status) << row.name;
    EXPECT_EQ(classified.IsOk(), row.status == 0) << row.name;
    EXPECT_EQ(classified.GetError(), row.message) << row.name;
    if (row.status == 0 && row.connection == 0) {
      EXPECT_EQ(response.headers.at("ETag"), "1") << row.name;
    }
  }
  EXPECT_EQ(InternalServerError("").GetError(), "Internal server error");
  EXPECT_EQ(NotFound("").GetError(), "Not found");
  EXPECT_EQ(NotFound("").status, 404u);
}

}  // namespace
}  // namespace Varn::Client
