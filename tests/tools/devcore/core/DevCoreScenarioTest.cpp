// DevCoreScenarioTest.cpp - the development core whole, inside the test process: the
// built plug-in file loaded as the client loads it, its resources from the settings file,
// the stand-in server embedded, requests routed as the local API routes them. What the
// server stores is seen through a store that records every put, and through the core's
// document browser over that same store, never through SQLite.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>

#include <cstdio>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PercentEncode.h"
#include "PreferenceServer.h"
#include "PreferenceStore.h"
#include "core/DevCore.h"
#include "core/SettingsFile.h"
#include "documents/DocumentBrowser.h"

namespace Varn::DevCore {
namespace {

using PrefServer::PreferenceRecord;
using PrefServer::PreferenceServer;
using PrefServer::PreferenceServerOptions;
using PrefServer::PreferenceStore;
using PrefServer::SqlitePreferenceStore;

constexpr const char* kToken = "scenario-token";
constexpr const char* kSession = "/pex-login/v1/session";
constexpr const char* kPlatform = "/pex-platform-config/v1/namespaces/LoginDataPacket/platformId";
constexpr const char* kConfiguration = "/pex-platform-config/v1/namespaces/PlayerPreferences";
constexpr const char* kAccessToken = "/kta-auth/v1/authorization/access-token";
constexpr const char* kReadyRoute = "/pex-player-preferences/v1/player-preferences-ready";

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

/// Every byte but letters and digits percent-encoded, as a client puts a type in a path.
std::string Encode(const std::string& text) { return Varn::Testing::PercentEncode(text, false); }

/// A JSON string literal of `text` (the texts here hold no control characters).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

/// Where a put went: account, platform, type and the hash of its data.
struct StoredPut {
  std::string account, platform, type, hash;
  bool operator<(const StoredPut& o) const {
    return std::tie(account, platform, type, hash) < std::tie(o.account, o.platform, o.type, o.hash);
  }
  bool operator==(const StoredPut&) const = default;
};

/// The server's SQLite store with every put recorded, so that a test sees exactly what
/// was written where.
class RecordingStore final : public PreferenceStore {
 public:
  explicit RecordingStore(std::unique_ptr<SqlitePreferenceStore> inner) : inner_(std::move(inner)) {}

  std::optional<PreferenceRecord> Get(std::string_view account, std::string_view platform, std::string_view type,
                                      std::string* error) override {
    return inner_->Get(account, platform, type, error);
  }
  bool Put(std::string_view account, std::string_view platform, const PreferenceRecord& record,
           std::string* error) override {
    {
      std::lock_guard lock(mutex_);
      puts_.push_back({std::string(account), std::string(platform), record.type, record.hash});
    }
    return inner_->Put(account, platform, record, error);
  }
  bool Delete(std::string_view account, std::string_view platform, std::string_view type,
              std::string* error) override {
    return inner_->Delete(account, platform, type, error);
  }
  bool List(const PrefServer::DocumentQuery& query, const std::function<void(PrefServer::StoredDocument&&)>& visit,
            uint64_t* total, std::string* error) override {
    return inner_->List(query, visit, total, error);
  }
  std::string Location() const override { return inner_->Location(); }

  /// The puts since the last call, oldest first.
  std::vector<StoredPut> TakePuts() {
    std::lock_guard lock(mutex_);
    return std::exchange(puts_, {});
  }

 private:
  std::unique_ptr<SqlitePreferenceStore> inner_;
  std::mutex mutex_;
  std::vector<StoredPut> puts_;
};

struct Answer {
  int status = 0;
  std::string body;
};

/// One core and one server for the whole suite (the plug-in, as in the client, is loaded
/// once per process); each test leaves every resource as the settings file gave it.
class DevCoreScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/devcore-scenario-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runDir_ = pattern;
    std::string error;
    auto sqlite = SqlitePreferenceStore::Open(runDir_ + "/preferences.sqlite3", &error);
    ASSERT_TRUE(sqlite) << error;
    store_ = std::make_shared<RecordingStore>(std::move(sqlite));
    server_ = new PreferenceServer();
    ASSERT_TRUE(StartServer(0)) << "the stand-in server does not start";
    std::optional<Settings> settings =
        LoadSettings(VARN_DEFAULT_SETTINGS, {{"server", server_->BaseUrl()}, {"token", kToken}}, &error);
    ASSERT_TRUE(settings) << error;
    seeded_ = settings->resources;
    Options options;
    options.pluginPath = VARN_PLUGIN_PATH;
    options.exportName = settings->exportName;
    options.readinessPath = settings->readinessPath;
    options.runDir = runDir_;
    options.caFile = server_->CertificatePath();
    core_ = new DevCore(options);
    for (const auto& [path, json] : seeded_) core_->SeedResource(path, json);
    ASSERT_TRUE(core_->Start(&error)) << error;
    ASSERT_TRUE(WaitReady()) << "the service does not become ready";
  }

  static void TearDownTestSuite() {
    if (core_) core_->Stop();
    delete core_;
    core_ = nullptr;
    if (server_) server_->Stop();
    delete server_;
    server_ = nullptr;
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(runDir_, ignored);
  }

  void SetUp() override {
    ASSERT_NE(core_, nullptr);
    store_->TakePuts();
  }
  void TearDown() override {
    Restore();
    EXPECT_TRUE(WaitReady()) << "not ready again with every resource restored";
  }

  static bool StartServer(int port) {
    PreferenceServerOptions options;
    options.runDirectory = runDir_;
    options.port = port;
    options.token = kToken;
    options.store = store_;
    std::string error;
    return server_->Start(options, &error);
  }

  static Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::optional<LocalAnswer> answer = core_->HandleLocal(method, target, {}, body.empty() ? "" : "application/json", body);
    if (!answer) return {404, "no route"};
    return {answer->status, answer->body};
  }
  static Answer Ready() { return Call("GET", kReadyRoute); }
  static bool WaitReady() {
    for (int i = 0; i < 300; ++i) {
      if (Ready().body == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static Answer Save(const std::string& type, const std::string& data) {
    return Call("PUT", "/pex-player-preferences/v1/preference",
                "{\"type\":" + Quoted(type) + ",\"version\":\"1\",\"data\":" + Quoted(data) + "}");
  }
  static Answer Fetch(const std::string& type) { return Call("GET", "/pex-player-preferences/v1/preference/" + Encode(type)); }
  /// The data member of a fetch's answer; "" when there is none.
  static std::string DataOf(const Answer& answer) {
    rapidjson::Document document;
    document.Parse(answer.body.c_str(), answer.body.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("data") || !document["data"].IsString())
      return "";
    return document["data"].GetString();
  }
  static void Override(const std::string& body, int expected) {
    Answer answer = Call("POST", "/pex-player-preferences/v1/player-preferences-endpoint-override", body);
    EXPECT_EQ(answer.status, expected) << body << " -> " << answer.body;
  }
  static void Put(const std::string& path, const std::string& json) {
    std::string error;
    EXPECT_TRUE(core_->PutResource(path, json, &error)) << path << ": " << error;
  }
  /// Every resource back as the settings file gave it.
  static void Restore() {
    for (const auto& [path, json] : seeded_) {
      std::string error;
      core_->PutResource(path, json, &error);
    }
  }

  static std::string runDir_;
  static std::shared_ptr<RecordingStore> store_;
  static PreferenceServer* server_;
  static DevCore* core_;
  static std::map<std::string, std::string> seeded_;
};

std::string DevCoreScenario::runDir_;
std::shared_ptr<RecordingStore> DevCoreScenario::store_;
PreferenceServer* DevCoreScenario::server_ = nullptr;
DevCore* DevCoreScenario::core_ = nullptr;
std::map<std::string, std::string> DevCoreScenario::seeded_;

// Publishers may send anything: the service keeps answering its ready route with true or
// false, and a body that is no JSON never reaches it.
TEST_F(DevCoreScenario, ResourcesOfTheWrongKindsLeaveTheServiceAnswering) {
  ASSERT_EQ(Save("kept-odd", "volume=7").status, 200);
  struct Row {
    const char* path;
    const char* body;
  };
  const Row rows[] = {
      {kSession, R"("oops")"},
      {kSession, "42"},
      {kSession, "[1,2]"},
      {kSession, "null"},
      {kSession, R"({"state":7,"summonerId":"x","accountId":[]})"},
      {kSession, R"({"state":"SUCCEEDED","summonerId":-1,"accountId":1e300})"},
      {kSession, R"({"state":"SUCCEEDED","summonerId":5,"accountId":2001,"idToken":{"a":1}})"},
      {kPlatform, R"({"a":1})"},
      {kPlatform, "12"},
      {kPlatform, "[]"},
      {kConfiguration, R"("text")"},
      {kConfiguration, R"({"Enabled":"yes","ServiceEndpoint":42})"},
      {kConfiguration, R"({"Enabled":true,"ServiceEndpoint":["x"],"Version":7,"EnforceHttps":"no","Retries":"many"})"},
      {kConfiguration, "null"},
      {kAccessToken, "5"},
      {kAccessToken, R"({"token":{"x":1}})"},
      {kAccessToken, R"({"token":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.body);
    Put(row.path, row.body);
    Answer ready = Ready();
    EXPECT_EQ(ready.status, 200);
    EXPECT_TRUE(ready.body == "true" || ready.body == "false") << ready.body;
    Restore();
  }
  std::string error;
  EXPECT_FALSE(core_->PutResource(kSession, "{oops", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(WaitReady());
  EXPECT_EQ(DataOf(Fetch("kept-odd")), "volume=7");
}

// The server stopped and started again on its port: while it is down every exchange
// fails with the connection message and nothing is stored; every save it acknowledged
// before is found afterwards.
TEST_F(DevCoreScenario, AcknowledgedSavesOutliveTheServerGoingDownAndBack) {
  ASSERT_EQ(Save("kept-1", "volume=7").status, 200);
  std::string url = server_->BaseUrl();
  int port = server_->Port();
  server_->Stop();
  Answer down = Fetch("kept-1");
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(down.body.find("Failed; url: " + url + "/playerPref/v1/getPreference/2001/DEV1/kept-1/ - '"),
            std::string::npos)
      << down.body;
  EXPECT_EQ(Save("kept-down", "volume=1").status, 500);
  ASSERT_TRUE(StartServer(port));
  ASSERT_EQ(server_->BaseUrl(), url);
  EXPECT_EQ(Fetch("kept-down").status, 404);
  EXPECT_EQ(DataOf(Fetch("kept-1")), "volume=7");
}

// Resources deleted and recreated while saves and fetches run: every answer is one the
// service gives, no save is stored for account 0, and every save acknowledged while the
// session and platform id were whole is found afterwards.
TEST_F(DevCoreScenario, ResourcesChurnWhileRequestsRun) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      for (const char* path : {kSession, kConfiguration, kPlatform, kAccessToken}) {
        // Each resource is away for a moment and back for longer, so that requests
        // meet every state: all there, each one missing.
        core_->DeleteResource(path);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::string error;
        core_->PutResource(path, seeded_.at(path), &error);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  std::map<std::string, std::string> acknowledged;  // type -> data
  std::map<int, int> statuses;
  for (int i = 1; i <= 150; ++i) {
    std::string type = "churn-" + std::to_string(i), data = "round=" + std::to_string(i);
    Answer saved = Save(type, data);
    ++statuses[saved.status];
    if (saved.status == 200) acknowledged[type] = data;
    ++statuses[Fetch(type).status];
    // A refusal takes microseconds, an exchange a millisecond: without a pause most
    // requests would fall in the moments a resource is away.
    if (saved.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  churn.join();
  Restore();
  ASSERT_TRUE(WaitReady());
  for (const auto& [status, count] : statuses) {
    std::printf("during the churn: %d answered %d times\n", status, count);
    EXPECT_TRUE(status == 200 || status == 204 || status == 401 || status == 404 || status == 500)
        << "a request answered " << status << " (" << count << " times)";
  }
  // Where each acknowledged save went: never to account 0 (a save while logged out is
  // refused with 401); one made while the platform id was deleted goes out with an empty
  // one, as the service sends it.
  std::map<std::string, StoredPut> stored;
  for (const StoredPut& put : store_->TakePuts()) stored[put.type] = put;
  for (const auto& [type, data] : acknowledged) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(stored.count(type));
    EXPECT_NE(stored[type].account, "0");
    EXPECT_EQ(stored[type].hash, Sha256Hex(data));
    if (stored[type].account == "2001" && stored[type].platform == "DEV1") {
      EXPECT_EQ(DataOf(Fetch(type)), data);
    }
  }
}

// Logged out, nothing goes to the server; another account stores under its own id; a
// token holding CR LF counts as absent; overrides that would lead elsewhere are refused.
TEST_F(DevCoreScenario, AccountsTokensAndOverrides) {
  ASSERT_EQ(Save("victim", "original").status, 200);
  store_->TakePuts();

  ASSERT_TRUE(core_->DeleteResource(kSession));
  EXPECT_EQ(Save("logged-out", "x=1").status, 401);
  Answer out = Fetch("victim");
  EXPECT_EQ(out.status, 401);
  EXPECT_NE(out.body.find("No signed-in account"), std::string::npos) << out.body;
  EXPECT_TRUE(store_->TakePuts().empty()) << "a request reached the server while logged out";
  Restore();

  Put(kSession, R"({"state":"SUCCEEDED","summonerId":7,"accountId":3003,"idToken":"id-3003"})");
  EXPECT_EQ(Save("acct-switch", "v=2").status, 200);
  EXPECT_EQ(store_->TakePuts(), (std::vector<StoredPut>{{"3003", "DEV1", "acct-switch", Sha256Hex("v=2")}}));
  EXPECT_EQ(Fetch("victim").status, 404) << "another account's document by its own type";
  std::string url = server_->BaseUrl();
  for (const std::string& body : std::vector<std::string>{
           R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"file:///etc"})",
        R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"gopher://127.0.0.1:70"})",
        R"({"Enabled":true,"EnforceHttps":false,"ServiceEndpoint":"ftp://127.0.0.1"})",
        "{\"Enabled\":true,\"ServiceEndpoint\":\"" + url + "\",\"Version\":\"v1/getPreference/2001/DEV1/victim/?\"}",
        "{\"Enabled\":true,\"ServiceEndpoint\":\"" + url + "\",\"Version\":\"v1?x\"}",
        "{\"Enabled\":true,\"ServiceEndpoint\":\"" + url + "\",\"Version\":\"v1%2F\"}",
        "{\"Enabled\":true,\"ServiceEndpoint\":\"" + url + "\",\"Version\":\"..\"}"}) {
    Override(body, 400);
  }
  EXPECT_EQ(Fetch("victim").status, 404) << "after the refused overrides";
  Restore();

  Put(kAccessToken, R"({"token":"tok\r\nX-Injected: yes"})");
  Answer injected = Fetch("victim");
  EXPECT_NE(injected.body.find("STATUS: '401'"), std::string::npos)
      << "the id token goes instead, and the server refuses it: " << injected.body;
  Restore();
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(store_->TakePuts().empty());
  EXPECT_EQ(DataOf(Fetch("victim")), "original");
}

// Types and platform ids that try to address another path or hold SQL text are stored
// under exactly themselves, and nothing else is written.
TEST_F(DevCoreScenario, TypesAndPlatformIdsAreStoredUnderExactlyThemselves) {
  ASSERT_EQ(Save("victim", "original").status, 200);
  store_->TakePuts();
  const std::vector<std::string> types = {"a/b", "../victim", "..%2Fvictim", "x?hash=1", "y#top", "100%",
                                          "%2F..%2Fvictim", "..", "/", "a/../../savePreference/2001/DEV1",
                                          "victim/?x=#", "x'); DROP TABLE preferences; --", "' OR '1'='1",
                                          "Robert'); DELETE FROM preferences WHERE ('1'='1",
                                          "z'; UPDATE preferences SET data = 'gone'; --"};
  // The core's documents show each one under exactly its key, decoded, its hash checked.
  DocumentBrowser documents(store_);
  auto shown = [&](const std::string& method, const std::string& target) -> Answer {
    std::optional<DocumentAnswer> answer = documents.Handle(method, target);
    if (!answer) return {404, "not the browser's"};
    return {answer->status, answer->Whole()};
  };
  auto verified = [](const Answer& answer) { return answer.body.find("\"hashVerified\":true") != std::string::npos; };
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    std::string data = "probe-" + Encode(type);
    ASSERT_EQ(Save(type, data).status, 200);
    EXPECT_EQ(store_->TakePuts(), (std::vector<StoredPut>{{"2001", "DEV1", type, Sha256Hex(data)}}));
    EXPECT_EQ(DataOf(Fetch(type)), data);
    Answer document = shown("GET", "/devcore/documents/2001/DEV1/" + Encode(type));
    EXPECT_EQ(DataOf(document), data) << document.body;
    EXPECT_TRUE(verified(document)) << document.body;
    Answer listed = shown("GET", "/devcore/documents?account=2001&type=" + Encode(type));
    EXPECT_NE(listed.body.find("\"total\":1,"), std::string::npos) << "the type as a filter is text: " << listed.body;
  }
  for (const char* platform : {"P/../x", "DEV1/../DEV2", "P?hash=1", "P#x", "P%2F1", "%", ".."}) {
    SCOPED_TRACE(platform);
    Put(kPlatform, Quoted(platform));
    std::string data = "on-" + Encode(platform);
    ASSERT_EQ(Save("platform-probe", data).status, 200);
    EXPECT_EQ(store_->TakePuts(), (std::vector<StoredPut>{{"2001", platform, "platform-probe", Sha256Hex(data)}}));
    EXPECT_EQ(DataOf(Fetch("platform-probe")), data);
    EXPECT_EQ(DataOf(shown("GET", "/devcore/documents/2001/" + Encode(platform) + "/platform-probe")), data);
  }
  // Deleted through the core, a document is gone from the plug-in's fetch too; the
  // victim beside it stays.
  EXPECT_EQ(shown("DELETE", "/devcore/documents/2001/DEV1/" + Encode("../victim")).status, 204);
  EXPECT_EQ(Fetch("../victim").status, 404);
  Restore();
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(DataOf(Fetch("victim")), "original");
}

/// The events of the core's stream after `sequence` as "name payload" lines, waiting a
/// little for the fan-out to arrive.
std::vector<std::string> EventsAfter(EventStream& stream, uint64_t sequence) {
  std::vector<std::string> events;
  for (const StreamEvent& event : stream.After(sequence, 1000)) {
    rapidjson::Document document;
    document.Parse(event.Json().c_str(), event.Json().size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("name")) continue;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (document.HasMember("payload")) document["payload"].Accept(writer);
    events.push_back(std::string(document["name"].GetString()) + " " + buffer.GetString());
  }
  return events;
}

bool AnyStartsWith(const std::vector<std::string>& events, const std::string& prefix) {
  for (const std::string& event : events)
    if (event.rfind(prefix, 0) == 0) return true;
  return false;
}

// A resource's events are named after its path, with its URI and the kind of change in
// the payload; the plug-in's own readiness resource follows the configuration.
TEST_F(DevCoreScenario, EventsAreNamedAfterTheirResourcePath) {
  EventStream& stream = core_->Events();
  uint64_t start = 0;
  for (const StreamEvent& event : stream.After(0, 0)) start = event.sequence;
  Put(kConfiguration, R"({"Enabled":false,"ServiceEndpoint":"https://127.0.0.1:1"})");
  ASSERT_TRUE(core_->DeleteResource(kSession));
  EXPECT_EQ(Ready().body, "false");
  std::vector<std::string> events;
  for (int i = 0; i < 20 && !AnyStartsWith(events, "OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready "); ++i) {
    std::vector<std::string> more = EventsAfter(stream, start);
    events.insert(events.end(), more.begin(), more.end());
    for (const StreamEvent& event : stream.After(start, 0)) start = event.sequence;
  }
  const char* expected[] = {
      R"(OnJsonApiEvent_pex-platform-config_v1_namespaces_PlayerPreferences {"uri":"/pex-platform-config/v1/namespaces/PlayerPreferences","eventType":"Update")",
      R"(OnJsonApiEvent_pex-login_v1_session {"uri":"/pex-login/v1/session","eventType":"Delete")",
      R"(OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready {"data":false)",
  };
  for (const char* prefix : expected) {
    EXPECT_TRUE(AnyStartsWith(events, prefix)) << prefix << "\nnot among:\n" << ::testing::PrintToString(events);
  }
}

}  // namespace
}  // namespace Varn::DevCore
