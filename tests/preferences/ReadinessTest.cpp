// ReadinessTest.cpp - the service through the plug-in file: readiness from the resources
// it follows, the signed-in account, start and shutdown.
#include "ServiceFixture.h"

namespace Varn::Host {
namespace {

// Event sequences and what they leave: readiness, the published values and the headers.
TEST_F(ServiceTest, ReadinessScenarios) {
  // Rows are filled by position, so a new field or a changed order here must be followed in every
  // row below.
  struct Row {
    const char* name;
    // Order matters: readiness is judged as events arrive, so moving a step can change how many
    // values are published as well as the final state.
    std::vector<Step> steps;
    bool ready;
    // Compared as a whole, so order and repeats count. In the row without an Enabled member, the
    // configuration's Create and the two token events after it each publish "false", which gives
    // three; the session and platform events before them publish nothing.
    std::vector<std::string> published;
    std::map<std::string, std::string> headers;  // checked when the service is enabled
  };
  // Differs from the good session in its id token, so "JwtBearer id-2" in the headers can only
  // come from this update and not from the earlier "id-tok".
  const std::string session2 = R"({"state":"SUCCEEDED","summonerId":5,"accountId":42,"idToken":"id-2"})";
  // The state says SUCCEEDED, but a summoner id of 0 leaves the session incomplete. Platform and
  // configuration then arrive without any publication, and the single "true" comes with the good
  // session that follows.
  const std::string noSummoner = R"({"state":"SUCCEEDED","summonerId":0,"accountId":42,"idToken":"id-0"})";
  // Expected once an access token is held: it takes precedence over the session's id token, which
  // is sent under the JwtBearer scheme instead.
  const std::map<std::string, std::string> bearer = {{"AUTHORIZATION", "Bearer acc-tok"},
                                                     {"Content-Type", "application/json"}};
  // Session, platform and an enabled configuration are enough for readiness; the access token only
  // changes the authorization header. In "all four" the "true" therefore belongs to the
  // configuration event, and the token event after it publishes nothing more. Unlike "true",
  // "false" is repeated on each evaluation.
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
    // Must come before Start: the previous row's shutdown sends a ready event of its own, which
    // would otherwise be counted among this row's publications.
    host.Core().ClearRecords();
    Start();
    PublishAll(row.steps);
    EXPECT_EQ(Ready(), row.ready) << row.name;
    EXPECT_EQ(ReadyPublications(), row.published) << row.name;
    // An empty map means the headers are not looked at, not that none are expected.
    if (!row.headers.empty()) {
      EXPECT_EQ(FetchHeaders(), row.headers) << row.name;
    }
    // The rows share one host, so each must stop the service before the next starts it. The checks
    // above are EXPECT, not ASSERT, so a failing row still gets here.
    host.Shutdown();
  }
}

// The current state of each followed resource is read at start, and can make the
// service ready before any event arrives; shutdown withdraws the ready resource first.
TEST_F(ServiceTest, InitialStateAndShutdown) {
  // Set before Start, because the reads made during start are answered from this map. No event is
  // published in this test, so readiness can come only from those reads.
  resources = {{kSession, kGoodSession}, {kPlatform, "\"P1\""}, {kConfig, kGoodConfig}, {kToken, kGoodToken}};
  Start();
  EXPECT_TRUE(Ready());
  EXPECT_EQ(ReadyPublications(), std::vector<std::string>{"true"});
  std::vector<std::string> gets;
  // The record can hold calls of other methods too, so only the reads are kept, in the order they
  // were made.
  for (const ApiCall& call : host.Core().ApiCalls())
    if (call.method == HttpMethodCode(HttpMethod::Get)) gets.push_back(call.path);
  EXPECT_EQ(gets, (std::vector<std::string>{kSession, kPlatform, kConfig, kToken}));
  // Drops what start recorded, so that trace[0] is the first thing shutdown does.
  host.Core().ClearRecords();
  host.Shutdown();
  std::vector<std::string> trace = host.Core().Trace();
  // An ASSERT, since the lines below index the first three entries and must not run on a shorter
  // trace.
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], std::string("SendEvent ") + kReadyEvent);
  EXPECT_EQ(trace[1], "SendEvent OnJsonApiEvent");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the entry begins with "Unsubscribe ".
  EXPECT_EQ(trace[2].rfind("Unsubscribe ", 0), 0u);
  // Two sent events plus seven unsubscriptions make nine entries; the exact total also catches a
  // subscription left behind or an extra call during shutdown.
  EXPECT_EQ(trace.size(), 2u + 4u + 3u) << "four resources and three service-proxy events";
}

// Fetch and save go to the account signed in now, and to nobody without one (401).
// Mended: a complete session that switched account kept saving to the old one, and after
// a logout requests went out for account 0 with the old token.
TEST_F(ServiceTest, SignedInAccount) {
  // Account 43 against the 42 that MakeReady signs in, so the account in the URL shows which
  // session was used.
  const std::string other = R"({"state":"SUCCEEDED","summonerId":6,"accountId":43,"idToken":"id-43"})";
  struct Row {
    const char* name;
    std::vector<Step> steps;  // after MakeReady
    std::string saveUrl;      // "" when refused with 401
  };
  const std::string save = "https://prefs.test/playerPref/v1/savePreference/";
  // The disabled row pins down precedence: with no account and the service switched off, the
  // answer is still the 401 for the missing account.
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
    // Comes after the events, so the HTTP calls read below are just those of the two routes.
    host.Core().ClearRecords();
    // A 404 is enough here: the request is recorded whatever the answer, and the signed-in rows
    // check only what was sent.
    server = [](const HttpCall&) { return HttpReply{0, 404, {}, "{}"}; };
    // Method 7 is PUT and 2 is GET. The save goes first, which is why calls[0] below is the save
    // request.
    RouteAnswer saved = Route(7, "/pex-player-preferences/v1/preference", R"({"type":"abc","data":"x"})");
    RouteAnswer fetched = Route(2, "/pex-player-preferences/v1/preference/abc");
    std::vector<HttpCall> calls = host.Core().HttpCalls();
    if (row.saveUrl.empty()) {
      for (const RouteAnswer& answer : {saved, fetched}) {
        EXPECT_EQ(answer.status, 401u) << row.name;
        EXPECT_EQ(answer.error, "No signed-in account") << row.name;
      }
      // The refusal has to happen before anything is sent, not after a reply from the server.
      EXPECT_TRUE(calls.empty()) << row.name;
    } else {
      // One request for the save and one for the fetch; the ASSERT guards the indexing of calls[0]
      // on the next line.
      ASSERT_EQ(calls.size(), 2u) << row.name;
      EXPECT_EQ(calls[0].url, row.saveUrl) << row.name;
    }
    host.Shutdown();
  }
}

}  // namespace
}  // namespace Varn::Host
