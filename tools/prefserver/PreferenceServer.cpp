// PreferenceServer.cpp - routes of the stand-in preference server over the tools' HTTP server.
#include "PreferenceServer.h"

#include <openssl/crypto.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "BoundedJson.h"
#include "PercentDecoding.h"
#include "ServerCertificate.h"

namespace Varn::PrefServer {
namespace {

namespace Http = Tools::Http;

// Serves preference records over HTTPS on the loopback address. A request is checked for the
// bearer token as soon as its head arrives, then its raw target is split into segments and routed
// to a fetch or a save on the PreferenceStore. Start prepares the signal disposition, run
// directory, certificate and store before it opens the port, and publishes the running server
// last. Stop takes this down in reverse, ending the server before letting go of the store its
// handlers use.
constexpr const char* kHost = "127.0.0.1";
// A save's body: a document of the plug-in's largest, deflated and in base64, with room.
constexpr uint64_t kMaxBody = 16u << 20;
constexpr const char* kUnauthorized = "missing or wrong bearer token";

// "+" stays "+" in paths and queries alike: the service never form-encodes.
bool PercentDecode(std::string_view text, std::string* out) { return Tools::PercentDecode(text, false, out); }

/// The request target taken apart: path segments split first and decoded one by one,
/// so that "%2F" stays inside its segment, and the "hash" query parameter.
struct Target {
  std::vector<std::string> segments;
  // Unset when the query has no "hash", which differs from an empty value.
  std::optional<std::string> hash;
};

// "/playerPref/1/getPreference/a/pc/t%2Fx/?hash=ab" gives seven segments, the sixth "t/x" and the
// last empty, with hash "ab". False when the path lacks its leading "/" or a piece that gets
// decoded is malformed; `out` may then be partly filled.
bool ParseTarget(std::string_view target, Target* out) {
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string decoded;
    if (!PercentDecode(path.substr(0, slash), &decoded)) return false;
    // A trailing "/" adds an empty last segment, which the fetch route relies on.
    out->segments.push_back(std::move(decoded));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (question == std::string_view::npos) return true;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t equals = pair.find('=');
    std::string name;
    if (!PercentDecode(pair.substr(0, equals), &name)) return false;
    // The first "hash" counts; later ones are skipped and their values are not decoded.
    if (name == "hash" && !out->hash) {
      std::string value;
      // A bare "hash" without "=" is kept as an empty value.
      if (equals != std::string_view::npos &&
          !PercentDecode(pair.substr(equals + 1), &value)) {
        return false;
      }
      out->hash = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes by length, so a NUL inside a value does not cut it short; the JSON writer does the
// escaping.
void WriteMember(JsonWriter& writer, const char* name, const std::string& value) {
  writer.Key(name);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string RecordJson(const PreferenceRecord& record) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  WriteMember(writer, "type", record.type);
  WriteMember(writer, "version", record.version);
  WriteMember(writer, "data", record.data);
  WriteMember(writer, "hash", record.hash);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string MessageJson(const std::string& message) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  WriteMember(writer, "message", message);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The save body: an object whose four members are all texts; other members are ignored.
std::optional<PreferenceRecord> ParseRecord(const std::string& body, std::string* error) {
  rapidjson::Document document;
  switch (Tools::ParseBoundedJson(body, document)) {
    case Tools::JsonParseResult::Ok: break;
    case Tools::JsonParseResult::NotJson: *error = "the body is not JSON"; return std::nullopt;
    case Tools::JsonParseResult::TooDeep:
      *error = "the body is nested more than " + std::to_string(Tools::kMaxJsonNesting) + " levels deep";
      return std::nullopt;
  }
  // FindMember below may be called on an object alone, so arrays and bare values are turned away
  // first.
  if (!document.IsObject()) {
    *error = "the body is not a JSON object";
    return std::nullopt;
  }
  PreferenceRecord record;
  const std::pair<const char*, std::string*> members[] = {
      {"type", &record.type}, {"version", &record.version},
      {"data", &record.data}, {"hash", &record.hash}};
  // The table ties each name to its field, and the first one missing or not a string is the one
  // reported. An empty string passes.
  for (const auto& [name, field] : members) {
    auto member = document.FindMember(name);
    if (member == document.MemberEnd() || !member->value.IsString()) {
      *error = std::string("the body lacks the text member \"") + name + "\"";
      return std::nullopt;
    }
    field->assign(member->value.GetString(), member->value.GetStringLength());
  }
  return record;
}

// Empty `json` leaves body and content type unset, which is how the 304 answer is made.
Http::Response Answer(int status, const std::string& json) {
  Http::Response response;
  response.status = status;
  if (!json.empty()) {
    response.contentType = "application/json";
    response.body = json;
  }
  return response;
}

}  // namespace

// The state behind the public class, kept on the heap so that the handlers can hold a plain
// pointer to it. The paths stay readable after Stop, whereas server, store and port are reset.
struct PreferenceServer::Impl {
  // Set while the server runs; Start, Stop and Counters use it as the running flag.
  std::unique_ptr<Http::Server> server;
  // Shared, since the caller may supply the store and go on using it.
  std::shared_ptr<PreferenceStore> store;
  std::string authorization;  // the one accepted "AUTHORIZATION" value
  // 0 while not listening, and BaseUrl is then empty.
  std::atomic<int> port{0};
  std::string certificatePath;
  std::string databasePath;

  /// From the head: a request without the token is refused before its body is read.
  Http::HeadVerdict OnHead(const Http::Request& head) const;
  Http::Response Handle(const Http::Request& req);
  Http::Response Fetch(const Target& target);
  Http::Response Save(const Target& target, const std::string& body);
  bool Authorized(const Http::Request& req) const;
};

bool PreferenceServer::Impl::Authorized(const Http::Request& req) const {
  // Header names compare without regard to case; a repeated header is refused rather
  // than guessing which one counts.
  if (req.HeaderCount("AUTHORIZATION") != 1) return false;
  const std::string& value = *req.Header("AUTHORIZATION");
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  // Its running time does not depend on where the bytes differ. The whole value is compared, so
  // the "Bearer " prefix is case-sensitive too.
  return value.size() == authorization.size() &&
         CRYPTO_memcmp(value.data(), authorization.data(), value.size()) == 0;
}

Http::HeadVerdict PreferenceServer::Impl::OnHead(const Http::Request& head) const {
  Http::HeadVerdict verdict;
  if (!Authorized(head)) {
    // A large body is refused from the head alone, its connection closed; a small one
    // is read and refused.
    verdict.answer = Answer(401, MessageJson(kUnauthorized));
    verdict.answer->headers.emplace_back("WWW-Authenticate", "Bearer");
    return verdict;
  }
  // With no answer set, the request goes on to Handle, its body limited to this size.
  verdict.maxBodyBytes = kMaxBody;
  return verdict;
}

Http::Response PreferenceServer::Impl::Handle(const Http::Request& req) {
  // The raw target, not a decoded path: a type may hold an encoded "/".
  Target target;
  if (!ParseTarget(req.target, &target)) {
    return Answer(400, MessageJson("malformed percent-encoding in the request target"));
  }
  // Segment 1, the version, is accepted as it comes and not used in routing or storage.
  const std::vector<std::string>& s = target.segments;
  // "/playerPref/{version}/getPreference/{account}/{platform}/{type}/"
  bool fetch = s.size() == 7 && s[0] == "playerPref" && s[2] == "getPreference" && s[6].empty();
  // "/playerPref/{version}/savePreference/{account}/{platform}"
  bool save = s.size() == 5 && s[0] == "playerPref" && s[2] == "savePreference";
  // HEAD takes the same path as GET. A known path with another method falls through to the 404
  // below.
  if (fetch && (req.method == "GET" || req.method == "HEAD")) return Fetch(target);
  if (save && req.method == "PUT") return Save(target, req.body);
  return Answer(404, MessageJson("no such route"));
}

Http::Response PreferenceServer::Impl::Fetch(const Target& target) {
  const std::vector<std::string>& s = target.segments;
  std::string error;
  std::optional<PreferenceRecord> record = store->Get(s[3], s[4], s[5], &error);
  // The error text is checked before the record, since a failed read and an absent record both
  // come back without one: the first is a 500, the second a 404.
  if (!error.empty()) return Answer(500, MessageJson(error));
  if (!record) return Answer(404, MessageJson("nothing stored for this type"));
  // The client already holds this record, so it gets a 304 without a body. A missing hash in the
  // query leads to the full record.
  if (target.hash && *target.hash == record->hash) return Answer(304, "");
  return Answer(200, RecordJson(*record));
}

// The path carries account and platform but no type; that comes from the body's "type" member.
// Nothing reaches the store unless the whole body parsed, and a successful save answers with the
// record it was given.
Http::Response PreferenceServer::Impl::Save(const Target& target, const std::string& body) {
  const std::vector<std::string>& s = target.segments;
  std::string error;
  std::optional<PreferenceRecord> record = ParseRecord(body, &error);
  if (!record) return Answer(400, MessageJson(error));
  if (!store->Put(s[3], s[4], *record, &error)) return Answer(500, MessageJson(error));
  return Answer(200, RecordJson(*record));
}

PreferenceServer::PreferenceServer() : impl_(std::make_unique<Impl>()) {}

PreferenceServer::~PreferenceServer() { Stop(); }

// Checks the options before touching the system, then acquires things step by step. Until the last
// lines `server` stays unset, so after a failure Start can be called again, though the path
// members may already hold values.
bool PreferenceServer::Start(const PreferenceServerOptions& options, std::string* error) {
  if (impl_->server) {
    *error = "the server is already running";
    return false;
  }
  if (options.token.empty()) {
    *error = "a bearer token is required";
    return false;
  }
  if (options.runDirectory.empty()) {
    *error = "a run directory is required";
    return false;
  }
  // A client that hangs up while TLS writes its answer raises SIGPIPE, whose default
  // ends the whole process; a program that already chose a disposition keeps it.
  struct sigaction pipe {};
  // The first call only reads the current disposition; the signal is ignored when that was still
  // the default. The change applies to the whole process and Stop does not undo it.
  if (sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  std::error_code ec;
  // True when the directory was newly made, and it is then restricted to its owner. An existing
  // directory keeps its permissions.
  if (std::filesystem::create_directories(options.runDirectory, ec)) {
    std::filesystem::permissions(options.runDirectory, std::filesystem::perms::owner_all, ec);
  }
  // `ec` is tested first because is_directory would overwrite an earlier error. The second test
  // catches a path that exists but is no directory.
  if (ec || !std::filesystem::is_directory(options.runDirectory, ec)) {
    *error = "cannot make the run directory " + options.runDirectory +
             (ec ? ": " + ec.message() : std::string());
    return false;
  }

  CertificateFiles files;
  if (!EnsureServerCertificate(options.runDirectory, &files, error)) return false;
  impl_->certificatePath = files.certificate;

  std::shared_ptr<PreferenceStore> store = options.store;
  // A store from the caller takes precedence; otherwise a SQLite file is opened in the run
  // directory.
  if (!store) {
    store = SqlitePreferenceStore::Open(options.runDirectory + "/" + kDatabaseFileName, error);
    if (!store) return false;
  }
  impl_->databasePath = store->Location();

  // The handlers hold this address without owning it. Impl must therefore outlive the server,
  // which the destructor ensures by calling Stop before impl_ goes away.
  Impl* impl = impl_.get();
  Http::Handlers handlers;
  handlers.onHead = [impl](const Http::Request& head) { return impl->OnHead(head); };
  handlers.onRequest = [impl](Http::Request& request) { return impl->Handle(request); };
  if (options.onRequest) {
    // The callback is captured by copy, so `options` need not outlive Start.
    handlers.onAnswered = [onRequest = options.onRequest](const Http::Request& head, int status) {
      onRequest(head.method + " " + head.target + " -> " + std::to_string(status));
    };
  }
  impl_->store = std::move(store);
  // Store and authorization are set before the server starts, because a request may arrive as soon
  // as the port is open. The token "abc" makes the accepted value "Bearer abc".
  impl_->authorization = "Bearer " + options.token;
  auto server = std::make_unique<Http::Server>(options.limits, std::move(handlers));
  Http::TlsFiles tls{files.certificate, files.key};
  if (!server->Start(kHost, options.port, &tls, error)) {
    // Drops this reference, so a failed start does not keep the database open on its behalf.
    impl_->store.reset();
    return false;
  }
  // Read back from the server, so Port and BaseUrl report what it actually listens on.
  impl_->port = server->Port();
  impl_->server = std::move(server);
  return true;
}

int PreferenceServer::Port() const { return impl_->port; }

std::string PreferenceServer::BaseUrl() const {
  // Read once, so the test and the text use the same number even if Stop runs in between.
  int port = impl_->port;
  return port == 0 ? std::string() : "https://" + std::string(kHost) + ":" + std::to_string(port);
}

std::string PreferenceServer::CertificatePath() const { return impl_->certificatePath; }

std::string PreferenceServer::DatabasePath() const { return impl_->databasePath; }

Tools::Http::Counters PreferenceServer::Counters() const {
  // Counters live in the server object, so they read as zero before Start and after Stop.
  return impl_->server ? impl_->server->Snapshot() : Tools::Http::Counters{};
}

void PreferenceServer::Stop() {
  // Makes a repeated Stop harmless, which the destructor needs after an explicit one.
  if (!impl_->server) return;
  // The server stops before the store is released, since Fetch and Save use the store without
  // checking it for null.
  impl_->server->Stop();
  impl_->server.reset();
  impl_->store.reset();
  impl_->port = 0;
}

}  // namespace Varn::PrefServer
