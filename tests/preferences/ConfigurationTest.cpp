// ConfigurationTest.cpp - the service through the plug-in file: the configuration resource
// and the endpoint override, what is refused, and how a refused or disabled service answers.
#include "ServiceFixture.h"

namespace Varn::Host {
namespace {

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

}  // namespace
}  // namespace Varn::Host
