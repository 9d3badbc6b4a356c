// LocalApi.cpp - routes of the development core's HTTP server.
#include "api/LocalApi.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "PercentDecoding.h"
#include "TextCodecs.h"
#include "description/PluginDescription.h"
#include "endpoints/CoreEndpoints.h"

namespace Varn::DevCore {
namespace {

namespace Http = Tools::Http;

constexpr const char* kJson = "application/json";
// The bodies a target may carry (413 beyond, unread) beside those of the core's table: the
// plug-in's requests (its largest, a save, stays under the 64 MiB the plug-in reads of an
// answer) and any other target under "/devcore/".
constexpr uint64_t kMaxPluginBody = uint64_t{64} << 20;
constexpr uint64_t kMaxEndpointBody = Http::kMaxBodyReadToRefuse;

constexpr std::string_view kConsolePath = "/devcore/console";

std::string ResourceTooLarge() { return "The body is larger than " + std::to_string(kMaxResourceBytes >> 20) + " MiB"; }

Http::Response Json(int status, std::string body) {
  Http::Response response;
  response.status = status;
  response.contentType = kJson;
  response.body = std::move(body);
  return response;
}

Http::Response Fail(int status, const std::string& message) { return Json(status, Http::MessageJson(message)); }

Http::Response NoContent() {
  Http::Response response;
  response.status = 204;
  return response;
}

/// An answer from the head alone that closes the connection: the body stays unread.
Http::Response Refusal(int status, const std::string& message) {
  Http::Response response = Fail(status, message);
  response.close = true;
  return response;
}

bool Announced(const Http::Request& head, const char* name) { return head.Header(name) != nullptr; }

/// Whether the head announces a body larger than `most` bytes, or one of no stated
/// length (chunked), which could be any size.
bool AnnouncesBodyOver(const Http::Request& head, uint64_t most) {
  if (Announced(head, "Transfer-Encoding")) return true;
  const std::string* length = head.Header("Content-Length");
  if (!length) return false;
  char* end = nullptr;
  unsigned long long value = std::strtoull(length->c_str(), &end, 10);
  return length->empty() || *end != '\0' || value > most;
}

/// The percent-decoded path of a target; the raw one when it holds a broken escape. The
/// head's verdict and the router both take the path from here, so that a limit looked up
/// for a path is the limit of the endpoint that path reaches.
std::string DecodedPath(const Http::Request& request) {
  std::string decoded;
  if (!Tools::PercentDecode(request.Path(), false, &decoded)) return std::string(request.Path());
  return decoded;
}

// Routing on the core's endpoints takes HEAD as GET; the server leaves the body out.
bool IsGet(const std::string& method) { return method == "GET" || method == "HEAD"; }

const char* ContentTypeOf(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},       {".ico", "image/x-icon"},
      {".txt", "text/plain"},       {".woff2", "font/woff2"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (path.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

LocalApi::LocalApi(DevCore& core, std::string user, std::string password, ConsoleFiles console,
                   const DocumentBrowser* documents, Tools::Http::Limits limits)
    : core_(core),
      user_(std::move(user)),
      password_(std::move(password)),
      console_(std::move(console)),
      documents_(documents),
      limits_(limits) {
  authorization_ = "Basic " + Tools::Base64Encode(user_ + ":" + password_);
}

LocalApi::~LocalApi() { Stop(); }

bool LocalApi::Authorized(const std::string* header) const {
  if (!header) return false;
  // Every request passes here on the I/O thread: the header as clients write it is
  // compared as it stands; only another spelling of it is decoded.
  if (header->size() == authorization_.size() &&
      CRYPTO_memcmp(header->data(), authorization_.data(), header->size()) == 0) {
    return true;
  }
  const std::string prefix = "Basic ";
  if (header->compare(0, prefix.size(), prefix) != 0) return false;
  std::string expected = user_ + ":" + password_;
  std::string given;
  if (!Tools::Base64Decode(std::string_view(*header).substr(prefix.size()), Tools::Base64Rules::Strict, &given))
    return false;
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

Http::HeadVerdict LocalApi::OnHead(const Http::Request& head) const {
  Http::HeadVerdict verdict;
  if (!Authorized(head.Header("Authorization"))) {
    verdict.answer = Fail(401, "Unauthorized");
    verdict.answer->headers.emplace_back("WWW-Authenticate", "Basic realm=\"devcore\"");
    return verdict;
  }
  const std::string path = DecodedPath(head);
  const CoreEndpoint* endpoint = CoreEndpointOf(path);
  if (endpoint && endpoint->handler == CoreHandler::Resource && head.method == "PUT" &&
      AnnouncesBodyOver(head, endpoint->maxBodyBytes)) {
    bool stated = Announced(head, "Content-Length");
    verdict.answer = stated ? Refusal(413, ResourceTooLarge())
                            : Refusal(411, "A resource body must state its length (Content-Length)");
    return verdict;
  }
  if (endpoint) {
    verdict.maxBodyBytes = endpoint->maxBodyBytes;
  } else {
    verdict.maxBodyBytes = path.starts_with("/devcore/") ? kMaxEndpointBody : kMaxPluginBody;
  }
  return verdict;
}

std::optional<Http::Response> LocalApi::ConsoleFile(const std::string& path) const {
  // The libraries first: their files are not in the console's directory. A directory
  // that is missing (not installed yet) is left out; the pages that use it say so.
  const std::pair<std::string, const std::string*> mounts[] = {
      {std::string(kConsolePath) + "/swagger-ui/", &console_.viewer},
      {std::string(kConsolePath) + "/uplot/", &console_.charts},
      {std::string(kConsolePath) + "/", &console_.pages},
  };
  for (const auto& [prefix, directory] : mounts) {
    if (directory->empty() || !path.starts_with(prefix)) continue;
    std::string relative = path.substr(prefix.size());
    // A name that climbs out of the directory, or hides a byte a file name should not
    // hold, is nobody's file.
    if (relative.find("..") != std::string::npos || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    std::string file = *directory + "/" + relative;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return Fail(500, "Cannot read " + relative);
    Http::Response response;
    response.contentType = ContentTypeOf(file);
    response.body = std::move(content).str();
    return response;
  }
  return std::nullopt;
}

std::optional<Http::Response> LocalApi::CoreAnswer(const CoreEndpoint& endpoint, const std::string& path,
                                                   Http::Request& request) {
  const bool get = IsGet(request.method);
  switch (endpoint.handler) {
    case CoreHandler::ResourceList:
      return Json(200, core_.ResourcesJson());
    case CoreHandler::Resource: {
      // The resource path, percent-decoded; the prefix alone names none.
      if (path.size() == MatchedPart(endpoint).size()) return std::nullopt;
      std::string resource = "/" + path.substr(MatchedPart(endpoint).size());
      if (get) {
        std::optional<std::string> value = core_.GetResource(resource);
        if (!value) return Fail(404, "No such resource");
        return Json(200, std::move(*value));
      }
      if (request.method == "PUT") {
        if (request.body.size() > endpoint.maxBodyBytes) return Fail(413, ResourceTooLarge());
        std::string error;
        if (!core_.PutResource(resource, request.body, &error)) return Fail(400, error);
        return NoContent();
      }
      if (!core_.DeleteResource(resource)) return Fail(404, "No such resource");
      return NoContent();
    }
    case CoreHandler::Telemetry:
      return Json(200, core_.TelemetryJson());
    case CoreHandler::ExportedApi:
      return Json(200, ExportedApiJson(core_));
    case CoreHandler::OpenApi: {
      std::optional<std::string> document = OpenApiJson(core_);
      if (!document) return Fail(503, "No plug-in is running");
      return Json(200, std::move(*document));
    }
    case CoreHandler::Log:
      return Json(200, core_.LogJson());
    case CoreHandler::Memory:
      return Json(200, core_.MemoryJson());
    case CoreHandler::Events:
      return StreamEvents(request);
    case CoreHandler::Documents:
      if (!documents_) return std::nullopt;  // the plug-in's routes have these paths then
      return DocumentResponse(request, path);
  }
  return std::nullopt;
}

Http::Response LocalApi::StreamEvents(const Http::Request& request) {
  uint64_t after = 0;
  if (const std::string* last = request.Header("Last-Event-ID")) after = std::strtoull(last->c_str(), nullptr, 10);
  Http::Response response;
  response.contentType = "text/event-stream";
  response.headers.emplace_back("Cache-Control", "no-cache");
  // One event a piece, its record shared with the history and every other listener: a
  // listener that stops reading holds the record in flight, never a copy of its
  // catch-up (32 of them from the start of 16 MiB of history held 1.3 GB of copies).
  response.stream = [this, after](Http::StreamPiece* piece) mutable {
    std::vector<StreamEvent> next = core_.Events().After(after, 1000, 1);
    if (!next.empty()) {
      const StreamEvent& event = next.front();
      piece->Append("id: " + std::to_string(event.sequence) + "\ndata: ");
      piece->Share(event.record);
      piece->Append("\n\n");
      after = event.sequence;
      return true;
    }
    if (core_.Events().Closed()) return false;
    // A comment line keeps the connection checked while nothing happens.
    piece->Append(": idle\n\n");
    return true;
  };
  return response;
}

Http::Response LocalApi::DocumentResponse(const Http::Request& request, const std::string& path) const {
  // The raw target, not the decoded path: a type may hold an encoded "/".
  std::optional<DocumentAnswer> answer = documents_->Handle(request.method == "HEAD" ? "GET" : request.method,
                                                            request.target);
  if (!answer) return Fail(404, "No resource or endpoint for " + request.method + " " + path);
  if (!answer->data) {
    Http::Response response = answer->json.empty() ? Http::Response{} : Json(answer->status, std::move(answer->json));
    response.status = answer->status;
    return response;
  }
  // A read's data goes out in pieces from its one decoded text, in order.
  Http::Response response;
  response.status = answer->status;
  response.contentType = kJson;
  response.streamLength = answer->json.size() + answer->data->Size();
  response.stream = [head = std::move(answer->json), data = std::shared_ptr<DocumentData>(std::move(answer->data)),
                     first = true](Http::StreamPiece* piece) mutable {
    if (first) {
      first = false;
      piece->Take(std::move(head));
      return true;
    }
    std::string next;
    bool more = data->Next(&next);
    piece->Take(std::move(next));
    return more;
  };
  return response;
}

Http::Response LocalApi::OnRequest(Http::Request& request) {
  const std::string path = DecodedPath(request);
  const bool get = IsGet(request.method);

  // The core's own endpoints.
  for (const CoreEndpoint& endpoint : CoreEndpoints()) {
    if (!MatchesPath(endpoint, path) || (!endpoint.allMethods && !ListsMethod(endpoint, request.method))) continue;
    if (std::optional<Http::Response> answer = CoreAnswer(endpoint, path, request)) return std::move(*answer);
  }
  if (!console_.pages.empty() && get) {
    // The console's pages link relative to its directory: its name alone would serve
    // the index with links that miss.
    if (path == kConsolePath) {
      Http::Response response;
      response.status = 302;
      response.headers.emplace_back("Location", std::string(kConsolePath) + "/");
      return response;
    }
    if (std::optional<Http::Response> file = ConsoleFile(path)) return std::move(*file);
  }

  // Everything else is a request of the client's local REST API.
  const std::string* contentType = request.Header("Content-Type");
  std::optional<LocalAnswer> answer = core_.HandleLocal(request.method, request.target, request.headers,
                                                        contentType ? *contentType : std::string(), request.body);
  if (!answer) return Fail(404, "No resource or endpoint for " + request.method + " " + path);
  Http::Response response;
  response.status = answer->status;
  response.headers = std::move(answer->headers);
  if (StatusAllowsBody(answer->status)) {
    response.contentType = answer->contentType;
    response.body = std::move(answer->body);
  }
  return response;
}

bool LocalApi::Start(int port, std::string* error) {
  Http::Handlers handlers;
  handlers.onHead = [this](const Http::Request& head) { return OnHead(head); };
  handlers.onRequest = [this](Http::Request& request) { return OnRequest(request); };
  server_ = std::make_unique<Http::Server>(limits_, std::move(handlers));
  if (!server_->Start("127.0.0.1", port, nullptr, error)) {
    server_.reset();
    return false;
  }
  port_ = server_->Port();
  return true;
}

void LocalApi::Stop() {
  if (!server_) return;
  core_.Events().Close();
  server_->Stop();
  server_.reset();
}

Http::Counters LocalApi::Counters() const { return server_ ? server_->Snapshot() : Http::Counters{}; }

}  // namespace Varn::DevCore
