// PlayerPreferencesServiceTest.cpp - the service through the plug-in file and a recording
// core: readiness, the server client with its telemetry, and the five routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "HostRoutes.h"
#include "RecordingHost.h"

namespace Varn::Host {
namespace {

constexpr const char* kSession = "/pex-login/v1/session";
constexpr const char* kPlatform = "/pex-platform-config/v1/namespaces/LoginDataPacket/platformId";
constexpr const char* kConfig = "/pex-platform-config/v1/namespaces/PlayerPreferences";
constexpr const char* kToken = "/kta-auth/v1/authorization/access-token";
constexpr const char* kReadyEvent = "OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready";

const std::map<std::string, std::string> kEventNames = {
    {kSession, "OnJsonApiEvent_pex-login_v1_session"},
    {kPlatform, "OnJsonApiEvent_pex-platform-config_v1_namespaces_LoginDataPacket_platformId"},
    {kConfig, "OnJsonApiEvent_pex-platform-config_v1_namespaces_PlayerPreferences"},
    {kToken, "OnJsonApiEvent_kta-auth_v1_authorization"},
};

constexpr const char* kGoodSession = R"({"state":"SUCCEEDED","summonerId":5,"accountId":42,"idToken":"id-tok"})";
constexpr const char* kGoodConfig = R"({"Enabled":true,"ServiceEndpoint":"https://prefs.test/"})";
constexpr const char* kGoodToken = R"({"token":"acc-tok"})";

/// Telemetry fields with the latency's whole milliseconds as "N": how long an exchange
/// takes depends on the machine.
std::string WholeLatency(const std::string& fields) {
  return std::regex_replace(fields, std::regex("\"latency\":\"[0-9]+\""), "\"latency\":\"N\"");
}

/// The base64 text of `size` bytes of `fill`, raw-deflated with zlib's defaults a
/// mebibyte at a time, as the server stores a document. By hand: the test sees the
/// plug-in only through its file.
std::string DeflatedBase64(size_t size, char fill) {
  const std::string piece(1u << 20, fill);
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string packed;
  std::string chunk(1u << 16, '\0');
  for (size_t done = 0;;) {
    size_t take = std::min(piece.size(), size - done);
    bool last = take == 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(take);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      if (deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return {};
      packed.append(chunk.data(), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
    done += take;
    if (last) break;
  }
  deflateEnd(&stream);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (size_t i = 0; i < packed.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(packed[i]) << 16;
    if (i + 1 < packed.size()) n |= static_cast<uint8_t>(packed[i + 1]) << 8;
    if (i + 2 < packed.size()) n |= static_cast<uint8_t>(packed[i + 2]);
    encoded += kAlphabet[n >> 18];
    encoded += kAlphabet[(n >> 12) & 63];
    encoded += i + 1 < packed.size() ? kAlphabet[(n >> 6) & 63] : '=';
    encoded += i + 2 < packed.size() ? kAlphabet[n & 63] : '=';
  }
  return encoded;
}

/// A resource event step: path, "Create"/"Update"/"Delete", data as JSON.
struct Step {
  const char* path;
  const char* type;
  std::string data;
};

/// The plug-in file loaded and initialised against a core with a resource store, a
/// telemetry endpoint and a scripted preference server.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load(VARN_PLUGIN_PATH)) << host.Error();
    host.Core().onCallApi = [this](const ApiCall& call) {
      ApiReply reply;
      std::lock_guard lock(mutex);
      if (call.method == HttpMethodCode(HttpMethod::Post) && call.path.rfind("/telemetry/v1/events/", 0) == 0) {
        telemetry.push_back(call.argumentJson);
        return reply;
      }
      auto found = resources.find(call.path);
      if (call.method == HttpMethodCode(HttpMethod::Get) && found != resources.end()) {
        reply.bodyJson = found->second;
      } else {
        reply.status = 404;
        reply.error = "no such resource";
      }
      return reply;
    };
    // The server is called outside the lock: concurrent fetches may wait on each other there.
    host.Core().onSendHttpRequest = [this](const HttpCall& call) {
      std::function<HttpReply(const HttpCall&)> current;
      {
        std::lock_guard lock(mutex);
        current = server;
      }
      return current ? current(call) : HttpReply{1, 0, {}, "no server"};
    };
  }
  void TearDown() override {
    if (host.HasPlugin()) host.Shutdown();
  }

  void Start() {
    host.Handshake(18, 0, 0);
    ASSERT_TRUE(host.Initialize());
  }
  void Publish(const Step& step) {
    std::string payload = std::string(R"({"uri":")") + step.path + R"(","eventType":")" + step.type + R"(","data":)" +
                          (step.data.empty() ? "null" : step.data) + "}";
    EXPECT_EQ(host.Core().Deliver(kEventNames.at(step.path), payload), 1) << step.path;
  }
  void PublishAll(const std::vector<Step>& steps) {
    for (const Step& step : steps) Publish(step);
  }
  void MakeReady() {
    PublishAll({{kSession, "Create", kGoodSession},
                {kPlatform, "Create", "\"P1\""},
                {kConfig, "Create", kGoodConfig},
                {kToken, "Create", kGoodToken}});
  }
  /// The values published for the ready resource, in order ("true", "false", "deleted").
  std::vector<std::string> ReadyPublications() const {
    std::vector<std::string> values;
    for (const SentEvent& e : host.Core().SentEvents()) {
      if (e.name != kReadyEvent) continue;
      if (e.payloadJson.find("\"Delete\"") != std::string::npos) values.push_back("deleted");
      else values.push_back(e.payloadJson.find("\"data\":true") != std::string::npos ? "true" : "false");
    }
    return values;
  }
  RouteAnswer Route(uint32_t method, const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::string contentType = "application/json") {
    RouteRequest request;
    request.method = method;
    request.path = path;
    if (body) {
      request.body = body;
      request.contentType = contentType;
    }
    const ExportedApi* api = host.Record().exportedApi;
    EXPECT_NE(api, nullptr);
    return api ? CallRoute(*api, request) : RouteAnswer{};
  }
  bool Ready() { return Route(2, "/pex-player-preferences/v1/player-preferences-ready").bodyJson == "true"; }
  /// Headers of the next fetch, as the server receives them (without the user agent).
  std::map<std::string, std::string> FetchHeaders() {
    HttpCall seen;
    server = [&](const HttpCall& call) {
      seen = call;
      return HttpReply{0, 404, {}, "{}"};
    };
    Route(2, "/pex-player-preferences/v1/preference/abc");
    std::map<std::string, std::string> headers(seen.headers.begin(), seen.headers.end());
    headers.erase("user-agent");
    return headers;
  }
  /// A fetch answered as the core reads the record, without writing the answer out as
  /// JSON (a large document's JSON would dwarf what the plug-in holds): whether its
  /// "data" is `size` bytes of `fill`.
  struct Fetched {
    bool failed = false;
    std::string error;
    uint32_t status = 0;
    bool document = false;
  };
  Fetched FetchRecord(const std::string& type, size_t size, char fill) {
    const ExportedApi* api = host.Record().exportedApi;
    std::string path = "/pex-player-preferences/v1/preference/" + type;
    const ExportedFunction* function = api ? FindExportedFunction(*api, 2, path) : nullptr;
    if (!function) return {true, "no route", 0, false};
    CoreRequest request{};
    request.method = 2;
    request.path = path.c_str();
    request.routeContext = function->routeContext;
    CoreResponse response{};
    function->routeCallback(&response, &request);
    Fetched fetched{response.failed != 0, response.error ? response.error : "", response.status, false};
    const HostValue& body = response.body;
    for (uint32_t i = 0; body.kind == kHostStructure && i < body.structure.count; ++i) {
      const HostMember& member = body.structure.items[i];
      if (std::string_view(member.name) != "data" || member.value.kind != kHostString) continue;
      std::string_view text(member.value.text.data, member.value.text.length);
      fetched.document = text.size() == size && std::all_of(text.begin(), text.end(), [&](char c) { return c == fill; });
    }
    if (response.release) response.release(&response);
    return fetched;
  }
  std::vector<std::string> Telemetry() {
    std::lock_guard lock(mutex);
    return telemetry;
  }

  RecordingHost host;
  std::mutex mutex;
  std::map<std::string, std::string> resources;
  std::vector<std::string> telemetry;
  std::function<HttpReply(const HttpCall&)> server;
};

// --- Readiness --------------------------------------------------------------------------

// Event sequences and what they leave: readiness, the published values and the headers.
TEST_F(ServiceTest, ReadinessScenarios) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool ready;
    std::vector<std::string> published;
    std::map<std::string, std::string> headers;  // checked when the service is enabled
  };
  const std::string session2 = R"({"state":"SUCCEEDED","summonerId":5,"accountId":42,"idToken":"id-2"})";
  const std::string noSummoner = R"({"state":"SUCCEEDED","summonerId":0,"accountId":42,"idToken":"id-0"})";
  const std::map<std::string, std::string> bearer = {{"AUTHORIZATION", "Bearer acc-tok"},
                                                     {"Content-Type", "application/json"}};
  const Row rows[] = {
      {"all four", {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
                    {kToken, "Create", kGoodToken}}, true, {"true"}, bearer},
      {"true once per transition",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kToken, "Create", kGoodToken}, {kToken, "Update", kGoodToken}, {kPlatform, "Update", "\"P1\""}},
       true, {"true"}, bearer},
      {"http endpoint", {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""},
                         {kConfig, "Create", R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"http://p.test"})"},
                         {kToken, "Create", kGoodToken}},
       true, {"true"}, {{"Content-Type", "application/json"}}},
      {"id token without an access token",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-tok"}, {"Content-Type", "application/json"}}},
      {"no Enabled member: every evaluation publishes false",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""},
        {kConfig, "Create", R"({"ServiceEndpoint":"https://p.test"})"}, {kToken, "Create", kGoodToken},
        {kToken, "Update", kGoodToken}},
       false, {"false", "false", "false"}, {}},
      {"Enabled as the text 1", {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""},
                                 {kConfig, "Create", R"({"Enabled":"1","ServiceEndpoint":"https://p.test"})"}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-tok"}, {"Content-Type", "application/json"}}},
      {"Enabled as the text yes", {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""},
                                   {kConfig, "Create", R"({"Enabled":"yes","ServiceEndpoint":"https://p.test"})"}},
       false, {"false"}, {}},
      // Mended: a complete session's new id token is taken at once (it used to be ignored).
      {"incomplete, then complete, then another id token is taken",
       {{kSession, "Create", noSummoner}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kSession, "Update", kGoodSession}, {kSession, "Update", session2}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-2"}, {"Content-Type", "application/json"}}},
      {"an access token holding CR LF counts as absent",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kToken, "Create", R"({"token":"tok\r\nX-Injected: yes"})"}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-tok"}, {"Content-Type", "application/json"}}},
      {"an id token holding a line feed counts as absent",
       {{kSession, "Create", R"({"state":"SUCCEEDED","summonerId":5,"accountId":42,"idToken":"id\nX-Injected: 1"})"},
        {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer "}, {"Content-Type", "application/json"}}},
      {"session delete: not ready, nothing published",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kSession, "Delete", ""}},
       false, {"true"}, {}},
      {"access token delete keeps Bearer until the next evaluation",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kToken, "Create", kGoodToken}, {kToken, "Delete", ""}},
       true, {"true"}, bearer},
      {"then JwtBearer after it",
       {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kToken, "Create", kGoodToken}, {kToken, "Delete", ""}, {kPlatform, "Update", "\"P1\""}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-tok"}, {"Content-Type", "application/json"}}},
      {"a number as the platform id", {{kSession, "Create", kGoodSession}, {kPlatform, "Create", "77"},
                                        {kConfig, "Create", kGoodConfig}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-tok"}, {"Content-Type", "application/json"}}},
      {"a session that does not convert is dropped",
       {{kSession, "Create", R"({"state":"NOPE","accountId":1})"}, {kPlatform, "Create", "\"P1\""},
        {kConfig, "Create", kGoodConfig}},
       false, {}, {}},
  };
  for (const Row& row : rows) {
    host.Core().ClearRecords();
    Start();
    PublishAll(row.steps);
    EXPECT_EQ(Ready(), row.ready) << row.name;
    EXPECT_EQ(ReadyPublications(), row.published) << row.name;
    if (!row.headers.empty()) {
      EXPECT_EQ(FetchHeaders(), row.headers) << row.name;
    }
    host.Shutdown();
  }
}

// The current state of each followed resource is read at start, and can make the
// service ready before any event arrives; shutdown withdraws the ready resource first.
TEST_F(ServiceTest, InitialStateAndShutdown) {
  resources = {{kSession, kGoodSession}, {kPlatform, "\"P1\""}, {kConfig, kGoodConfig}, {kToken, kGoodToken}};
  Start();
  EXPECT_TRUE(Ready());
  EXPECT_EQ(ReadyPublications(), std::vector<std::string>{"true"});
  std::vector<std::string> gets;
  for (const ApiCall& call : host.Core().ApiCalls())
    if (call.method == HttpMethodCode(HttpMethod::Get)) gets.push_back(call.path);
  EXPECT_EQ(gets, (std::vector<std::string>{kSession, kPlatform, kConfig, kToken}));
  host.Core().ClearRecords();
  host.Shutdown();
  std::vector<std::string> trace = host.Core().Trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], std::string("SendEvent ") + kReadyEvent);
  EXPECT_EQ(trace[1], "SendEvent OnJsonApiEvent");
  EXPECT_EQ(trace[2].rfind("Unsubscribe ", 0), 0u);
  EXPECT_EQ(trace.size(), 2u + 4u + 3u) << "four resources and three service-proxy events";
}

// Configuration rules, seen in the URLs the server receives.
TEST_F(ServiceTest, ConfigurationShapesTheUrls) {
  struct Row {
    const char* name;
    std::string config;
    std::string url;  // of a fetch of type abc
  };
  const Row rows[] = {
      {"one trailing slash dropped, v1 by default", kGoodConfig, "https://prefs.test/playerPref/v1/getPreference/42/P1/abc/"},
      {"two slashes keep one", R"({"Enabled":true,"ServiceEndpoint":"https://p.test//","Version":""})",
       "https://p.test//playerPref/v1/getPreference/42/P1/abc/"},
      {"a version of its own", R"({"Enabled":true,"ServiceEndpoint":"https://p.test","Version":"v3"})",
       "https://p.test/playerPref/v3/getPreference/42/P1/abc/"},
  };
  for (const Row& row : rows) {
    host.Core().ClearRecords();
    Start();
    PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", row.config}});
    server = [](const HttpCall&) { return HttpReply{0, 404, {}, "{}"}; };
    Route(2, "/pex-player-preferences/v1/preference/abc");
    ASSERT_FALSE(host.Core().HttpCalls().empty()) << row.name;
    EXPECT_EQ(host.Core().HttpCalls().back().url, row.url) << row.name;
    host.Shutdown();
  }
}

// --- Server client ----------------------------------------------------------------------

// A fetch and a save as the server receives them.
TEST_F(ServiceTest, FetchAndSaveRequests) {
  Start();
  MakeReady();
  std::vector<HttpCall> calls;
  server = [&](const HttpCall& call) {
    calls.push_back(call);
    return HttpReply{0, 200, {}, R"({"type":"abc","data":""})"};
  };
  Route(2, "/pex-player-preferences/v1/preference/abc");
  Route(2, "/pex-player-preferences/v1/preference/abc?hash=h1");
  Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","version":"7","data":"hello","hash":"x"})");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, 2u);
  EXPECT_EQ(calls[0].url, "https://prefs.test/playerPref/v1/getPreference/42/P1/abc/");
  EXPECT_TRUE(calls[0].body.empty());
  EXPECT_EQ(calls[1].url, "https://prefs.test/playerPref/v1/getPreference/42/P1/abc/?hash=h1");
  EXPECT_EQ(calls[2].method, 7u);
  EXPECT_EQ(calls[2].url, "https://prefs.test/playerPref/v1/savePreference/42/P1");
  for (const HttpCall& call : calls) {
    EXPECT_EQ(call.timeoutSeconds, 5u);
    EXPECT_EQ(call.verifiesCertificate, 1u);
    ASSERT_EQ(call.headers.size(), 3u);
    EXPECT_EQ(call.headers[0].first, "user-agent");
    EXPECT_EQ(call.headers[0].second, "VarnClient/18.0.0 (pex-player-preferences)");
  }
  // The server form: indented with CR LF, keys in order, hash of the plain text, data
  // raw-deflated and base64-encoded.
  EXPECT_EQ(calls[2].body,
            "{\r\n    \"data\": \"y0jNyckHAA==\",\r\n    \"hash\": "
            "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\r\n    \"type\": \"abc\",\r\n"
            "    \"version\": \"7\"\r\n}");
}

// Values that reach the server's URL are encoded so that they address only their own segment.
TEST_F(ServiceTest, InsertedValuesAreEncoded) {
  Start();
  PublishAll({{kSession, "Create", kGoodSession},
              {kPlatform, "Create", R"("P/1?x#y")"},
              {kConfig, "Create", kGoodConfig}});
  std::vector<std::string> urls;
  server = [&](const HttpCall& call) {
    urls.push_back(call.url);
    return HttpReply{0, 404, {}, "{}"};
  };
  Route(2, "/pex-player-preferences/v1/preference/game%20cfg?hash=a%26b%3Dc");
  Route(2, "/pex-player-preferences/v1/preference/..%2Fx");
  Route(2, "/pex-player-preferences/v1/preference/a%3Fb%25%23%C3%A9");
  Route(7, "/pex-player-preferences/v1/preference", R"({"type":"t","data":"d"})");
  const std::string base = "https://prefs.test/playerPref/v1/getPreference/42/P%2F1%3Fx%23y/";
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], base + "game%20cfg/?hash=a%26b%3Dc");
  EXPECT_EQ(urls[1], base + "..%2Fx/");
  EXPECT_EQ(urls[2], base + "a%3Fb%25%23%C3%A9/");
  EXPECT_EQ(urls[3], "https://prefs.test/playerPref/v1/savePreference/42/P%2F1%3Fx%23y");
}

// A type or platform id that is a whole dot-segment ("." or "..") would be dropped or
// climb a level when the URL is normalised: its dots go out encoded, and only then.
TEST_F(ServiceTest, DotSegmentsAreEncoded) {
  struct Row {
    const char* platform;  // JSON
    uint32_t method;
    const char* path;
    std::string url;
  };
  const std::string fetch = "https://prefs.test/playerPref/v1/getPreference/42/";
  const Row rows[] = {
      {R"("P1")", 2, "/pex-player-preferences/v1/preference/..", fetch + "P1/%2E%2E/"},
      {R"("P1")", 2, "/pex-player-preferences/v1/preference/%2E", fetch + "P1/%2E/"},
      {R"("P1")", 2, "/pex-player-preferences/v1/preference/...", fetch + "P1/.../"},
      {R"("P1")", 2, "/pex-player-preferences/v1/preference/a..b", fetch + "P1/a..b/"},
      {R"("..")", 2, "/pex-player-preferences/v1/preference/t", fetch + "%2E%2E/t/"},
      {R"(".")", 7, "/pex-player-preferences/v1/preference",
       "https://prefs.test/playerPref/v1/savePreference/42/%2E"},
      {R"(".x")", 7, "/pex-player-preferences/v1/preference", "https://prefs.test/playerPref/v1/savePreference/42/.x"},
  };
  for (const Row& row : rows) {
    Start();
    PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", row.platform}, {kConfig, "Create", kGoodConfig}});
    std::string url;
    server = [&](const HttpCall& call) {
      url = call.url;
      return HttpReply{0, 404, {}, "{}"};
    };
    if (row.method == 7)
      Route(7, row.path, R"({"type":"t","data":"d"})");
    else
      Route(2, row.path);
    EXPECT_EQ(url, row.url) << row.platform << " " << row.path;
    host.Shutdown();
  }
}

// Every way an exchange ends: the answer, its status and the telemetry it reports.
TEST_F(ServiceTest, ClassificationAndTelemetry) {
  struct Row {
    const char* name;
    HttpReply reply;
    bool save;
    uint32_t status;
    std::string message;  // "" for a success
    std::string telemetryStatus;
    std::string details;  // "" when absent
  };
  const std::string url = "https://prefs.test/playerPref/v1/getPreference/42/P1/abc/";
  const Row rows[] = {
      {"200 with a body", {0, 200, {}, R"({"data":""})"}, false, 0, "", "SUCCESS", "200"},
      {"save 201", {0, 201, {}, R"({"ok":1})"}, true, 0, "", "SUCCESS", "201"},
      {"304", {0, 304, {}, ""}, false, 304, "There is no update", "SUCCESS", "304"},
      {"404", {0, 404, {}, "{}"}, false, 404, "The user has no saved data", "SUCCESS", "404"},
      {"500 with JSON", {0, 500, {}, R"({"e":1})"}, false, 500,
       "Received an error status from Player Prefs server for this url: " + url + " STATUS: '500'", "FAILURE", "500"},
      {"500 without a body", {0, 500, {}, ""}, false, 500,
       "Error deserializing server response: 'Error converting response for GET " + url + ": body was empty'",
       "FAILURE", "500"},
      {"200 without a body", {0, 200, {}, ""}, false, 500,
       "Error deserializing server response: 'Error converting response for GET " + url + ": body was empty'",
       "FAILURE", "200"},
      {"200 not JSON", {0, 200, {}, "<html>"}, false, 500,
       "Error deserializing server response: 'Error deserializing json response for GET " + url +
           ": Error: Invalid value. at offset 0.'",
       "FAILURE", "200"},
      {"no answer", {2, 0, {}, "timed out"}, false, 500, "Failed; url: " + url + " - 'timed out'", "FAILURE", ""},
  };
  Start();
  MakeReady();
  for (const Row& row : rows) {
    server = [&](const HttpCall&) { return row.reply; };
    size_t before = Telemetry().size();
    RouteAnswer answer = row.save ? Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})")
                                  : Route(2, "/pex-player-preferences/v1/preference/abc");
    EXPECT_EQ(answer.failed, !row.message.empty()) << row.name;
    EXPECT_EQ(answer.error, row.message) << row.name;
    EXPECT_EQ(answer.status, row.status) << row.name;
    std::vector<std::string> posted = Telemetry();
    ASSERT_EQ(posted.size(), before + 1) << row.name;
    std::string fields = WholeLatency(posted.back());
    std::string expected = "{";
    if (!row.details.empty()) expected += "\"details\":\"" + row.details + "\",";
    expected += "\"latency\":\"N\",\"retries\":\"1\",\"status\":\"" + row.telemetryStatus +
                "\",\"tokenLen\":\"6\",\"type\":\"" + (row.save ? "SAVE_" : "RECEIVE_") + row.telemetryStatus + "\"}";
    EXPECT_EQ(fields, expected) << row.name;
  }
}

// A refused http URL posts telemetry with an empty status; a disabled service contacts
// nobody and answers empty.
TEST_F(ServiceTest, RefusedAndDisabled) {
  Start();
  PublishAll({{kSession, "Create", kGoodSession},
              {kPlatform, "Create", "\"P1\""},
              {kConfig, "Create", R"({"Enabled":true,"ServiceEndpoint":"http://plain.test"})"}});
  RouteAnswer refused = Route(2, "/pex-player-preferences/v1/preference/abc");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.error, "Player Prefs is configured with EnforceHttps=true, but endpoint URL does not start with https");
  ASSERT_EQ(Telemetry().size(), 1u);
  EXPECT_EQ(WholeLatency(Telemetry()[0]), R"({"latency":"N","retries":"1","status":"","tokenLen":"6","type":"RECEIVE_"})");
  EXPECT_TRUE(host.Core().HttpCalls().empty());

  Publish({kConfig, "Update", R"({"Enabled":false,"ServiceEndpoint":"https://p.test"})"});
  RouteAnswer fetched = Route(2, "/pex-player-preferences/v1/preference/abc");
  EXPECT_FALSE(fetched.failed);
  EXPECT_EQ(fetched.status, 0u);
  EXPECT_EQ(fetched.bodyJson, R"({"data":null})");
  RouteAnswer saved = Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})");
  EXPECT_FALSE(saved.failed);
  EXPECT_FALSE(saved.hasBody);
  EXPECT_TRUE(host.Core().HttpCalls().empty());
  EXPECT_EQ(Telemetry().size(), 1u);
}

// A configuration that enables the service with an endpoint or version the check refuses
// leaves it not ready and contacting nobody, and fetch and save answer the refusal: the
// https rule's own message where it applies, else one naming the endpoint and why.
// Mended: both answered 200 as a disabled service does, and the save was lost.
TEST_F(ServiceTest, RefusedConfigurationAnswersAnError) {
  const std::string https =
      "Player Prefs is configured with EnforceHttps=true, but endpoint URL does not start with https";
  auto refused = [](const std::string& endpoint, const std::string& why) {
    return "Player Prefs is configured with a ServiceEndpoint that is refused: '" + endpoint + "': " + why;
  };
  struct Row {
    const char* config;
    std::string error;          // "" when the service answers as disabled
    std::string telemetryStatus;  // of the post for a refusal
  };
  const Row rows[] = {
      {R"({"Enabled":true,"ServiceEndpoint":"HTTPS://prefs.example","EnforceHttps":true})", https, ""},
      {R"({"Enabled":true,"ServiceEndpoint":"HTTPS://prefs.example","EnforceHttps":false})",
       refused("HTTPS://prefs.example", "it does not start with http:// or https://"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":"ftp://prefs.example"})", https, ""},
      {R"({"Enabled":true,"ServiceEndpoint":"ftp://prefs.example","EnforceHttps":false})",
       refused("ftp://prefs.example", "it does not start with http:// or https://"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":"https://prefs.example?x=1"})",
       refused("https://prefs.example?x=1", "it holds a '?'"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":"https://prefs.example/#top"})",
       refused("https://prefs.example/#top", "it holds a '#'"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":"https://user:secret@prefs.example/"})",
       refused("https://***@prefs.example", "it holds a user part"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":"https://prefs.example:99999"})",
       refused("https://prefs.example:99999", "its port is not a number from 0 to 65535"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":""})", https, ""},
      {R"({"Enabled":true,"ServiceEndpoint":"","EnforceHttps":false})", refused("", "it is empty"), "FAILURE"},
      {R"({"Enabled":true,"ServiceEndpoint":"https://prefs.example","Version":".."})",
       "Player Prefs is configured with a Version that is refused: '..': must be one path segment: no '/', '?', "
       "'#', '%', control character or dot segment",
       "FAILURE"},
      {R"({"Enabled":false,"ServiceEndpoint":"HTTPS://prefs.example"})", "", ""},
      {R"({"Enabled":false,"ServiceEndpoint":"https://prefs.example?x=1"})", "", ""},
  };
  for (const Row& row : rows) {
    host.Core().ClearRecords();
    {
      std::lock_guard lock(mutex);
      telemetry.clear();
    }
    Start();
    PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", row.config}});
    EXPECT_FALSE(Ready()) << row.config;
    EXPECT_EQ(ReadyPublications(), std::vector<std::string>{"false"}) << row.config;
    RouteAnswer fetched = Route(2, "/pex-player-preferences/v1/preference/abc");
    RouteAnswer saved = Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})");
    EXPECT_TRUE(host.Core().HttpCalls().empty()) << row.config;
    std::vector<std::string> posted = Telemetry();
    if (row.error.empty()) {
      EXPECT_FALSE(fetched.failed) << row.config;
      EXPECT_EQ(fetched.bodyJson, R"({"data":null})") << row.config;
      EXPECT_FALSE(saved.failed) << row.config;
      EXPECT_FALSE(saved.hasBody) << row.config;
      EXPECT_TRUE(posted.empty()) << row.config;
    } else {
      for (const RouteAnswer* answer : {&fetched, &saved}) {
        EXPECT_TRUE(answer->failed) << row.config;
        EXPECT_EQ(answer->status, 500u) << row.config;
        EXPECT_EQ(answer->error, row.error) << row.config;
        EXPECT_EQ(answer->error.find("secret"), std::string::npos) << row.config;
      }
      ASSERT_EQ(posted.size(), 2u) << row.config;
      const std::string& status = row.telemetryStatus;
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(WholeLatency(posted[i]), R"({"latency":"N","retries":"1","status":")" + status +
                                               R"(","tokenLen":"6","type":")" + (i ? "SAVE_" : "RECEIVE_") + status +
                                               "\"}")
            << row.config;
    }
    host.Shutdown();
  }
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

// --- Routes -----------------------------------------------------------------------------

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

// A fetch of a document at the size limit holds it about twice at its peak: the
// inflated text, then the answer's copy for the core. Mended: three copies, about
// 100 MB in the 32-bit client's process for one request.
TEST_F(ServiceTest, LargeDocumentFetchPeak) {
  constexpr size_t kDocument = 32u << 20;
  const std::string body = R"({"data":")" + DeflatedBase64(kDocument, 'a') + R"("})";
  Start();
  MakeReady();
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

// The endpoint override: permanent, "v1" by default, readiness re-evaluated.
TEST_F(ServiceTest, EndpointOverride) {
  Start();
  MakeReady();
  ASSERT_TRUE(Ready());
  RouteAnswer overridden = Route(6, "/pex-player-preferences/v1/player-preferences-endpoint-override",
                                 R"({"Enabled":true,"ServiceEndpoint":"https://other.test/"})");
  EXPECT_FALSE(overridden.failed) << overridden.error;
  EXPECT_FALSE(overridden.hasBody);
  EXPECT_FALSE(Ready()) << "an override is not a configuration";
  EXPECT_EQ(ReadyPublications(), std::vector<std::string>{"true"}) << "no false is published";
  Publish({kConfig, "Create", kGoodConfig});
  std::vector<std::string> urls;
  server = [&](const HttpCall& call) {
    urls.push_back(call.url);
    return HttpReply{0, 404, {}, "{}"};
  };
  Route(2, "/pex-player-preferences/v1/preference/abc");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "https://other.test//playerPref/v1/getPreference/42/P1/abc/");
  Route(6, "/pex-player-preferences/v1/player-preferences-endpoint-override", R"({"ServiceEndpoint":"https://x.test"})");
  Route(2, "/pex-player-preferences/v1/preference/abc");
  EXPECT_EQ(urls.size(), 1u) << "an override without Enabled disables the service";
}

// The bearer token travels only to https:// URLs, whatever the stored headers hold.
// Mended: after an override to an http endpoint the header built for the https one was
// still sent, in clear text.
TEST_F(ServiceTest, BearerTokenOnlyOverTls) {
  struct Row {
    const char* name;
    const char* config;    // the configuration resource
    const char* override;  // an override body, or null
    bool authorization;
  };
  const Row rows[] = {
      {"https configuration", kGoodConfig, nullptr, true},
      {"override to http after https", kGoodConfig,
       R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"http://plain.test"})", false},
      {"override to https after https", kGoodConfig, R"({"Enabled":true,"ServiceEndpoint":"https://other.test"})",
       true},
  };
  for (const Row& row : rows) {
    Start();
    PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", row.config},
                {kToken, "Create", kGoodToken}});
    if (row.override) {
      RouteAnswer answer = Route(6, "/pex-player-preferences/v1/player-preferences-endpoint-override", row.override);
      EXPECT_FALSE(answer.failed) << row.name << ": " << answer.error;
    }
    std::map<std::string, std::string> headers = FetchHeaders();
    EXPECT_EQ(headers.count("AUTHORIZATION"), row.authorization ? 1u : 0u) << row.name;
    EXPECT_EQ(headers["Content-Type"], "application/json") << row.name;
    host.Shutdown();
  }
}

// The override takes only http and https endpoints and a Version that stays one path
// segment; a refused override (400) changes nothing. Mended: file://, gopher:// and
// ftp:// endpoints reached a listener, and a Version with "/" and "?" fetched another
// account's document.
TEST_F(ServiceTest, OverrideRefusals) {
  const std::string badScheme = "The endpoint override's ServiceEndpoint must start with http:// or https://";
  const std::string badEndpoint =
      "The endpoint override's ServiceEndpoint must be a host with an optional port and path: no '@' or other "
      "character outside a host name before the path, no '?', '#', backslash or control character";
  const std::string badVersion =
      "The endpoint override's Version must be one path segment: no '/', '?', '#', '%', control character or dot "
      "segment";
  struct Row {
    std::string body;
    std::string error;  // "" when accepted
  };
  const Row rows[] = {
      {R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"file:///etc"})", badScheme},
      {R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"gopher://127.0.0.1:70"})", badScheme},
      {R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"ftp://127.0.0.1"})", badScheme},
      {R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"HTTP://upper.test"})", badScheme},
      {R"({"Enabled":true,"ServiceEndpoint":""})", badScheme},
      {R"({"Enabled":true,"ServiceEndpoint":"prefs.test"})", badScheme},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"v1/getPreference/3003/DEV1/victim/?"})",
       badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"v1?x"})", badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"v1#x"})", badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"v1%2F"})", badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"v1\r\nX: y"})", badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"\u007f"})", badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":".."})", badVersion},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"."})", badVersion},
      // Mended: an endpoint with a query or fragment moved the account out of the path,
      // so a save of account 42 landed under 9999/OTHER with 42's token.
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test/playerPref/v1/savePreference/9999/OTHER?"})",
       badEndpoint},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test/playerPref/v1/getPreference/9999/OTHER/game/#"})",
       badEndpoint},
      {R"({"Enabled":true,"ServiceEndpoint":"https://user:pw@o.test"})", badEndpoint},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test\\@evil.test"})", badEndpoint},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test:99999"})", badEndpoint},
      {R"({"Enabled":true,"ServiceEndpoint":"https:///path"})", badEndpoint},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test/a\nb"})", badEndpoint},
      {R"({"Enabled":false})", ""},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test","Version":"v2.1"})", ""},
      {R"({"Enabled":true,"ServiceEndpoint":"https://o.test:8443/base path"})", ""},
      {R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"http://o.test"})", ""},
  };
  for (const Row& row : rows) {
    Start();
    MakeReady();
    std::vector<std::string> urls;
    server = [&](const HttpCall& call) {
      urls.push_back(call.url);
      return HttpReply{0, 404, {}, "{}"};
    };
    RouteAnswer answer = Route(6, "/pex-player-preferences/v1/player-preferences-endpoint-override", row.body);
    EXPECT_EQ(answer.error, row.error) << row.body;
    EXPECT_EQ(answer.status, row.error.empty() ? 0u : 400u) << row.body;
    if (!row.error.empty()) {
      EXPECT_TRUE(Ready()) << row.body << ": a refused override changes nothing";
      Route(2, "/pex-player-preferences/v1/preference/abc");
      ASSERT_EQ(urls.size(), 1u) << row.body;
      EXPECT_EQ(urls[0], "https://prefs.test/playerPref/v1/getPreference/42/P1/abc/") << row.body;
    }
    host.Shutdown();
  }
}

// The configuration's Version gets the same check: a bad one leaves the service
// disabled (not ready, false published, nobody contacted); a good one goes into the
// URL encoded like the other values.
TEST_F(ServiceTest, ConfiguredVersion) {
  struct Row {
    const char* config;
    bool ready;
    std::string url;  // of a fetch of type abc; "" when nothing is sent
  };
  const Row rows[] = {
      {R"({"Enabled":true,"ServiceEndpoint":"https://p.test","Version":"v1/getPreference/3003/DEV1/victim/?"})", false,
       ""},
      {R"({"Enabled":true,"ServiceEndpoint":"https://p.test","Version":".."})", false, ""},
      {R"({"Enabled":true,"ServiceEndpoint":"https://p.test","Version":"v%41"})", false, ""},
      {R"({"Enabled":true,"ServiceEndpoint":"https://p.test","Version":"v 2"})", true,
       "https://p.test/playerPref/v%202/getPreference/42/P1/abc/"},
  };
  for (const Row& row : rows) {
    host.Core().ClearRecords();
    Start();
    PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", row.config}});
    EXPECT_EQ(Ready(), row.ready) << row.config;
    EXPECT_EQ(ReadyPublications(), std::vector<std::string>{row.ready ? "true" : "false"}) << row.config;
    std::vector<std::string> urls;
    server = [&](const HttpCall& call) {
      urls.push_back(call.url);
      return HttpReply{0, 404, {}, "{}"};
    };
    Route(2, "/pex-player-preferences/v1/preference/abc");
    EXPECT_EQ(urls, row.url.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.url}) << row.config;
    host.Shutdown();
  }
}

// The configuration's ServiceEndpoint gets the override's check: one that is not an
// http or https URL of a host with an optional port and path leaves the service
// disabled (not ready, false published, nobody contacted). Mended: file://, ftp:// and
// gopher:// endpoints made the service ready and reached the core, and a query or
// fragment in the endpoint moved the account out of the path.
TEST_F(ServiceTest, ConfiguredEndpoint) {
  struct Row {
    const char* endpoint;
    std::string url;  // of a fetch of type abc; "" when the service stays disabled
  };
  const Row rows[] = {
      {"file:///etc/passwd?x=", ""},
      {"ftp://127.0.0.1", ""},
      {"gopher://127.0.0.1:70", ""},
      {"httpsx.test", ""},
      {"HTTPS://p.test", ""},
      {"https://p.test/playerPref/v1/savePreference/9999/OTHER?", ""},
      {"https://p.test/playerPref/v1/getPreference/9999/OTHER/game/#", ""},
      {"https://9999@p.test", ""},
      {"https://p.test\\\\evil.test", ""},
      {"https://p.test:0x50", ""},
      {"https://p.test", "https://p.test/playerPref/v1/getPreference/42/P1/abc/"},
      {"https://p.test/", "https://p.test/playerPref/v1/getPreference/42/P1/abc/"},
      {"https://[::1]:8443/base path", "https://[::1]:8443/base path/playerPref/v1/getPreference/42/P1/abc/"},
  };
  for (const Row& row : rows) {
    host.Core().ClearRecords();
    Start();
    std::string config = std::string(R"({"Enabled":true,"ServiceEndpoint":")") + row.endpoint + "\"}";
    PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", config}});
    bool ready = !row.url.empty();
    EXPECT_EQ(Ready(), ready) << row.endpoint;
    EXPECT_EQ(ReadyPublications(), std::vector<std::string>{ready ? "true" : "false"}) << row.endpoint;
    std::vector<std::string> urls;
    server = [&](const HttpCall& call) {
      urls.push_back(call.url);
      return HttpReply{0, 404, {}, "{}"};
    };
    Route(2, "/pex-player-preferences/v1/preference/abc");
    Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})");
    if (ready) {
      ASSERT_EQ(urls.size(), 2u) << row.endpoint;
      EXPECT_EQ(urls[0], row.url) << row.endpoint;
    } else {
      EXPECT_TRUE(urls.empty()) << row.endpoint;
    }
    host.Shutdown();
  }
}

// Fetch and save go to the account signed in now, and to nobody without one (401).
// Mended: a complete session that switched account kept saving to the old one, and after
// a logout requests went out for account 0 with the old token.
TEST_F(ServiceTest, SignedInAccount) {
  const std::string other = R"({"state":"SUCCEEDED","summonerId":6,"accountId":43,"idToken":"id-43"})";
  struct Row {
    const char* name;
    std::vector<Step> steps;  // after MakeReady
    std::string saveUrl;      // "" when refused with 401
  };
  const std::string save = "https://prefs.test/playerPref/v1/savePreference/";
  const Row rows[] = {
      {"signed in", {}, save + "42/P1"},
      {"another account while complete", {{kSession, "Update", other}}, save + "43/P1"},
      {"logged out", {{kSession, "Delete", ""}}, ""},
      {"logged out, service disabled", {{kSession, "Delete", ""},
                                        {kConfig, "Update", R"({"Enabled":false,"ServiceEndpoint":"https://p.test"})"}},
       ""},
      {"logged out, then signed in again", {{kSession, "Delete", ""}, {kSession, "Create", other}}, save + "43/P1"},
  };
  for (const Row& row : rows) {
    Start();
    MakeReady();
    PublishAll(row.steps);
    host.Core().ClearRecords();
    server = [](const HttpCall&) { return HttpReply{0, 404, {}, "{}"}; };
    RouteAnswer saved = Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})");
    RouteAnswer fetched = Route(2, "/pex-player-preferences/v1/preference/abc");
    std::vector<HttpCall> calls = host.Core().HttpCalls();
    if (row.saveUrl.empty()) {
      for (const RouteAnswer& answer : {saved, fetched}) {
        EXPECT_EQ(answer.status, 401u) << row.name;
        EXPECT_EQ(answer.error, "No signed-in account") << row.name;
      }
      EXPECT_TRUE(calls.empty()) << row.name;
    } else {
      ASSERT_EQ(calls.size(), 2u) << row.name;
      EXPECT_EQ(calls[0].url, row.saveUrl) << row.name;
    }
    host.Shutdown();
  }
}

// A URL or header that would break the request's lines is not sent: an endpoint holding
// a line break is refused with the configuration (and the frame would refuse such a URL
// before the core sees it: CoreRequestsTest).
TEST_F(ServiceTest, LineBreaksNeverReachTheCore) {
  Start();
  PublishAll({{kSession, "Create", kGoodSession}, {kPlatform, "Create", "\"P1\""},
              {kConfig, "Create", R"({"Enabled":true,"ServiceEndpoint":"https://p.test/\r\nX-Injected: yes"})"}});
  EXPECT_FALSE(Ready());
  Route(2, "/pex-player-preferences/v1/preference/abc");
  EXPECT_TRUE(host.Core().HttpCalls().empty());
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
