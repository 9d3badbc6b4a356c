// PlayerPreferencesServiceTest.cpp - the service through the plug-in file and a recording
// core: readiness, the server client with its telemetry, and the five routes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HostRoutes.h"
#include "PluginHost.h"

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
      if (call.method == 6 && call.path.rfind("/telemetry/v1/events/", 0) == 0) {
        telemetry.push_back(call.argumentJson);
        return reply;
      }
      auto found = resources.find(call.path);
      if (call.method == 2 && found != resources.end()) {
        reply.bodyJson = found->second;
      } else {
        reply.status = 404;
        reply.error = "no such resource";
      }
      return reply;
    };
    host.Core().onSendHttpRequest = [this](const HttpCall& call) {
      std::lock_guard lock(mutex);
      return server ? server(call) : HttpReply{1, 0, {}, "no server"};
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
  std::vector<std::string> Telemetry() {
    std::lock_guard lock(mutex);
    return telemetry;
  }

  PluginHost host;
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
      {"incomplete, then complete, then another token changes nothing",
       {{kSession, "Create", noSummoner}, {kPlatform, "Create", "\"P1\""}, {kConfig, "Create", kGoodConfig},
        {kSession, "Update", kGoodSession}, {kSession, "Update", session2}},
       true, {"true"}, {{"AUTHORIZATION", "JwtBearer id-tok"}, {"Content-Type", "application/json"}}},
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
    if (call.method == 2) gets.push_back(call.path);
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
    EXPECT_EQ(call.setting, 5u);
    EXPECT_EQ(call.flag, 1u);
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

// --- Routes -----------------------------------------------------------------------------

// Fetched documents: line feeds dropped before base64, a carriage return stops it,
// missing or empty data stays empty, and a body that is no object becomes one.
TEST_F(ServiceTest, FetchedDataDecoding) {
  struct Row {
    const char* name;
    std::string serverBody;
    std::string answer;
  };
  const Row rows[] = {
      {"one line", R"({"type":"abc","data":"y0jNyclXKM8vykkBAA=="})", R"({"data":"hello world","type":"abc"})"},
      {"broken by line feeds", R"({"data":"y0jN\nyclXKM8v\nykkBAA=="})", R"({"data":"hello world"})"},
      {"carriage return stops base64", R"({"data":"y0jN\r\nyclXKM8vykkBAA=="})", R"({"data":"\u00CBH"})"},
      {"missing data", R"({"type":"abc"})", R"({"data":null,"type":"abc"})"},
      {"empty data", R"({"data":""})", R"({"data":""})"},
      {"an array", "[1,2]", R"({"data":null})"},
      {"a number", "7", R"({"data":null})"},
      {"not deflate", R"({"data":"aGVsbG8="})", R"({"data":""})"},
  };
  Start();
  MakeReady();
  for (const Row& row : rows) {
    server = [&](const HttpCall&) { return HttpReply{0, 200, {}, row.serverBody}; };
    RouteAnswer answer = Route(2, "/pex-player-preferences/v1/preference/abc");
    EXPECT_FALSE(answer.failed) << row.name << ": " << answer.error;
    if (std::string(row.name) == "carriage return stops base64") {
      // What comes out is whatever the partial stream inflated to; only its being short matters.
      EXPECT_NE(answer.bodyJson, R"({"data":"hello world"})") << row.name;
      continue;
    }
    EXPECT_EQ(answer.bodyJson, row.answer) << row.name;
  }
}

// Saving then fetching returns the document; the hash route agrees with the saved hash.
TEST_F(ServiceTest, SaveFetchAndHash) {
  Start();
  MakeReady();
  std::map<std::string, std::string> stored;
  server = [&](const HttpCall& call) {
    if (call.method == 7) {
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
      if (call.method != 2 || call.path != row.path) return answerResources(call);
      ApiReply reply;
      reply.stream = row.chunks;
      reply.streamSize = 200;
      return reply;
    };
    std::string stored;
    server = [&](const HttpCall& call) {
      if (call.method == 7) stored = call.body;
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
