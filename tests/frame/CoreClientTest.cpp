// CoreClientTest.cpp - the frame against a recording core: lifecycle, requests through
// the core, outside requests, resource events, service-proxy answers and telemetry.
#include "frame/CoreClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeCore.h"
#include "diagnostics/MemoryCounters.h"
#include "frame/Plugin.h"

namespace Varn::Client {
namespace {

using Host::ApiCall;
using Host::ApiReply;
using Host::FakeCore;
using Host::HttpCall;
using Host::HttpReply;
using Host::StreamChunk;

// The defaulted comparison lets a test check a whole converted record with one EXPECT_EQ. The
// member defaults matter as well: a Delete event hands its handler a default record, which is an
// empty name and volume 0.
struct Settings {
  std::string name;
  int32_t volume = 0;
  std::vector<std::string> tags;
  bool operator==(const Settings&) const = default;
};

/// A plug-in of the frame with one record type; its operations are open to the tests.
class TestPlugin final : public Plugin {
 public:
  // Only volume is marked required, and several tests depend on that. {"volume":3} converts
  // although name and tags are absent, while {"name":"n"} is refused.
  void RegisterApi() override {
    ApiRegistry()
        .Registry()
        .RegisterStruct<Settings>("Test::Settings")
        .Field("name", &Settings::name)
        .Field("volume", &Settings::volume, {}, kFieldRequired)
        .Field("tags", &Settings::tags);
  }
  // The count shows that Initialize ran this hook once. The result is settable, so a test can make
  // set-up fail without a second plug-in class.
  bool OnInitialize() override {
    ++initializeCalls;
    return initializeResult;
  }
  int initializeCalls = 0;
  bool initializeResult = true;
};

/// One plug-in object through handshake and Initialize against a fresh recording core.
class CoreClientTest : public testing::Test {
 protected:
  // Handshake fills record.callbacks, and the table is copied by value because record ends with
  // this function. The version 18.0.0 and the name "test-plugin" given here come back in the
  // expected user agent "VarnClient/18.0.0 (test-plugin)".
  void SetUp() override {
    plugin = new TestPlugin();
    PluginHandshake record{18, 0, 0};
    plugin->Handshake(record, "test-plugin");
    callbacks = *record.callbacks;
  }
  // The shutdown callback is the last use of the plug-in pointer; the tests do not delete the
  // object themselves. A test that already called Shutdown() has left the pointer null, so the
  // callback does not run twice on one object.
  void TearDown() override {
    if (plugin) callbacks.shutdown(plugin);
  }
  // The 9 is the plug-in handle that the tests later expect in subscriptions and recorded calls.
  // Initialize is left to each test, so a test can act on the plug-in before there is a core.
  bool Initialize() { return callbacks.initialize(plugin, core.Context(9)); }
  void Shutdown() {
    callbacks.shutdown(plugin);
    plugin = nullptr;
  }
  static uint64_t BytesInUse() {
    MemorySnapshot s = ReadMemoryCounters();
    return s.bytesAllocated - s.bytesFreed;
  }

  // GoogleTest runs TearDown before it destroys the fixture's members, so the core is still alive
  // when shutdown unsubscribes from it.
  FakeCore core;
  TestPlugin* plugin = nullptr;
  PluginCallbacks callbacks{};
};

// --- Lifecycle -------------------------------------------------------------------------

// Nothing reaches the core before Initialize; Initialize subscribes the service-proxy
// events with mode 1 and then runs OnInitialize; shutdown unsubscribes each name once.
TEST_F(CoreClientTest, LifecycleOrderAndOneUnsubscribePerName) {
  plugin->SubscribeResource("/x/v1/a");  // before Initialize: no core to call
  EXPECT_TRUE(core.Trace().empty());
  plugin->UnsubscribeResource("/x/v1/a");

  ASSERT_TRUE(Initialize());
  EXPECT_EQ(plugin->initializeCalls, 1);
  EXPECT_EQ(plugin->UserAgent(), "VarnClient/18.0.0 (test-plugin)");
  EXPECT_EQ(plugin->PluginHandle(), 9u);
  std::vector<std::string> expected = {"Subscribe OnServiceProxyUuidEvent 1", "Subscribe OnServiceProxyMethodEvent 1",
                                       "Subscribe OnServiceProxyAsyncEvent 1"};
  // The whole trace is compared, so an additional call to the core, or the same three in another
  // order, fails here. The trailing 1 is the mode; resource subscriptions show 0 in the same
  // place.
  EXPECT_EQ(core.Trace(), expected);
  for (const Host::Subscription& s : core.Subscriptions()) EXPECT_EQ(s.handle, 9u);

  // The last segment does not enter the event name of these two paths, so both count towards
  // OnJsonApiEvent_x_v1_items. Shutdown must therefore unsubscribe that name once, not twice.
  plugin->SubscribeResource("/x/v1/items/a");
  plugin->SubscribeResource("/x/v1/items/b");  // same core event name
  plugin->SubscribeResource("/y/v1/z");
  plugin->UnsubscribeResource("/y/v1/z");  // already undone: not unsubscribed again
  // This drops the record of the unsubscription just made for /y/v1/z. What is recorded from here
  // on comes from shutdown alone, so OnJsonApiEvent_y_v1_z would show up below if it were undone a
  // second time.
  core.ClearRecords();
  Shutdown();
  std::vector<std::string> unsubscribed = core.Unsubscribed();
  // Sorting leaves the order in which shutdown goes through its names open; the test fixes which
  // names appear and that each appears once.
  std::sort(unsubscribed.begin(), unsubscribed.end());
  std::vector<std::string> names = {"OnJsonApiEvent_x_v1_items", "OnServiceProxyAsyncEvent",
                                    "OnServiceProxyMethodEvent", "OnServiceProxyUuidEvent"};
  EXPECT_EQ(unsubscribed, names);
}

// A failing OnInitialize reaches the core as false; the frame does nothing more.
TEST_F(CoreClientTest, OnInitializeResultIsInitializeResult) {
  // The flag has to be set before Initialize, because OnInitialize runs and returns it inside that
  // call. TearDown still shuts the plug-in down after the refusal.
  plugin->initializeResult = false;
  EXPECT_FALSE(Initialize());
}

// An exception from OnInitialize never reaches the core: Initialize answers false.
TEST(PluginInitialize, ThrowingSetUpAnswersFalse) {
  struct Throwing final : Plugin {
    bool OnInitialize() override { throw std::runtime_error("set-up failed"); }
  };
  // The handshake is done by hand here because the fixture can only build a TestPlugin. The order
  // is the same: handshake, initialize, shutdown.
  auto* plugin = new Throwing();
  PluginHandshake record{18, 0, 0};
  plugin->Handshake(record, "throwing");
  FakeCore core;
  EXPECT_FALSE(record.callbacks->initialize(plugin, core.Context(1)));
  // A plug-in whose Initialize answered false still gets its shutdown call, while the core is in
  // scope.
  record.callbacks->shutdown(plugin);
}

// --- Requests through the core ----------------------------------------------------------

// A GET converts the argument to one positional value and the answer to the record.
TEST_F(CoreClientTest, CallApiConvertsBothWays) {
  ASSERT_TRUE(Initialize());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.bodyJson = R"({"name":"n","volume":7,"tags":["a","b"]})";
    return reply;
  };
  // The release counter is static and so shared by all tests in the process. Comparing it with its
  // value before the call keeps the check independent of which tests ran earlier.
  int releases = FakeCore::apiReleases;
  Expected<Settings> answer = plugin->CallApi<Settings>(HttpMethod::Get, "/x/v1/settings?q=1", std::string("arg"));
  ASSERT_TRUE(answer) << answer.GetError().message;
  // The parentheses around the expected record are needed: the preprocessor does not treat braces
  // as grouping, so the commas inside would split it into several macro arguments.
  EXPECT_EQ(answer.Value(), (Settings{"n", 7, {"a", "b"}}));
  EXPECT_EQ(FakeCore::apiReleases, releases + 1);
  ApiCall call = core.ApiCalls().back();
  // The core receives the method as a number: 2 for Get here, while the telemetry and
  // outside-request tests expect 6 for Post and 7 for Put. The query string stays part of the path
  // and is not turned into a named value.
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
TEST_F(CoreClientTest, CallApiFailures) {
  ASSERT_TRUE(Initialize());
  struct Row {
    const char* name;
    ApiReply reply;
    int32_t code;
    const char* message;
  };
  // The four replies separate two sources of failure. An error text from the core carries its
  // status into the result, here 409; a body that cannot be converted gives code 0, since the call
  // itself succeeded.
  ApiReply conflict;
  conflict.status = 409;
  conflict.error = "busy";
  ApiReply missingField;
  missingField.bodyJson = R"({"name":"n"})";
  ApiReply notAnObject;
  notAnObject.bodyJson = "[1]";
  // Kind 77 is put straight into the raw body instead of going through JSON, so the converter
  // meets a value whose kind it does not know. The type name in the expected message is then
  // empty.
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
    // The lambda refers to the current row, so it is replaced on each pass before the next call is
    // made.
    core.onCallApi = [&](const ApiCall&) { return row.reply; };
    int outstanding = FakeCore::outstanding;
    Expected<Settings> answer = plugin->CallApi<Settings>(HttpMethod::Get, "/x", 1);
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(answer.GetError().code, row.code) << row.name;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". A prefix is enough because the rest of some messages is the converter's own detail.
    EXPECT_EQ(answer.GetError().message.rfind(row.message, 0), 0u) << row.name << ": " << answer.GetError().message;
    // The number of answers handed out and not yet released must be back at its earlier value,
    // also when conversion failed halfway. An early return that skips the release would show here.
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.name << ": answer not released";
  }
}

// An argument that does not convert is refused with 400 before anything is sent.
TEST_F(CoreClientTest, UnconvertibleArgumentIsNotSent) {
  ASSERT_TRUE(Initialize());
  // This type is local and never registered, so the registry has no description to convert it by.
  // The result type is the generic BindingProperty, which leaves the argument as the only thing
  // that can fail.
  struct Unregistered {
    int x = 0;
  };
  core.ClearRecords();
  Expected<BindingProperty> answer = plugin->CallApi<BindingProperty>(HttpMethod::Post, "/x/y", Unregistered{});
  ASSERT_FALSE(answer);
  // No core answer exists at this point; the frame supplies the 400 itself. The message wraps the
  // conversion error, so it names both the unsent request and the reason.
  EXPECT_EQ(answer.GetError().code, 400);
  EXPECT_EQ(answer.GetError().message.rfind("Request not sent: Error converting parameters for POST /x/y: ", 0), 0u)
      << answer.GetError().message;
  EXPECT_TRUE(core.ApiCalls().empty());
}

// Streamed bodies: 4096-byte reads, a wait only after a short chunk that promises more,
// the close function on every path, and reads that report failure or an overrun.
TEST_F(CoreClientTest, StreamedBodies) {
  ASSERT_TRUE(Initialize());
  // 9998 letters and two quotes make 10000 bytes, which split into reads of 4096, 4096 and 1808.
  // That covers two full buffers and a short last one.
  std::string big = "\"" + std::string(9998, 'a') + "\"";  // 10000 bytes of JSON
  std::string small = "\"" + std::string(98, 'b') + "\"";  // 100 bytes
  struct Row {
    const char* name;
    // A chunk is given as its text, whether more will follow, whether the read fails, and a byte
    // count to report in place of the real one.
    std::vector<StreamChunk> chunks;
    int waits;
    bool ok;
    std::string expected;  // the value, or the message
  };
  // The full 4096-byte chunks cause no wait although they promise more, and the 1808-byte one
  // promises nothing. Two chunks of 50 bytes that both promise more cost two waits before the
  // empty last read. A reported count of 5000 exceeds the 4096-byte buffer and fails at once,
  // without a wait.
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
    // Each row starts with an empty trace, so the waits collected below belong to this one call.
    core.ClearRecords();
    int closes = FakeCore::streamCloses;
    int outstanding = FakeCore::outstanding;
    Expected<BindingProperty> answer = plugin->CallApi<BindingProperty>(HttpMethod::Get, "/s", BindingProperty());
    EXPECT_EQ(answer.HasValue(), row.ok) << row.name;
    if (row.ok && answer) {
      // GetString returns the text without its JSON quotes, so they are put back before comparing
      // with the streamed bytes. This works because the bodies contain no escapes.
      EXPECT_EQ("\"" + std::string(answer.Value().GetString()) + "\"", row.expected) << row.name;
    }
    if (!row.ok && !answer) {
      EXPECT_EQ(answer.GetError().message.rfind(row.expected, 0), 0u) << row.name << ": " << answer.GetError().message;
      EXPECT_EQ(answer.GetError().code, 0) << row.name;
    }
    // The stream is closed exactly once per call, also when a read failed or the text was not
    // JSON. Closing it and releasing the answer record are separate duties, so both are checked.
    EXPECT_EQ(FakeCore::streamCloses, closes + 1) << row.name;
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.name;
    // Everything except the request itself must be wait traffic. Each wait is the group BeginWait,
    // Yield, EndWait in that order, so a row with 2 waits expects six lines.
    std::vector<std::string> waits;
    for (const std::string& line : core.Trace())
      if (line != "CallApi GET /s") waits.push_back(line);
    std::vector<std::string> expectedWaits;
    for (int i = 0; i < row.waits; ++i) expectedWaits.insert(expectedWaits.end(), {"BeginWait Wait: yield 0", "Yield", "EndWait"});
    EXPECT_EQ(waits, expectedWaits) << row.name;
  }
}

// Without a result type the body is not read; errors still come back.
TEST_F(CoreClientTest, CallApiWithoutResult) {
  ASSERT_TRUE(Initialize());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.rawBody.kind = 77;  // would fail to convert if it were read
    return reply;
  };
  // The unknown kind 77 made the typed call in CallApiFailures fail. Success here shows that the
  // void form leaves the body alone.
  EXPECT_TRUE(plugin->CallApi<void>(HttpMethod::Post, "/p", 1).HasValue());
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.status = 503;
    reply.error = "down";
    return reply;
  };
  Expected<void> failed = plugin->CallApi<void>(HttpMethod::Post, "/p", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.GetError().code, 503);
  // Formatting a failed result gives its message and then the code in parentheses. A successful
  // one prints "Success", not its value.
  EXPECT_EQ(Format("%1", failed), "Error response for POST /p: down (503)");
  EXPECT_EQ(Format("%1", Expected<int>(3)), "Success");
}

// A request, once answered and released, leaves the plug-in's bytes and blocks as they were.
TEST_F(CoreClientTest, RequestsReturnTheirMemory) {
  ASSERT_TRUE(Initialize());
  // With recording off, the fake core keeps no growing list of calls while memory use is being
  // compared.
  core.recording = false;
  core.onCallApi = [](const ApiCall& call) {
    ApiReply reply;
    if (call.path == "/stream") {
      // The two chunks are valid JSON only when joined, so this path also exercises the buffer
      // that collects a streamed body.
      reply.stream = std::vector<StreamChunk>{{"{\"name\":\"s\",", true}, {"\"volume\":1}", false}};
    } else if (call.path == "/error") {
      reply.status = 500;
      reply.error = "broken";
    } else {
      reply.bodyJson = R"({"name":"n","volume":7,"tags":["a","b","c"]})";
    }
    return reply;
  };
  // The three paths cover a direct value, a streamed body and an error. The first call of each
  // lets memory that is allocated once and then kept settle, so that it does not look like growth
  // in the measured second call.
  for (const char* path : {"/value", "/stream", "/error"}) {
    (void)plugin->CallApi<Settings>(HttpMethod::Get, path, Settings{"x", 1, {"t"}});  // warm-up
    MemorySnapshot before = ReadMemoryCounters();
    (void)plugin->CallApi<Settings>(HttpMethod::Get, path, Settings{"x", 1, {"t"}});
    // The discarded result of the call above was destroyed at the end of its statement, so this
    // snapshot no longer includes it.
    MemorySnapshot after = ReadMemoryCounters();
    // The counters are running totals, so allocated minus freed is what is held at that moment. It
    // must be equal before and after, while the total of allocations has to rise, which proves
    // that the counters saw the call.
    EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed) << path;
    // Blocks are not compared: a reallocation of null counts as a free and an allocation.
    EXPECT_GT(after.allocations, before.allocations) << path;
  }
}

// --- Outside requests -------------------------------------------------------------------

// The record carries method, URL, body, setting and flag; "user-agent" comes first
// unless the request has one already, whatever its case.
TEST_F(CoreClientTest, OutsideRequestRecord) {
  ASSERT_TRUE(Initialize());
  core.onSendHttpRequest = [](const HttpCall&) {
    HttpReply reply;
    reply.body = "{}";
    return reply;
  };
  HttpBaseTransport::Request request;
  request.method = HttpMethod::Put;
  request.url = "https://server/" + std::string(6000, 'u');  // beyond any message limit
  // The headers are held in a std::map and so go out in key order: "AUTHORIZATION" sorts before
  // "Content-Type", although it is listed second here.
  request.headers = {{"Content-Type", "application/json"}, {"AUTHORIZATION", std::string(5000, 't')}};
  // The explicit length of 3 keeps the NUL inside the body; built from the bare literal, the
  // string would end after "a". A body may hold such bytes, unlike the URL and the headers.
  request.body = std::string("a\0b", 3);
  // Only the low 32 bits reach the core's record: 0x1234567800000005 arrives as 5.
  request.setting = 0x1234567800000005ull;
  request.flag = true;
  int releases = FakeCore::httpReleases;
  HttpResponse response = plugin->SendHttpRequest(request);
  EXPECT_EQ(FakeCore::httpReleases, releases + 1);
  HttpCall call = core.HttpCalls().back();
  EXPECT_EQ(call.method, 7u);
  EXPECT_EQ(call.url, request.url);
  EXPECT_EQ(call.body, request.body);
  EXPECT_EQ(call.setting, 5u);
  EXPECT_EQ(call.flag, 1u);
  EXPECT_EQ(call.reserved1, 0u);
  EXPECT_EQ(call.reserved2, 0u);
  // Three headers are the request's own two plus the user agent placed in front of them.
  ASSERT_EQ(call.headers.size(), 3u);
  EXPECT_EQ(call.headers[0], (std::pair<std::string, std::string>{"user-agent", "VarnClient/18.0.0 (test-plugin)"}));
  EXPECT_EQ(call.headers[1].first, "AUTHORIZATION");
  EXPECT_EQ(call.headers[1].second.size(), 5000u);

  // This name differs from "user-agent" only in case, yet it has to suppress the frame's own
  // header. A case-sensitive lookup would send two headers instead of one.
  request.headers = {{"User-Agent", "mine"}};
  (void)plugin->SendHttpRequest(request);
  call = core.HttpCalls().back();
  ASSERT_EQ(call.headers.size(), 1u);
  EXPECT_EQ(call.headers[0].second, "mine");
}

// A CR, LF or NUL in the URL or a header would add lines of the caller's choosing (or cut
// a text at the boundary): such a request is refused and never reaches the core.
TEST_F(CoreClientTest, OutsideRequestsWithLineBreaksAreNotSent) {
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
    // The records are cleared per row, so the check for an empty call list speaks for this request
    // alone.
    core.ClearRecords();
    HttpBaseTransport::Request request;
    request.method = HttpMethod::Get;
    request.url = row.url;
    request.headers = row.headers;
    HttpResponse response = plugin->SendHttpRequest(request);
    // The refusal looks to the caller like a failed connection. Status 1 is also the value that an
    // unknown connection status from the core, such as 7, is mapped to.
    EXPECT_EQ(response.connectionStatus, 1) << row.name;
    EXPECT_EQ(response.errorText,
              "The request holds a CR, LF or NUL character in its URL or a header; it was not sent")
        << row.name;
    EXPECT_TRUE(core.HttpCalls().empty()) << row.name;
  }
}

// How each kind of answer becomes an HttpResponse and how ToResponse classifies it.
TEST_F(CoreClientTest, OutsideAnswersAndTheirClassification) {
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
  // Each reply carries an ETag header, so the rows that succeed can also prove that headers
  // survive the conversion. nullHeaders makes the core report no header list at all, which counts
  // as a decoding failure.
  auto reply = [](int32_t connection, uint32_t status, std::string body, bool nullHeaders = false) {
    HttpReply r;
    r.connectionStatus = connection;
    r.status = status;
    r.body = std::move(body);
    r.nullHeaders = nullHeaders;
    r.headers = {{"ETag", "1"}};
    return r;
  };
  // A connection status other than 0 decides first, and the body then serves as the error text.
  // With a connection, a 2xx answer whose body does not decode becomes 500, 404 keeps its own
  // status, and 199 and 304 become 500 because they lie outside 200 to 299. Connection values -1,
  // 0 and 2 pass through unchanged.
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
    // The method is left at its default, and the expected texts show that this is GET.
    request.url = "http://s/x";
    HttpResponse response = plugin->SendHttpRequest(request);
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
  // An empty message is replaced by a fixed text for the status, so the caller does not receive a
  // blank error.
  EXPECT_EQ(InternalServerError("").GetError(), "Internal server error");
  EXPECT_EQ(NotFound("").GetError(), "Not found");
  EXPECT_EQ(NotFound("").status, 404u);
}

// --- Resource events --------------------------------------------------------------------

TEST(ResourceNames, EventNames) {
  // Empty segments are skipped and the rest joined with "_", normally up to three: the
  // access-token path stops after "authorization". The paths below "namespaces" keep five, so
  // .../A/b/c/d ends at "A_b". With no segments the bare "OnJsonApiEvent" remains, the name that
  // each publication is also sent under.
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
TEST_F(CoreClientTest, SubscriptionCounts) {
  ASSERT_TRUE(Initialize());
  // Initialize has already subscribed the three service-proxy events; clearing them leaves the
  // trace with resource subscriptions only.
  core.ClearRecords();
  plugin->SubscribeResource("/kta-auth/v1/authorization/access-token");
  plugin->SubscribeResource("/kta-auth/v1/authorization/other");
  EXPECT_EQ(plugin->SubscriptionCount("OnJsonApiEvent_kta-auth_v1_authorization"), 2);
  EXPECT_EQ(core.Trace(), std::vector<std::string>{"Subscribe OnJsonApiEvent_kta-auth_v1_authorization 0"});
  plugin->UnsubscribeResource("/kta-auth/v1/authorization/access-token");
  EXPECT_TRUE(core.Unsubscribed().empty());
  plugin->UnsubscribeResource("/kta-auth/v1/authorization/other");
  // This unsubscription has no matching subscription left. The count must stay at 0 instead of
  // going negative, and the core must not get a second Unsubscribe.
  plugin->UnsubscribeResource("/kta-auth/v1/authorization/other");
  EXPECT_EQ(core.Unsubscribed(), std::vector<std::string>{"OnJsonApiEvent_kta-auth_v1_authorization"});
  EXPECT_EQ(plugin->SubscriptionCount("OnJsonApiEvent_kta-auth_v1_authorization"), 0);
}

// Following an exact path reads its current state; events reach the typed handler,
// with or without a leading "/"; a Delete brings a default value; payloads that do not
// convert are dropped; patterns see every matching path.
TEST_F(CoreClientTest, ObservedResources) {
  ASSERT_TRUE(Initialize());
  core.onCallApi = [](const ApiCall& call) {
    ApiReply reply;
    if (call.path == "/x/v1/settings") reply.bodyJson = R"({"name":"start","volume":1})";
    return reply;
  };
  std::vector<std::string> seen;
  plugin->ObserveResource<Settings>("/x/v1/settings", [&](const ResourceEvent<Settings>& e) {
    // Each event becomes one line of type number, path, name and volume, so a single vector shows
    // both content and order.
    seen.push_back(std::to_string(static_cast<int>(e.eventType)) + " " + e.uri + " " + e.data.name + " " +
                   std::to_string(e.data.volume));
  });
  plugin->ObserveResource<Settings>("/x/v1/items/*", [&](const ResourceEvent<Settings>& e) {
    seen.push_back("pattern " + e.uri);
  });
  // A pattern names no single resource, so there is nothing to read for it. The one call belongs
  // to /x/v1/settings, and its answer reaches the handler as an event of type 0 before
  // ObserveResource returns.
  ASSERT_EQ(core.ApiCalls().size(), 1u) << "only the exact path is read";
  EXPECT_EQ(core.ApiCalls()[0].method, 2u);
  ASSERT_EQ(seen, std::vector<std::string>{"0 /x/v1/settings start 1"});
  seen.clear();

  const std::string name = "OnJsonApiEvent_x_v1_settings";
  // The path arrives without its leading "/" and still matches. The handler is given the path as
  // it was delivered, hence "1 x/v1/settings b 2" below.
  core.Deliver(name, R"({"uri":"x/v1/settings","eventType":"Update","data":{"name":"b","volume":2}})");
  core.Deliver(name, R"({"uri":"/x/v1/settings","eventType":"Update","data":{"name":"c"}})");  // no volume
  // For a Delete the data is not converted, so a text that is no record does no harm here. The
  // next two deliveries are dropped: "Sideways" is not a known event type, and an array is not an
  // event.
  core.Deliver(name, R"({"uri":"/x/v1/settings","eventType":"Delete","data":"not a record"})");
  core.Deliver(name, R"({"uri":"/x/v1/settings","eventType":"Sideways"})");
  core.Deliver(name, R"([1, 2])");
  // The event type may come as a number as well as a name. The delivery after this one shares the
  // event name, but its path has one segment too many for the pattern, so it is filtered out by
  // path.
  core.Deliver("OnJsonApiEvent_x_v1_items", R"({"uri":"/x/v1/items/7","eventType":1,"data":{"volume":3}})");
  core.Deliver("OnJsonApiEvent_x_v1_items", R"({"uri":"/x/v1/items/7/x","eventType":1,"data":{"volume":3}})");
  // Five of the seven deliveries' possible settings events reduce to two lines, plus one for the
  // pattern. The two spaces in the Delete line enclose the empty default name.
  std::vector<std::string> expected = {"1 x/v1/settings b 2", "2 /x/v1/settings  0", "pattern /x/v1/items/7"};
  EXPECT_EQ(seen, expected);
}

// A failed read of the current state leaves the handler waiting for the first event.
TEST_F(CoreClientTest, FailedInitialReadDeliversNothing) {
  ASSERT_TRUE(Initialize());
  int calls = 0;
  plugin->ObserveResource<Settings>("/x/v1/missing", [&](const ResourceEvent<Settings>&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // The subscription has to outlive the failed read; otherwise this delivery would find no
  // handler.
  core.Deliver("OnJsonApiEvent_x_v1_missing", R"({"uri":"/x/v1/missing","eventType":0,"data":{"volume":1}})");
  EXPECT_EQ(calls, 1);
}

// A publication goes out under its specific name and under "OnJsonApiEvent".
TEST_F(CoreClientTest, PublicationsAreSentTwice) {
  ASSERT_TRUE(Initialize());
  plugin->PublishResourceDeleted("/pex-player-preferences/v1/player-preferences-ready");
  plugin->PublishResource(PluginResourceEventType::Update, "/x/v1/settings", Settings{"n", 2, {}});
  plugin->PublishResource(PluginResourceEventType::Create, "/x/v1/flag", true);
  auto sent = core.SentEvents();
  // Three publications make six events in pairs: the specific name at the even index and
  // "OnJsonApiEvent" right after it.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].name, "OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready");
  EXPECT_EQ(sent[1].name, "OnJsonApiEvent");
  for (int i : {0, 1}) {
    // The expected keys are in alphabetical order, not in the order of registration: in the
    // settings record below, tags comes before volume. The event type is written by name, and a
    // deletion carries null as its data.
    EXPECT_EQ(sent[i].payloadJson,
              R"({"data":null,"eventType":"Delete","uri":"/pex-player-preferences/v1/player-preferences-ready"})");
    EXPECT_EQ(sent[i].extra, 0u);
    EXPECT_EQ(sent[i].context, nullptr);
  }
  EXPECT_EQ(sent[2].name, "OnJsonApiEvent_x_v1_settings");
  EXPECT_EQ(sent[2].payloadJson,
            R"({"data":{"name":"n","tags":[],"volume":2},"eventType":"Update","uri":"/x/v1/settings"})");
  EXPECT_EQ(sent[5].payloadJson, R"({"data":true,"eventType":"Create","uri":"/x/v1/flag"})");
}

// Deliveries from several threads at once each reach the handler once.
TEST_F(CoreClientTest, ConcurrentDeliveries) {
  ASSERT_TRUE(Initialize());
  // The handler runs on the delivering threads, so the counter must be atomic; increments of a
  // plain int would race and could get lost.
  std::atomic<int> calls{0};
  // A pattern triggers no read of the current state, so no initial event is added to the count: 4
  // threads with 200 deliveries each give exactly 800.
  plugin->ObserveResource<Settings>("/x/v1/items/*", [&](const ResourceEvent<Settings>&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        core.Deliver("OnJsonApiEvent_x_v1_items", R"({"uri":"/x/v1/items/1","eventType":1,"data":{"volume":1}})");
    });
  // The joins come before the count is read and before the variables captured by reference go out
  // of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls, 800);
}

// --- Service proxy and telemetry --------------------------------------------------------

// An async answer without a handler is logged with its key; with one it is handled.
TEST_F(CoreClientTest, AsyncServiceProxyAnswers) {
  ASSERT_TRUE(Initialize());
  core.Deliver("OnServiceProxyAsyncEvent", R"({"serviceName":"svc","methodName":"m","payload":"p"})");
  // The key in the message is the service name and method name joined by a dot, the same form
  // under which a handler is added below. A substring search is used because other messages may
  // have been logged too.
  bool logged = false;
  for (const Host::LoggedMessage& m : core.Logged())
    if (m.level == 2 && m.text.find("Could not find registered handler for async service proxy event svc.m") !=
                            std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  std::string payload;
  plugin->AddAsyncServiceProxyHandler("svc.m", [&](const AppModule::PluginServiceProxyResponse& a) { payload = a.payload; });
  core.Deliver("OnServiceProxyAsyncEvent", R"({"serviceName":"svc","methodName":"m","payload":"q"})");
  EXPECT_EQ(payload, "q");
}

// Method answers wait for their handler, the latest replacing an earlier one, and are
// delivered once; uuid answers fulfil their pending handler.
TEST_F(CoreClientTest, PendingServiceProxyAnswers) {
  ASSERT_TRUE(Initialize());
  core.Deliver("OnServiceProxyMethodEvent", R"({"serviceName":"svc","methodName":"m","payload":"first"})");
  core.Deliver("OnServiceProxyMethodEvent", R"({"serviceName":"svc","methodName":"m","payload":"second"})");
  // Both answers have the key "svc.m", so they share one place and the count is 1, not 2.
  EXPECT_EQ(plugin->ReceivedServiceProxyAnswers(), 1u);
  std::vector<std::string> payloads;
  plugin->AddPendingServiceProxyHandler(
      "svc.m", [&](const AppModule::PluginServiceProxyResponse& a) { payloads.push_back(a.payload); });
  // The waiting answer is handed over while the handler is being added, without another delivery.
  // It leaves the store at the same time, which is why the count falls to 0.
  EXPECT_EQ(payloads, std::vector<std::string>{"second"});
  EXPECT_EQ(plugin->ReceivedServiceProxyAnswers(), 0u);
  core.Deliver("OnServiceProxyMethodEvent", R"({"serviceName":"svc","methodName":"m","payload":"third"})");
  EXPECT_EQ(payloads.size(), 1u) << "the handler was used up";

  // Handlers for uuid answers are added through the same function, with the uuid as the key. Here
  // the handler comes first and the answer second, the reverse of the case above.
  plugin->AddPendingServiceProxyHandler(
      "u-1", [&](const AppModule::PluginServiceProxyResponse& a) { payloads.push_back("uuid " + a.payload); });
  core.Deliver("OnServiceProxyUuidEvent", R"({"uuid":"u-1","payload":"answer"})");
  EXPECT_EQ(payloads.back(), "uuid answer");
  bool logged = false;
  for (const Host::LoggedMessage& m : core.Logged())
    if (m.level == 3 && m.text.find("Fulfilled service proxy request: u-1") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

// A telemetry event is a POST of its name with the fields as texts; the future holds
// the core's answer.
TEST_F(CoreClientTest, TelemetryPosts) {
  ASSERT_TRUE(Initialize());
  ASSERT_NE(plugin->Telemetry(), nullptr);
  // The core refuses the post, so the test can see that the error travels through the future and
  // is not swallowed.
  core.onCallApi = [](const ApiCall&) {
    ApiReply reply;
    reply.status = 502;
    reply.error = "no telemetry";
    return reply;
  };
  std::future<Expected<void>> outcome =
      plugin->Telemetry()->PostTelemetry("player_preferences__game_settings", {{"b", "2"}, {"a", "1"}});
  ApiCall call = core.ApiCalls().back();
  EXPECT_EQ(call.method, 6u);
  EXPECT_EQ(call.path, "/telemetry/v1/events/player_preferences__game_settings");
  // The fields were passed with "b" first but go out in key order, and their values stay JSON
  // strings.
  EXPECT_EQ(call.argumentJson, R"({"a":"1","b":"2"})");
  // A wait of zero seconds that reports ready means the answer was already in place when
  // PostTelemetry returned. A deferred future would report a different status.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // A std::future gives up its value once, so the result is kept in a variable for the checks that
  // follow.
  Expected<void> result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.GetError().code, 502);
}

// The frame's own types and events are in every plug-in's registry.
TEST_F(CoreClientTest, FrameTypesAreRegistered) {
  const BindingRegistry& registry = plugin->ApiRegistry().Registry();
  const char* types[] = {"Varn::Client::PluginManagerState", "Varn::Client::PluginManagerResource",
                         "Varn::Client::PluginResourceEventType", "Varn::Client::PluginResourceEvent",
                         "Varn::Client::AppModule::PluginLcdsEvent", "Varn::Client::AppModule::PluginLcdsResponse",
                         "Varn::Client::AppModule::PluginServiceProxyResponse"};
  for (const char* name : types) {
    const BindingTypeDescriptor* type = registry.FindType(std::string_view(name));
    // This assertion ends the test on a missing type. The later lookups of three of these names
    // rely on that and use their pointers without a check of their own.
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(type->tags, std::vector<std::string>{"vclient"}) << name;
  }
  const BindingTypeDescriptor* event = registry.FindType("Varn::Client::PluginResourceEvent");
  // The size is asserted first because the next lines index the fields directly.
  ASSERT_EQ(event->fields.size(), 3u);
  EXPECT_EQ(event->fields[0].name, "uri");
  EXPECT_EQ(event->fields[1].name, "eventType");
  EXPECT_EQ(event->fields[2].name, "data");
  const BindingTypeDescriptor* answer = registry.FindType("Varn::Client::AppModule::PluginServiceProxyResponse");
  std::vector<std::string> fields;
  for (const BindingFieldDescriptor& f : answer->fields) fields.push_back(f.name);
  // The comparison covers the order of the fields as well as their names, so inserting or moving
  // one changes the result.
  EXPECT_EQ(fields, (std::vector<std::string>{"uuid", "serviceName", "methodName", "payload", "status", "error"}));
  const std::pair<const char*, const char*> events[] = {
      {"OnJsonApiEvent", "Varn::Client::PluginResourceEvent"},
      {"OnLcdsEvent", "Varn::Client::AppModule::PluginLcdsEvent"},
      {"OnServiceProxyUuidEvent", "Varn::Client::AppModule::PluginServiceProxyResponse"},
      {"OnServiceProxyMethodEvent", "Varn::Client::AppModule::PluginServiceProxyResponse"},
      {"OnServiceProxyAsyncEvent", "Varn::Client::AppModule::PluginServiceProxyResponse"},
  };
  for (const auto& [name, payload] : events) {
    const BindingEventDescriptor* e = registry.FindEvent(name);
    ASSERT_NE(e, nullptr) << name;
    // An event may be found and still have no payload type, so the pointer is checked before its
    // name is read.
    ASSERT_NE(e->payload, nullptr) << name;
    EXPECT_EQ(e->payload->name, payload) << name;
    EXPECT_EQ(e->tags, std::vector<std::string>{"vclient"}) << name;
  }
  EXPECT_EQ(registry.FindEvent("OnJsonApiEvent")->description, "Fired when a resource is changed.");
  const BindingTypeDescriptor* state = registry.FindType("Varn::Client::PluginManagerState");
  EXPECT_EQ(state->enumerators.at("PluginsInitialized").value, 1);
}

}  // namespace
}  // namespace Varn::Client
