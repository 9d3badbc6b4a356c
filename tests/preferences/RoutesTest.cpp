// RoutesTest.cpp - the service through the plug-in file: save, fetch and hash, hostile
// arguments and bodies, requests at once, and memory.
#include "ServiceFixture.h"

#include <atomic>
#include <thread>

namespace Varn::Host {
namespace {

// Saving then fetching returns the document; the hash route agrees with the saved hash.
TEST_F(ServiceTest, SaveFetchAndHash) {
  Start();
  MakeReady();
  std::map<std::string, std::string> stored;
  server = [&](const HttpCall& call) {
    if (call.method == HttpMethodCode(HttpMethod::Put)) {
      stored["doc"] = call.body;
      return HttpReply{0, 200, {}, call.body};
    }
    return HttpReply{0, 200, {}, stored["doc"]};
  };
  std::string text = "{\"volume\": 3}\nline two \xC3\xA9";
  std::string escaped = "{\\\"volume\\\": 3}\\nline two \xC3\xA9";
  RouteAnswer saved = Route(7, "/pex-player-preferences/v1/preference",
                            "{\"type\":\"cfg\",\"version\":\"2\",\"data\":\"" + escaped + "\"}");
  ASSERT_FALSE(saved.failed) << saved.error;
  RouteAnswer fetched = Route(2, "/pex-player-preferences/v1/preference/cfg");
  ASSERT_FALSE(fetched.failed) << fetched.error;
  RouteAnswer hash = Route(6, "/pex-player-preferences/v1/hash", "\"" + escaped + "\"");
  ASSERT_FALSE(hash.failed) << hash.error;
  EXPECT_NE(fetched.bodyJson.find("\"data\":\"" + escaped + "\""), std::string::npos) << fetched.bodyJson;
  EXPECT_NE(fetched.bodyJson.find("\"hash\":" + hash.bodyJson), std::string::npos) << fetched.bodyJson;
  EXPECT_EQ(Route(6, "/pex-player-preferences/v1/hash", "\"\"").bodyJson,
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(Route(6, "/pex-player-preferences/v1/hash", "{}").failed, true);
  EXPECT_EQ(Route(2, "/pex-player-preferences/v1/preference/cfg?hash").error, "Expected value for argument 'hash'.");
}

// The core's stream of a followed resource fails mid-body at start: the stream is closed,
// nothing is taken from the broken read, and once the resource's next event arrives the
// service saves and fetches as before; the save the server acknowledged is found again.
TEST_F(ServiceTest, ResourceStreamFailingMidBody) {
  const std::string session = kGoodSession, config = kGoodConfig, token = kGoodToken;
  struct Row {
    const char* name;
    const char* path;
    std::vector<StreamChunk> chunks;
    bool readyBefore;  // without this resource
  };
  const Row rows[] = {
      {"read fails after a chunk", kConfig, {{config.substr(0, 10), true}, {"", false, true}}, false},
      {"count beyond the buffer", kSession, {{session.substr(0, 10), true}, {session.substr(10), true, false, 5000u}},
       false},
      {"fails at once", kPlatform, {{"", false, true}}, false},
      {"ends inside the document", kToken, {{token.substr(0, 5), false}}, true},
  };
  for (const Row& row : rows) {
    resources = {{kSession, session}, {kPlatform, "\"P1\""}, {kConfig, config}, {kToken, token}};
    auto answerResources = host.Core().onCallApi;
    host.Core().onCallApi = [&](const ApiCall& call) {
      if (call.method != HttpMethodCode(HttpMethod::Get) || call.path != row.path) return answerResources(call);
      ApiReply reply;
      reply.stream = row.chunks;
      reply.streamSize = 200;
      return reply;
    };
    std::string stored;
    server = [&](const HttpCall& call) {
      if (call.method == HttpMethodCode(HttpMethod::Put)) stored = call.body;
      return stored.empty() ? HttpReply{0, 404, {}, "{}"} : HttpReply{0, 200, {}, stored};
    };
    int closes = FakeCore::streamCloses, outstanding = FakeCore::outstanding;
    Start();
    EXPECT_EQ(FakeCore::streamCloses, closes + 1) << row.name;
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.name;
    EXPECT_EQ(Ready(), row.readyBefore) << row.name;

    Publish({row.path, "Update", resources[row.path]});
    EXPECT_TRUE(Ready()) << row.name;
    RouteAnswer saved = Route(7, "/pex-player-preferences/v1/preference", R"({"type":"t","version":"4","data":"v=1"})");
    EXPECT_FALSE(saved.failed) << row.name << ": " << saved.error;
    RouteAnswer fetched = Route(2, "/pex-player-preferences/v1/preference/t");
    EXPECT_NE(fetched.bodyJson.find(R"("data":"v=1")"), std::string::npos) << row.name << ": " << fetched.bodyJson;
    host.Shutdown();
    host.Core().onCallApi = answerResources;
    EXPECT_EQ(FakeCore::outstanding, outstanding) << row.name;
  }
}

// Arguments from the request are bounded before they cost anything: dotted paths have
// an element budget and a depth limit, and texts holding NUL are refused, never cut.
// Mended: 8 KB of "hash.65535.65535..." allocated 2 GB for 18 s; a NUL in a saved text
// cut the document short and reported success.
TEST_F(ServiceTest, HostileArguments) {
  Start();
  MakeReady();
  server = [](const HttpCall&) { return HttpReply{0, 404, {}, "{}"}; };
  std::string amplified = "/pex-player-preferences/v1/preference/x?hash";
  for (int i = 0; i < 1330; ++i) amplified += ".65535";
  std::string deep = "/pex-player-preferences/v1/preference/x?hash";
  for (int i = 0; i < 600; ++i) deep += ".a";
  struct Row {
    const char* name;
    uint32_t method;
    std::string path;
    std::optional<std::string> body;
    std::string contentType;
    std::string error;
  };
  const Row rows[] = {
      {"amplifying indices", 2, amplified, std::nullopt, "",
       "The argument paths of this request create too many elements (at argument 'hash')."},
      {"a path deeper than the nesting limit", 2, deep, std::nullopt, "",
       "The path of argument 'hash' is nested more than 512 levels deep."},
      {"an index that is not a number", 2, "/pex-player-preferences/v1/preference/x?hash.1x=2", std::nullopt, "",
       "Index 1x is in an incorrect format"},
      {"NUL in a JSON text", 7, "/pex-player-preferences/v1/preference", R"({"type":"t","data":"abc\u0000def"})",
       "application/json", "Error: A text holds a NUL character. at offset 33."},
      {"NUL in a MessagePack text", 7, "/pex-player-preferences/v1/preference",
       std::string("\x81\xa4" "data\xa7" "abc\0def", 14), "application/x-msgpack",
       "Invalid MessagePack data. String at position 7 holds a NUL character."},
      {"NUL in a YAML text", 7, "/pex-player-preferences/v1/preference", "data: \"abc\\0def\"", "application/x-yaml",
       "A scalar holds a NUL character. At line: 1 col: 7"},
      // Mended: a map announcing 4,294,967,295 entries, none present, saved an empty record.
      {"a MessagePack map that ends open", 7, "/pex-player-preferences/v1/preference",
       std::string("\xdf\xff\xff\xff\xff", 5), "application/x-msgpack",
       "Invalid MessagePack data. The input ends inside an array or map at position 5."},
      {"a MessagePack record cut after a key", 7, "/pex-player-preferences/v1/preference",
       std::string("\x82\xa4" "type\xa1" "t\xa4" "data", 13), "application/x-msgpack",
       "Invalid MessagePack data. The input ends inside an array or map at position 13."},
  };
  for (const Row& row : rows) {
    host.Core().ClearRecords();
    RouteAnswer answer = Route(row.method, row.path, row.body, row.contentType);
    EXPECT_TRUE(answer.failed) << row.name;
    EXPECT_EQ(answer.error, row.error) << row.name;
    EXPECT_TRUE(host.Core().HttpCalls().empty()) << row.name;
  }
}

// Fetches on several threads at once each receive their own answer.
TEST_F(ServiceTest, ConcurrentFetches) {
  Start();
  MakeReady();
  server = [](const HttpCall& call) {
    std::string type = call.url.substr(call.url.rfind('/', call.url.size() - 2) + 1);
    type.pop_back();
    return HttpReply{0, 200, {}, "{\"type\":\"" + type + "\",\"data\":\"\"}"};
  };
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string type = "t" + std::to_string(t) + "-" + std::to_string(i);
        RouteRequest request;
        request.path = "/pex-player-preferences/v1/preference/" + type;
        RouteAnswer answer = CallRoute(*host.Record().exportedApi, request);
        if (answer.bodyJson != "{\"data\":\"\",\"type\":\"" + type + "\"}") ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Telemetry().size(), 200u);
}

// Routes answer through the exported table in the stated order; a request leaves the
// plug-in's bytes in use where they were.
TEST_F(ServiceTest, RoutesAndMemory) {
  Start();
  const ExportedApi* api = host.Record().exportedApi;
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(api->functionCount, 5u);
  const char* names[] = {"GetPexPlayerPreferencesV1PreferenceByType", "PutPexPlayerPreferencesV1Preference",
                         "PostPexPlayerPreferencesV1Hash", "GetPexPlayerPreferencesV1PlayerPreferencesReady",
                         "PostPexPlayerPreferencesV1PlayerPreferencesEndpointOverride"};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_STREQ(api->functions[i].name, names[i]);
  MakeReady();
  server = [](const HttpCall&) { return HttpReply{0, 200, {}, R"({"type":"abc","data":"y0jNyclXKM8vykkBAA=="})"}; };
  Route(2, "/pex-player-preferences/v1/preference/abc");  // warm-up
  Client::MemoryStatistics before = host.Statistics();
  Route(2, "/pex-player-preferences/v1/preference/abc");
  Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"hello"})");
  Route(6, "/pex-player-preferences/v1/hash", "\"x\"");
  Client::MemoryStatistics after = host.Statistics();
  EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed);
}

}  // namespace
}  // namespace Varn::Host
