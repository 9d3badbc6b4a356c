// PreferenceServerTest.cpp - the stand-in preference server over real HTTPS, with libcurl
// as the client trusting only the certificate the server made.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PercentEncode.h"
#include "PreferenceServer.h"

namespace Varn::PrefServer {
namespace {

constexpr const char* kToken = "test-token";
constexpr const char* kGoodAuthorization = "AUTHORIZATION: Bearer test-token";
constexpr const char* kSave = "/playerPref/v1/savePreference/42/P1";

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

/// One request on a connection of its own. `caFile` empty: the system's default trust.
Reply Send(const std::string& method, const std::string& url, const std::string& body,
           const std::vector<std::string>& headers, const std::string& caFile) {
  Reply reply;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // send the target exactly as written
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.error = error;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

/// Every byte outside the unreserved set as %XX, as a careful client encodes a segment.
std::string Encode(const std::string& text) { return Varn::Testing::PercentEncode(text); }

std::string Json(const PreferenceRecord& r) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (auto [name, field] : {std::pair{"type", &r.type}, std::pair{"version", &r.version},
                             std::pair{"data", &r.data}, std::pair{"hash", &r.hash}}) {
    writer.Key(name);
    writer.String(field->data(), static_cast<rapidjson::SizeType>(field->size()));
  }
  writer.EndObject();
  return buffer.GetString();
}

/// The record in a JSON answer; nothing when the body is not an object of four texts.
std::optional<PreferenceRecord> Parse(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  if (d.HasParseError() || !d.IsObject() || d.MemberCount() != 4) return std::nullopt;
  PreferenceRecord r;
  for (auto [name, field] : {std::pair{"type", &r.type}, std::pair{"version", &r.version},
                             std::pair{"data", &r.data}, std::pair{"hash", &r.hash}}) {
    auto m = d.FindMember(name);
    if (m == d.MemberEnd() || !m->value.IsString()) return std::nullopt;
    field->assign(m->value.GetString(), m->value.GetStringLength());
  }
  return r;
}

std::string FetchPath(const std::string& encodedType, const std::string& account = "42",
                      const std::string& platform = "P1") {
  return "/playerPref/v1/getPreference/" + account + "/" + platform + "/" + encodedType + "/";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PreferenceServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "prefserver-test-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    options_.runDirectory = dir_ + "/run";
    options_.token = kToken;
    StartServer();
  }

  void TearDown() override {
    server_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void StartServer() {
    std::string error;
    ASSERT_TRUE(server_.Start(options_, &error)) << error;
  }

  Reply Request(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::string> headers = {kGoodAuthorization}) {
    return Send(method, server_.BaseUrl() + target, body, headers, server_.CertificatePath());
  }

  /// A save that must succeed.
  void Save(const PreferenceRecord& record, const std::string& account = "42",
            const std::string& platform = "P1") {
    Reply r = Request("PUT", "/playerPref/v1/savePreference/" + account + "/" + platform,
                      Json(record));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Parse(r.body), record) << r.body;
  }

  /// The document a fetch returns, or nothing with the failure recorded.
  std::optional<PreferenceRecord> Fetch(const std::string& target) {
    Reply r = Request("GET", target);
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    if (r.status != 200) {
      ADD_FAILURE() << "GET " << target << " answered " << r.status << " " << r.body;
      return std::nullopt;
    }
    return Parse(r.body);
  }

  std::string dir_;
  PreferenceServerOptions options_;
  PreferenceServer server_;
};

// A save answers what it stored, a fetch returns that same document, and a later save
// of the same type replaces it.
TEST_F(PreferenceServerTest, SaveThenFetchReturnsTheSameDocument) {
  EXPECT_EQ(server_.BaseUrl(), "https://127.0.0.1:" + std::to_string(server_.Port()));
  PreferenceRecord first{"abc", "1.0", "AAECAw==", "5e88"};
  Save(first);
  EXPECT_EQ(Fetch(FetchPath("abc")), first);

  PreferenceRecord second{"abc", "2.0", "BAUG\r\nBw==", "9f1a"};
  Save(second);
  EXPECT_EQ(Fetch(FetchPath("abc")), second);
}

// The service's save body is indented with CRLF line ends and may carry more members.
TEST_F(PreferenceServerTest, SaveAcceptsTheServiceBodyForm) {
  std::string body =
      "{\r\n  \"data\": \"eJzz\",\r\n  \"hash\": \"ab12\",\r\n  \"type\": \"game cfg\",\r\n"
      "  \"version\": \"v7\",\r\n  \"extra\": 5\r\n}";
  Reply r = Request("PUT", kSave, body);
  ASSERT_EQ(r.status, 200) << r.body;
  PreferenceRecord expected{"game cfg", "v7", "eJzz", "ab12"};
  EXPECT_EQ(Parse(r.body), expected);
  // The service puts the type into the URL unencoded; curl needs the space encoded.
  EXPECT_EQ(Fetch(FetchPath("game%20cfg")), expected);
}

// Fetch answers by stored document and query hash, and which requests are no route.
TEST_F(PreferenceServerTest, FetchAnswersByStoredDocumentAndHash) {
  Save({"abc", "1", "ZGF0YQ==", "h1"});
  Save({"abc", "1", "b3RoZXI=", "h0"}, "0", "");  // before login: account 0, no platform
  struct Case {
    const char* method;
    std::string target;
    long status;
    std::string body = "";
  };
  const Case cases[] = {
      {"GET", FetchPath("abc") + "?hash=h1", 304},
      {"GET", FetchPath("abc") + "?other=1&hash=h1", 304},
      {"GET", FetchPath("abc") + "?hash=h2", 200},
      {"GET", FetchPath("abc") + "?hash=", 200},
      {"GET", FetchPath("abc") + "?hash=H1", 200},  // hashes compare exactly
      {"GET", FetchPath("abc"), 200},
      {"GET", FetchPath("abd"), 404},
      {"GET", FetchPath("abd") + "?hash=h1", 404},
      {"GET", FetchPath("abc", "43"), 404},
      {"GET", FetchPath("abc", "42", "P2"), 404},
      {"GET", FetchPath("abc", "0", ""), 200},
      {"GET", FetchPath("abc", "0", "") + "?hash=h0", 304},
      {"GET", "/playerPref/v1/getPreference/42/P1/abc", 404},  // no final "/"
      {"GET", "/playerPref/v1/getPreference/42/P1/abc/x/", 404},
      {"GET", "/playerPref/v1/savePreference/42/P1", 404},
      {"PUT", FetchPath("abc"), 404, Json({"abc", "1", "ZA==", "h"})},
      {"POST", kSave, 404, Json({"abc", "1", "ZA==", "h"})},
      {"DELETE", FetchPath("abc"), 404},
      {"GET", "/", 404},
      {"GET", FetchPath("a%zzb"), 400},
      {"GET", FetchPath("abc%4"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = Request(c.method, c.target, c.body);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 200) {
      EXPECT_TRUE(Parse(r.body).has_value()) << r.body;
    }
  }
}

// Only "Bearer <token>" in exactly one AUTHORIZATION header passes, whatever the case of
// the header name; a refused save stores nothing.
TEST_F(PreferenceServerTest, BearerTokenIsRequired) {
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {{}, 401},
      {{"AUTHORIZATION: Bearer wrong"}, 401},
      {{"AUTHORIZATION: Bearer test-token2"}, 401},
      {{"AUTHORIZATION: Bearer test-toke"}, 401},
      {{"AUTHORIZATION: bearer test-token"}, 401},
      {{"AUTHORIZATION: JwtBearer test-token"}, 401},
      {{"AUTHORIZATION: test-token"}, 401},
      {{"AUTHORIZATION: Bearer "}, 401},
      {{"AUTHORIZATION: Bearer  test-token"}, 401},
      {{"X-Authorization: Bearer test-token"}, 401},
      {{kGoodAuthorization, "Authorization: Bearer wrong"}, 401},
      {{kGoodAuthorization}, 200},
      {{"authorization: Bearer test-token"}, 200},
      {{"Authorization: Bearer test-token"}, 200},
  };
  PreferenceRecord record{"abc", "1", "ZA==", "h"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    Reply save = Request("PUT", kSave, Json(record), c.headers);
    ASSERT_EQ(save.code, CURLE_OK) << save.error;
    EXPECT_EQ(save.status, c.status) << save.body;
    Reply fetch = Request("GET", FetchPath("abc"), "", c.headers);
    EXPECT_EQ(fetch.status, c.status) << fetch.body;
    // Unauthorized requests are refused before routing: no route is revealed either.
    EXPECT_EQ(Request("GET", "/nowhere", "", c.headers).status, c.status == 200 ? 404 : 401);
    if (c.status == 401) {
      EXPECT_EQ(Request("GET", FetchPath("abc")).status, 404);
    }
  }
}

/// What a server said to a request head sent alone on a TLS connection of its own, and
/// whether it closed the connection, within `seconds`.
struct HeadReply {
  std::string text;
  bool closed = false;
};

HeadReply SendHeadOnly(const std::string& baseUrl, const std::string& caFile, const std::string& head, int seconds) {
  HeadReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, baseUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(curl) != CURLE_OK) {
    curl_easy_cleanup(curl);
    ADD_FAILURE() << "no TLS connection to " << baseUrl;
    return reply;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (size_t sent = 0; sent < head.size() && std::chrono::steady_clock::now() < deadline;) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(curl, head.data() + sent, head.size() - sent, &n);
    if (rc != CURLE_OK && rc != CURLE_AGAIN) break;
    sent += n;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(curl, buffer, sizeof(buffer), &n);
    if (rc == CURLE_AGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (rc != CURLE_OK || n == 0) {
      reply.closed = true;
      break;
    }
    reply.text.append(buffer, n);
  }
  curl_easy_cleanup(curl);
  return reply;
}

// The token is checked before the body is read: a request that announces a large body
// without the right token is answered 401 at once, though none of its body was sent, and
// its connection is closed, so that the unread body is never taken for the next request.
// A small body is read and refused on a connection that stays open.
TEST_F(PreferenceServerTest, TokenIsCheckedBeforeTheBodyIsRead) {
  const std::string huge = std::to_string(16u << 20);
  const struct {
    const char* name;
    std::string head;
    bool closed;  // the server closes the connection after its 401
  } rows[] = {
      {"no token, 16 MiB announced",
       std::string("PUT ") + kSave + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           huge + "\r\n\r\n",
       true},
      {"a wrong token, 16 MiB announced",
       std::string("PUT ") + kSave + " HTTP/1.1\r\nHost: x\r\nAUTHORIZATION: Bearer wrong\r\nContent-Length: " +
           huge + "\r\n\r\n",
       true},
      {"no token, a chunked body begun",
       std::string("PUT ") + kSave + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n",
       true},
      {"no token, a small body sent whole",
       std::string("PUT ") + kSave + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", false},
      {"no token, no body", std::string("GET ") + FetchPath("abc") + " HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto started = std::chrono::steady_clock::now();
    HeadReply reply = SendHeadOnly(server_.BaseUrl(), server_.CertificatePath(), row.head, row.closed ? 3 : 1);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 401")) << reply.text;
    EXPECT_NE(reply.text.find("missing or wrong bearer token"), std::string::npos) << reply.text;
    EXPECT_EQ(reply.closed, row.closed) << reply.text;
    if (row.closed) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "answered without the body";
    }
  }
  EXPECT_EQ(Request("GET", FetchPath("abc")).status, 404) << "nothing was stored";
}

// A body that is not an object of four texts is refused and stores nothing.
TEST_F(PreferenceServerTest, MalformedSaveBodyIsRefused) {
  const char* bodies[] = {
      "not json",
      "[]",
      "\"abc\"",
      "{}",
      R"({"type":"abc","version":"1","data":"d"})",
      R"({"type":"abc","version":"1","data":"d","hash":5})",
      R"({"type":null,"version":"1","data":"d","hash":"h"})",
      R"({"type":"abc","version":1,"data":"d","hash":"h"})",
      R"({"type":"abc","version":"1","data":{},"hash":"h"})",
      R"({"type":"abc","version":"1","data":"d","hash":"h"} trailing)",
      R"({"type":"abc","version":"1","data":"d","hash":"h")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Reply r = Request("PUT", kSave, body);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(Request("GET", FetchPath("abc")).status, 404);
}

// Save bodies are parsed without recursion and refused beyond 512 levels of nesting, so
// that a few hundred KB of "[" answer 400 instead of overflowing the server's stack.
TEST_F(PreferenceServerTest, DeeplyNestedSaveBodyIsRefused) {
  const std::string record = R"("type":"deep","version":"1","data":"d","hash":"h")";
  // The record with an ignored member holding `levels` nested arrays (the body's own
  // object counts one level more).
  auto withNested = [&](size_t levels) {
    return "{" + record + ",\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  std::string opened;
  for (size_t i = 0; i < 40000; ++i) opened += "{\"a\":";
  const struct {
    const char* name;
    std::string body;
    long status;
  } rows[] = {
      {"512 levels", withNested(511), 200},
      {"513 levels", withNested(512), 400},
      {"200 KB of [", std::string(200 * 1024, '['), 400},
      {"200 KB of [ closed", std::string(100 * 1024, '[') + std::string(100 * 1024, ']'), 400},
      {"200 KB of open objects", opened, 400},
      {"200 KB of [ inside the record", "{" + record + ",\"extra\":" + std::string(200 * 1024, '['), 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // As the service sends it: a form body would be cut off at 8 KB before parsing.
    Reply r = Request("PUT", kSave, row.body, {kGoodAuthorization, "Content-Type: application/json"});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, row.status) << r.body.substr(0, 200);
    if (row.status == 400) {
      EXPECT_EQ(r.body, R"({"message":"the body is nested more than 512 levels deep"})");
    }
  }
  // Only the accepted body was stored, and the server still answers.
  std::optional<PreferenceRecord> stored = Fetch(FetchPath("deep"));
  EXPECT_EQ(stored, (PreferenceRecord{"deep", "1", "d", "h"}));
}

// The path is split before its segments are decoded: an encoded "/" stays inside the
// type, which is a document of its own, and a decoded segment is not decoded twice.
TEST_F(PreferenceServerTest, EncodedSlashStaysInsideTheType) {
  const PreferenceRecord documents[] = {
      {"a/b", "1", "c2xhc2g=", "h-slash"},
      {"a", "1", "YQ==", "h-a"},
      {"b", "1", "Yg==", "h-b"},
      {"a%2Fb", "1", "bGl0ZXJhbA==", "h-literal"},
  };
  for (const PreferenceRecord& d : documents) Save(d);
  EXPECT_EQ(Fetch(FetchPath("a%2Fb")), documents[0]);
  EXPECT_EQ(Fetch(FetchPath("a%2fb")), documents[0]);
  EXPECT_EQ(Fetch(FetchPath("a")), documents[1]);
  EXPECT_EQ(Fetch(FetchPath("b")), documents[2]);
  EXPECT_EQ(Fetch(FetchPath("a%252Fb")), documents[3]);
  EXPECT_EQ(Request("GET", FetchPath("a/b")).status, 404);
  // The same holds for the account and platform segments.
  PreferenceRecord keyed{"abc", "1", "aw==", "h-key"};
  Save(keyed, "4%2F2", "P%2F1");
  EXPECT_EQ(Fetch(FetchPath("abc", "4%2F2", "P%2F1")), keyed);
  EXPECT_EQ(Request("GET", FetchPath("abc", "4", "2/P/1")).status, 404);
}

// Texts that look like SQL are stored and read back as texts, in every key column, and
// the table survives them.
TEST_F(PreferenceServerTest, SqlTextIsStoredAsText) {
  const std::string sql = "x'); DROP TABLE preferences;--";
  PreferenceRecord plain{"abc", "1", "cGxhaW4=", "h"};
  Save(plain);
  PreferenceRecord tricky{sql, "1' OR '1'='1", "'; DELETE FROM preferences; --", "\" OR 1=1 --"};
  Save(tricky);
  Save(tricky, Encode(sql), Encode(sql));
  EXPECT_EQ(Fetch(FetchPath(Encode(sql))), tricky);
  EXPECT_EQ(Fetch(FetchPath(Encode(sql), Encode(sql), Encode(sql))), tricky);
  EXPECT_EQ(Fetch(FetchPath("abc")), plain);
  EXPECT_EQ(Request("GET", FetchPath(Encode("x' OR '1'='1"))).status, 404);
  EXPECT_EQ(Request("GET", FetchPath("abc") + "?hash=" + Encode("' OR '1'='1")).status, 200);
}

// A second start in the same run directory keeps the certificate, the key and the stored
// documents; the key stays private to its owner.
TEST_F(PreferenceServerTest, RestartReusesCertificateAndKeepsDocuments) {
  PreferenceRecord record{"abc", "1", "a2VwdA==", "h-kept"};
  Save(record);
  std::string certificatePath = server_.CertificatePath();
  std::string certificate = ReadFile(certificatePath);
  std::string keyPath = options_.runDirectory + "/prefserver-key.pem";
  std::string key = ReadFile(keyPath);
  ASSERT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_FALSE(key.empty());
  struct stat keyStat {};
  ASSERT_EQ(stat(keyPath.c_str(), &keyStat), 0);
  EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
  EXPECT_EQ(server_.DatabasePath(), options_.runDirectory + "/preferences.sqlite3");

  server_.Stop();
  EXPECT_EQ(server_.Port(), 0);
  EXPECT_EQ(Send("GET", "https://127.0.0.1:1" + FetchPath("abc"), "", {kGoodAuthorization},
                 certificatePath).status, 0);
  StartServer();
  EXPECT_EQ(server_.CertificatePath(), certificatePath);
  EXPECT_EQ(ReadFile(certificatePath), certificate);
  EXPECT_EQ(ReadFile(keyPath), key);
  EXPECT_EQ(Fetch(FetchPath("abc")), record);
  EXPECT_EQ(Request("GET", FetchPath("abc") + "?hash=h-kept").status, 304);
}

// A damaged pair is replaced on the next start rather than refusing to serve.
TEST_F(PreferenceServerTest, DamagedKeyIsReplaced) {
  server_.Stop();
  std::string keyPath = options_.runDirectory + "/prefserver-key.pem";
  std::string certificate = ReadFile(server_.CertificatePath());
  std::ofstream(keyPath, std::ios::trunc) << "not a key\n";
  StartServer();
  EXPECT_NE(ReadFile(server_.CertificatePath()), certificate);
  EXPECT_EQ(Request("GET", FetchPath("abc")).status, 404);
}

// The certificate names both 127.0.0.1 and localhost, and a client that does not trust
// it refuses the server: verification really is what lets the other tests through.
TEST_F(PreferenceServerTest, ClientTrustsExactlyTheGeneratedCertificate) {
  std::string target = FetchPath("abc");
  std::string local = "https://localhost:" + std::to_string(server_.Port()) + target;
  Reply byName = Send("GET", local, "", {kGoodAuthorization}, server_.CertificatePath());
  EXPECT_EQ(byName.code, CURLE_OK) << byName.error;
  EXPECT_EQ(byName.status, 404);

  Reply untrusted = Send("GET", server_.BaseUrl() + target, "", {kGoodAuthorization}, "");
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error;

  // Another run directory makes another certificate, which does not vouch for this server.
  PreferenceServer other;
  PreferenceServerOptions otherOptions = options_;
  otherOptions.runDirectory = dir_ + "/other";
  std::string error;
  ASSERT_TRUE(other.Start(otherOptions, &error)) << error;
  Reply wrong = Send("GET", server_.BaseUrl() + target, "", {kGoodAuthorization},
                     other.CertificatePath());
  EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION) << wrong.error;
  EXPECT_NE(other.Port(), server_.Port());
}

/// A store in memory that records the keys it was given and fails on request.
class RecordingStore : public PreferenceStore {
 public:
  std::optional<PreferenceRecord> Get(std::string_view account, std::string_view platform,
                                      std::string_view type, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error->clear();
    if (fail) {
      *error = "disk on fire";
      return std::nullopt;
    }
    auto it = documents_.find(Key(account, platform, type));
    if (it == documents_.end()) return std::nullopt;
    return it->second;
  }
  bool Put(std::string_view account, std::string_view platform, const PreferenceRecord& record,
           std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error->clear();
    if (fail) {
      *error = "disk on fire";
      return false;
    }
    documents_[Key(account, platform, record.type)] = record;
    keys.push_back(Key(account, platform, record.type));
    return true;
  }
  bool Delete(std::string_view account, std::string_view platform, std::string_view type,
              std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error->clear();
    return documents_.erase(Key(account, platform, type)) > 0;
  }
  // The server never lists: a listing would be a fault of the test.
  bool List(const DocumentQuery&, const std::function<void(StoredDocument&&)>&, uint64_t* total,
            std::string* error) override {
    ADD_FAILURE() << "the server listed its store";
    *total = 0;
    *error = "not listed here";
    return false;
  }
  std::string Location() const override { return "memory"; }

  static std::string Key(std::string_view a, std::string_view p, std::string_view t) {
    return std::string(a) + "|" + std::string(p) + "|" + std::string(t);
  }

  bool fail = false;
  std::vector<std::string> keys;

 private:
  std::mutex mutex_;
  std::map<std::string, PreferenceRecord> documents_;
};

// Saves and fetches from several clients at once all land in the one SQLite connection.
TEST_F(PreferenceServerTest, ConcurrentClientsShareTheStore) {
  constexpr int kClients = 4;
  constexpr int kSaves = 8;
  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &failures] {
      for (int i = 0; i < kSaves; ++i) {
        std::string type = "t" + std::to_string(c) + "-" + std::to_string(i);
        PreferenceRecord record{type, "1", "ZA==", "h" + type};
        Reply save = Request("PUT", kSave, Json(record));
        Reply fetch = Request("GET", FetchPath(type));
        if (save.status != 200 || fetch.status != 200 || Parse(fetch.body) != record) {
          ++failures[c];
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures, std::vector<int>(kClients, 0));
}

// A store given in the options takes the SQLite file's place, receives decoded keys, and
// its failures answer 500.
TEST_F(PreferenceServerTest, GivenStoreReplacesTheDatabase) {
  server_.Stop();
  auto store = std::make_shared<RecordingStore>();
  options_.store = store;
  StartServer();
  EXPECT_EQ(server_.DatabasePath(), "memory");
  PreferenceRecord record{"a b", "1", "ZA==", "h"};
  Save(record, "4%202", "P%2F1");
  EXPECT_EQ(store->keys, std::vector<std::string>{"4 2|P/1|a b"});
  EXPECT_EQ(Fetch(FetchPath("a%20b", "4%202", "P%2F1")), record);

  store->fail = true;
  EXPECT_EQ(Request("GET", FetchPath("a%20b", "4%202", "P%2F1")).status, 500);
  EXPECT_EQ(Request("PUT", kSave, Json(record)).status, 500);
}

// Start refuses what would make an open or unreachable server.
TEST(PreferenceServerStartTest, RefusesIncompleteOptions) {
  PreferenceServer server;
  std::string error;
  PreferenceServerOptions noToken;
  noToken.runDirectory = "/nonexistent-unused";
  EXPECT_FALSE(server.Start(noToken, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  PreferenceServerOptions noDirectory;
  noDirectory.token = "t";
  EXPECT_FALSE(server.Start(noDirectory, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(server.Port(), 0);
  EXPECT_EQ(server.BaseUrl(), "");
}

}  // namespace
}  // namespace Varn::PrefServer

namespace Varn::PrefServer {
namespace {

// The SQLite store on its own, in a folder of its own.
class SqliteStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/prefstore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/preferences.sqlite3";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
  std::string path_;
};

// Saves that were acknowledged survive the server's process dying at once after them
// (SIGKILL: nothing is flushed or closed), and the file is in WAL mode.
TEST_F(SqliteStoreTest, AcknowledgedSavesSurviveAKilledProcess) {
  constexpr int kSaves = 200;
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    std::string error;
    std::unique_ptr<SqlitePreferenceStore> store = SqlitePreferenceStore::Open(path_, &error);
    if (!store) _exit(2);
    for (int i = 0; i < kSaves; ++i) {
      PreferenceRecord record{"t" + std::to_string(i), "1", "data-" + std::to_string(i), "h"};
      if (!store->Put("42", "P1", record, &error)) _exit(3);
      char ack = 1;
      if (write(acks[1], &ack, 1) != 1) _exit(4);  // acknowledged: the answer would go out now
    }
    pause();  // killed here, with the store still open
    _exit(0);
  }
  close(acks[1]);
  int acknowledged = 0;
  char ack;
  while (acknowledged < kSaves && read(acks[0], &ack, 1) == 1) ++acknowledged;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(acks[0]);
  ASSERT_EQ(acknowledged, kSaves);

  std::string error;
  std::unique_ptr<SqlitePreferenceStore> store = SqlitePreferenceStore::Open(path_, &error);
  ASSERT_TRUE(store) << error;
  int found = 0;
  for (int i = 0; i < kSaves; ++i) {
    std::optional<PreferenceRecord> record = store->Get("42", "P1", "t" + std::to_string(i), &error);
    if (record && record->data == "data-" + std::to_string(i)) ++found;
  }
  EXPECT_EQ(found, kSaves);
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal")) << "the store runs in WAL mode";
}

// Saves and fetches on several threads at once all succeed: each call has a connection
// of its own, readers do not wait on writers, and writers wait their turn.
TEST_F(SqliteStoreTest, ConcurrentCallsAllSucceed) {
  std::string error;
  std::unique_ptr<SqlitePreferenceStore> store = SqlitePreferenceStore::Open(path_, &error);
  ASSERT_TRUE(store) << error;
  constexpr int kThreads = 6, kRounds = 60;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string problem;
      for (int i = 0; i < kRounds; ++i) {
        PreferenceRecord record{"t" + std::to_string(t), std::to_string(i), "d" + std::to_string(i), "h"};
        if (!store->Put("1", "P", record, &problem)) failures[t] += "put: " + problem + "; ";
        std::optional<PreferenceRecord> read = store->Get("1", "P", record.type, &problem);
        if (!read || *read != record) failures[t] += "get: " + problem + "; ";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
}

}  // namespace
}  // namespace Varn::PrefServer
