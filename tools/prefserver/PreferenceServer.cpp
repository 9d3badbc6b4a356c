// PreferenceServer.cpp - routes of the stand-in preference server over cpp-httplib.
#include "PreferenceServer.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "BoundedJson.h"
#include "EarlyAnswer.h"
#include "PercentDecoding.h"
#include "ServerCertificate.h"

namespace Varn::PrefServer {
namespace {

// Threads answering requests: one for each connection the development core keeps (one
// per worker of its local API), and room for other clients beside it.
// Each worker thread of the development core keeps a connection here, and a kept
// connection holds a server thread: more threads than the core's local API has.
constexpr size_t kServerThreads = sizeof(void*) == 8 ? 160 : 80;
// Requests one kept connection carries before the server closes it (httplib's default,
// 5, cost the core a TLS handshake every fifth exchange).
constexpr size_t kKeepAliveRequests = 100;
constexpr const char* kHost = "127.0.0.1";
// Every path, also one holding a line feed after decoding, reaches the one handler.
constexpr const char* kAnyPath = "[\\s\\S]*";
constexpr size_t kMaxBody = 16u << 20;
constexpr const char* kUnauthorized = "missing or wrong bearer token";

// "+" stays "+" in paths and queries alike: the service never form-encodes.
bool PercentDecode(std::string_view text, std::string* out) { return Tools::PercentDecode(text, false, out); }

/// The request target taken apart: path segments split first and decoded one by one,
/// so that "%2F" stays inside its segment, and the "hash" query parameter.
struct Target {
  std::vector<std::string> segments;
  std::optional<std::string> hash;
};

bool ParseTarget(std::string_view target, Target* out) {
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string decoded;
    if (!PercentDecode(path.substr(0, slash), &decoded)) return false;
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
    if (name == "hash" && !out->hash) {
      std::string value;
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
  if (!document.IsObject()) {
    *error = "the body is not a JSON object";
    return std::nullopt;
  }
  PreferenceRecord record;
  const std::pair<const char*, std::string*> members[] = {
      {"type", &record.type}, {"version", &record.version},
      {"data", &record.data}, {"hash", &record.hash}};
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

void Answer(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  if (!json.empty()) res.set_content(json, "application/json");
}

// Closes the listening socket to other servers: httplib's default sets SO_REUSEPORT,
// which would let a second server share a fixed port and take half the requests.
void ListeningSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

struct PreferenceServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  std::shared_ptr<PreferenceStore> store;
  std::string authorization;  // the one accepted "AUTHORIZATION" value
  std::atomic<int> port{0};
  std::string certificatePath;
  std::string databasePath;

  /// Before the body is read: refuses a request without the token whose body is large.
  httplib::Server::HandlerResponse Refuse(const httplib::Request& req, httplib::Response& res);
  void Handle(const httplib::Request& req, httplib::Response& res);
  void Fetch(const Target& target, httplib::Response& res);
  void Save(const Target& target, const std::string& body, httplib::Response& res);
  bool Authorized(const httplib::Request& req) const;
};

bool PreferenceServer::Impl::Authorized(const httplib::Request& req) const {
  // httplib compares header names without regard to case; a repeated header is refused
  // rather than guessing which one counts.
  if (req.get_header_value_count("AUTHORIZATION") != 1) return false;
  std::string value = req.get_header_value("AUTHORIZATION");
  return value.size() == authorization.size() &&
         CRYPTO_memcmp(value.data(), authorization.data(), value.size()) == 0;
}

httplib::Server::HandlerResponse PreferenceServer::Impl::Refuse(const httplib::Request& req,
                                                                httplib::Response& res) {
  if (Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
  res.set_header("WWW-Authenticate", "Bearer");
  // httplib reads a body whole before it routes: 24 PUTs of 16 MiB without a token held
  // 500 MB. A large body is refused from the head alone, a small one read and refused.
  if (Tools::AnnouncesBodyOver(req, Tools::kMaxBodyReadToRefuse)) {
    Tools::AnswerAndClose(res, 401, MessageJson(kUnauthorized));
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void PreferenceServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    return Answer(res, 401, MessageJson(kUnauthorized));
  }
  // The raw target, not httplib's decoded path: a type may hold an encoded "/".
  Target target;
  if (!ParseTarget(req.target, &target)) {
    return Answer(res, 400, MessageJson("malformed percent-encoding in the request target"));
  }
  const std::vector<std::string>& s = target.segments;
  // "/playerPref/{version}/getPreference/{account}/{platform}/{type}/"
  bool fetch = s.size() == 7 && s[0] == "playerPref" && s[2] == "getPreference" && s[6].empty();
  // "/playerPref/{version}/savePreference/{account}/{platform}"
  bool save = s.size() == 5 && s[0] == "playerPref" && s[2] == "savePreference";
  if (fetch && (req.method == "GET" || req.method == "HEAD")) return Fetch(target, res);
  if (save && req.method == "PUT") return Save(target, req.body, res);
  Answer(res, 404, MessageJson("no such route"));
}

void PreferenceServer::Impl::Fetch(const Target& target, httplib::Response& res) {
  const std::vector<std::string>& s = target.segments;
  std::string error;
  std::optional<PreferenceRecord> record = store->Get(s[3], s[4], s[5], &error);
  if (!error.empty()) return Answer(res, 500, MessageJson(error));
  if (!record) return Answer(res, 404, MessageJson("nothing stored for this type"));
  if (target.hash && *target.hash == record->hash) return Answer(res, 304, "");
  Answer(res, 200, RecordJson(*record));
}

void PreferenceServer::Impl::Save(const Target& target, const std::string& body,
                                  httplib::Response& res) {
  const std::vector<std::string>& s = target.segments;
  std::string error;
  std::optional<PreferenceRecord> record = ParseRecord(body, &error);
  if (!record) return Answer(res, 400, MessageJson(error));
  if (!store->Put(s[3], s[4], *record, &error)) return Answer(res, 500, MessageJson(error));
  Answer(res, 200, RecordJson(*record));
}

PreferenceServer::PreferenceServer() : impl_(std::make_unique<Impl>()) {}

PreferenceServer::~PreferenceServer() { Stop(); }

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
  if (sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  std::error_code ec;
  if (std::filesystem::create_directories(options.runDirectory, ec)) {
    std::filesystem::permissions(options.runDirectory, std::filesystem::perms::owner_all, ec);
  }
  if (ec || !std::filesystem::is_directory(options.runDirectory, ec)) {
    *error = "cannot make the run directory " + options.runDirectory +
             (ec ? ": " + ec.message() : std::string());
    return false;
  }

  CertificateFiles files;
  if (!EnsureServerCertificate(options.runDirectory, &files, error)) return false;
  impl_->certificatePath = files.certificate;

  std::shared_ptr<PreferenceStore> store = options.store;
  if (!store) {
    store = SqlitePreferenceStore::Open(options.runDirectory + "/" + kDatabaseFileName, error);
    if (!store) return false;
  }
  impl_->databasePath = store->Location();

  auto server = std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.key.c_str());
  if (!server->is_valid()) {
    *error = "cannot set up TLS with " + files.certificate;
    return false;
  }
  Impl* impl = impl_.get();
  httplib::Server::Handler handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  server->set_pre_routing_handler(
      [impl](const httplib::Request& req, httplib::Response& res) { return impl->Refuse(req, res); });
  server->Get(kAnyPath, handler);
  server->Put(kAnyPath, handler);
  server->Post(kAnyPath, handler);
  server->Patch(kAnyPath, handler);
  server->Delete(kAnyPath, handler);
  server->Options(kAnyPath, handler);
  if (options.onRequest) {
    auto onRequest = options.onRequest;
    server->set_logger([onRequest](const httplib::Request& req, const httplib::Response& res) {
      onRequest(req.method + " " + req.target + " -> " + std::to_string(res.status));
    });
  }
  server->set_socket_options(ListeningSocketOptions);
  server->set_payload_max_length(kMaxBody);
  // Without it an answer written in two parts waits for the client's delayed ACK: 40 ms.
  server->set_tcp_nodelay(true);
  // Idle keep-alive connections hold Stop() until they time out: keep that short.
  server->set_keep_alive_timeout(1);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  // A kept connection holds a server thread while it waits for its next request, and
  // the development core keeps one per worker thread: with httplib's 8 threads the
  // others queued for up to the keep-alive time (saves at p50 1.7 s under load).
  server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(kHost);
  } else if (!server->bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    *error = "cannot listen on " + std::string(kHost) + ":" + std::to_string(options.port);
    return false;
  }

  impl_->store = std::move(store);
  impl_->authorization = "Bearer " + options.token;
  impl_->listenEnded = false;
  impl_->server = std::move(server);
  impl_->thread = std::thread([impl] {
    impl->server->listen_after_bind();
    impl->listenEnded = true;
  });
  // stop() only takes effect once the accept loop runs; wait for it so that a Stop()
  // right after Start() cannot miss it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server->is_running() && !impl_->listenEnded &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->server->is_running()) {
    impl_->server->stop();
    impl_->thread.join();
    impl_->server.reset();
    impl_->store.reset();
    *error = "the server did not start serving";
    return false;
  }
  impl_->port = port;
  return true;
}

int PreferenceServer::Port() const { return impl_->port; }

std::string PreferenceServer::BaseUrl() const {
  int port = impl_->port;
  return port == 0 ? std::string() : "https://" + std::string(kHost) + ":" + std::to_string(port);
}

std::string PreferenceServer::CertificatePath() const { return impl_->certificatePath; }

std::string PreferenceServer::DatabasePath() const { return impl_->databasePath; }

void PreferenceServer::Stop() {
  if (!impl_->server) return;
  impl_->server->stop();
  impl_->thread.join();
  impl_->server.reset();
  impl_->store.reset();
  impl_->port = 0;
}

}  // namespace Varn::PrefServer
