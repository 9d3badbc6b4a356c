// ServerClientTest.cpp - the service through the plug-in file: the server client, the URLs
// and headers it sends, how it classifies answers, and its telemetry.
#include "ServiceFixture.h"

namespace Varn::Host {
namespace {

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

}  // namespace
}  // namespace Varn::Host
