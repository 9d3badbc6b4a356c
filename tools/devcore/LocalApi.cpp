// LocalApi.cpp - routes of the development core's HTTP server.
#include "LocalApi.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "EarlyAnswer.h"

namespace Varn::DevCore {
namespace {

constexpr const char* kJson = "application/json";
// A kept connection holds a pool thread for its whole life, so the pool is as large as
// the connections busy clients keep (the load test's 64, a browser's seven) with room to
// spare; a 32-bit core's address space takes fewer 8 MB stacks.
constexpr size_t kThreads = sizeof(void*) == 8 ? 128 : 64;
// Requests one kept connection carries before the server closes it: httplib's 5 made
// every client reconnect all the time, while beyond the pool's size a connection waits
// for another to close. Measured with scripts/bench --e2e: fetches at 16 connections
// went from about 1,700 to 2,700 per second.
constexpr size_t kKeepAliveRequests = 100;

constexpr std::string_view kResourcesPrefix = "/devcore/resources/";

std::string ResourceTooLarge() { return "The body is larger than " + std::to_string(kMaxResourceBytes >> 20) + " MiB"; }

std::string Base64Decode(const std::string& text) {
  std::string out((text.size() / 4 + 1) * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return {};
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(length) - std::min<size_t>(padding, static_cast<size_t>(length)));
  return out;
}

std::string MessageJson(const std::string& message) {
  std::string json = "{\"message\":\"";
  for (char c : message) {
    if (c == '"' || c == '\\') json += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      json += escaped;
      continue;
    }
    json += c;
  }
  return json + "\"}";
}

void Fail(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(MessageJson(message), kJson);
}

/// The resource path of a "/devcore/resources/..." target, still percent-decoded by the server.
std::string ResourcePath(const httplib::Request& request) {
  return "/" + std::string(request.matches[1]);
}

}  // namespace

std::string RandomSecret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) std::abort();  // no secret without a good source
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

LocalApi::LocalApi(DevCore& core, std::string user, std::string password, ConsoleFiles console,
                   const DocumentBrowser* documents)
    : core_(core),
      user_(std::move(user)),
      password_(std::move(password)),
      console_(std::move(console)),
      documents_(documents) {}

LocalApi::~LocalApi() { Stop(); }

bool LocalApi::Authorized(const std::string& header) const {
  const std::string prefix = "Basic ";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string expected = user_ + ":" + password_;
  std::string given = Base64Decode(header.substr(prefix.size()));
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool LocalApi::Start(int port, std::string* error) {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *server_;
  // A browser on the console holds an event stream open and keeps up to six more
  // connections alive, each taking a thread while it waits.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // Without it an answer written in two parts waits for the client's delayed ACK: 40 ms.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(kKeepAliveRequests);

  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // Answers go uncompressed: on loopback compression only costs, and the library's
    // brotli takes seconds for the API viewer's bundle. It compresses whatever the
    // request accepts, and the request it hands out is its own non-const object.
    const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
    bool authorized = Authorized(request.get_header_value("Authorization"));
    // httplib reads a body whole before it routes: what is refused from the head leaves
    // the body unread (ten resource PUTs of 10 MiB held 700 MB).
    if (authorized && request.method == "PUT" && request.path.starts_with(kResourcesPrefix) &&
        Tools::AnnouncesBodyOver(request, kMaxResourceBytes)) {
      bool stated = request.has_header("Content-Length");
      Tools::AnswerAndClose(response, stated ? 413 : 411,
                            MessageJson(stated ? ResourceTooLarge() : "A resource body must state its length (Content-Length)"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!authorized && Tools::AnnouncesBodyOver(request, Tools::kMaxBodyReadToRefuse)) {
      response.set_header("WWW-Authenticate", "Basic realm=\"devcore\"");
      Tools::AnswerAndClose(response, 401, MessageJson("Unauthorized"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (authorized) {
      // The console's pages link relative to its directory: its name alone would serve
      // the index with links that miss.
      if (request.path != "/devcore/console" || console_.pages.empty()) return httplib::Server::HandlerResponse::Unhandled;
      response.set_redirect("/devcore/console/");
      return httplib::Server::HandlerResponse::Handled;
    }
    response.set_header("WWW-Authenticate", "Basic realm=\"devcore\"");
    Fail(response, 401, "Unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  });

  // The core's own endpoints.
  server.Get("/devcore/resources", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(core_.ResourcesJson(), kJson);
  });
  server.Get("/devcore/resources/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
    std::optional<std::string> value = core_.GetResource(ResourcePath(request));
    if (!value) return Fail(response, 404, "No such resource");
    response.set_content(*value, kJson);
  });
  server.Put("/devcore/resources/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.body.size() > kMaxResourceBytes) return Fail(response, 413, ResourceTooLarge());
    std::string error;
    if (!core_.PutResource(ResourcePath(request), request.body, &error)) return Fail(response, 400, error);
    response.status = 204;
  });
  server.Delete("/devcore/resources/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
    if (!core_.DeleteResource(ResourcePath(request))) return Fail(response, 404, "No such resource");
    response.status = 204;
  });
  server.Get("/devcore/telemetry", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(core_.TelemetryJson(), kJson);
  });
  server.Get("/devcore/exported-api", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(core_.ExportedApiJson(), kJson);
  });
  server.Get("/devcore/openapi.json", [this](const httplib::Request&, httplib::Response& response) {
    std::optional<std::string> document = core_.OpenApiJson();
    if (!document) return Fail(response, 503, "No plug-in is running");
    response.set_content(*document, kJson);
  });
  server.Get("/devcore/log", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(core_.LogJson(), kJson);
  });
  server.Get("/devcore/memory", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(core_.MemoryJson(), kJson);
  });
  server.Get("/devcore/events", [this](const httplib::Request& request, httplib::Response& response) {
    uint64_t after = 0;
    if (request.has_header("Last-Event-ID")) after = std::strtoull(request.get_header_value("Last-Event-ID").c_str(), nullptr, 10);
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider("text/event-stream", [this, after](size_t, httplib::DataSink& sink) mutable {
      for (const StreamEvent& event : core_.Events().After(after, 1000)) {
        // The shared record goes out as it is, between its frame's lines: never copied.
        std::string id = "id: " + std::to_string(event.sequence) + "\ndata: ";
        if (!sink.write(id.data(), id.size()) || !sink.write(event.Json().data(), event.Json().size()) ||
            !sink.write("\n\n", 2)) {
          return false;
        }
        after = event.sequence;
      }
      if (core_.Events().Closed()) {
        sink.done();
        return true;
      }
      // A comment line keeps the connection checked while nothing happens.
      return sink.write(": idle\n\n", 8);
    });
  });
  if (documents_) {
    // The raw target, not the decoded path: a type may hold an encoded "/". The pattern
    // takes any byte, a decoded line feed too.
    auto documents = [this](const httplib::Request& request, httplib::Response& response) {
      std::optional<DocumentAnswer> answer = documents_->Handle(request.method, request.target);
      if (!answer) return Fail(response, 404, "No resource or endpoint for " + request.method + " " + request.path);
      response.status = answer->status;
      if (!answer->data) {
        if (!answer->json.empty()) response.set_content(std::move(answer->json), kJson);
        return;
      }
      // A read's data goes out in pieces from its one decoded text, in order: a range
      // would need it in another.
      const_cast<httplib::Request&>(request).ranges.clear();
      auto head = std::make_shared<const std::string>(std::move(answer->json));
      std::shared_ptr<DocumentData> data = std::move(answer->data);
      response.set_content_provider(
          head->size() + data->Size(), kJson,
          [head, data, piece = std::string()](size_t offset, size_t, httplib::DataSink& sink) mutable {
            if (offset < head->size()) return sink.write(head->data() + offset, head->size() - offset);
            return data->Next(&piece) && sink.write(piece.data(), piece.size());
          });
    };
    const std::string pattern = "/devcore/documents(/[\\s\\S]*)?";
    server.Get(pattern, documents);
    server.Delete(pattern, documents);
    server.Put(pattern, documents);
    server.Post(pattern, documents);
    server.Patch(pattern, documents);
  }
  if (!console_.pages.empty()) {
    // The libraries first: their files are not in the console's directory. A directory
    // that is missing (not installed yet) is left out; the pages that use it say so.
    if (!console_.viewer.empty()) server.set_mount_point("/devcore/console/swagger-ui", console_.viewer);
    if (!console_.charts.empty()) server.set_mount_point("/devcore/console/uplot", console_.charts);
    server.set_mount_point("/devcore/console", console_.pages);
  }

  // Everything else is a request of the client's local REST API.
  auto forward = [this](const httplib::Request& request, httplib::Response& response) {
    std::vector<std::pair<std::string, std::string>> headers(request.headers.begin(), request.headers.end());
    std::optional<LocalAnswer> answer =
        core_.HandleLocal(request.method, request.target, headers, request.get_header_value("Content-Type"), request.body);
    if (!answer) return Fail(response, 404, "No resource or endpoint for " + request.method + " " + request.path);
    response.status = answer->status;
    for (const auto& [name, value] : answer->headers) response.set_header(name, value);
    if (StatusAllowsBody(answer->status)) response.set_content(answer->body, answer->contentType);
  };
  server.Get(".*", forward);
  server.Post(".*", forward);
  server.Put(".*", forward);
  server.Patch(".*", forward);
  server.Delete(".*", forward);
  server.Options(".*", forward);

  port_ = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  return true;
}

void LocalApi::Stop() {
  if (!server_) return;
  core_.Events().Close();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace Varn::DevCore
