// CurlTransport.cpp - one libcurl easy handle per outside request.
#include "core/CurlTransport.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreTable.h"
#include "HostJson.h"
#include "HostRoutes.h"
#include "abi/AnswerLimits.h"

namespace Varn::DevCore {
namespace {

using namespace Varn::Client;
using Host::CopyText;

/// Clears a request's options from the kept handle when Send returns, by whichever path:
/// the handle outlives the request's error buffer, answer, header list and body, and
/// must point at none of them. Its connections and TLS sessions stay.
struct ForgetRequest {
  CURL* curl;
  ~ForgetRequest() { curl_easy_reset(curl); }
};

/// An answer's body as it arrives, up to the plug-in's limit.
struct CollectedBody {
  std::string bytes;
  bool tooLarge = false;
};

const std::string& TooLargeText() {
  static const std::string text = "The answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
  return text;
}

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<CollectedBody*>(target);
  size_t bytes = size * count;
  // Receiving stops at the limit: a longer answer is no answer, never a part of one.
  if (bytes > kMaxAnswerBytes - body->bytes.size()) {
    body->tooLarge = true;
    return 0;
  }
  body->bytes.append(data, bytes);
  return bytes;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
  std::string_view line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<std::vector<std::pair<std::string, std::string>>*>(target)->emplace_back(
        std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

}  // namespace

CURL* CurlTransport::ThreadHandle() {
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  thread_local Handle handle;
  return handle.curl;
}

CurlTransport::CurlTransport(std::string caFile, std::function<void(const std::string&)> log)
    : caFile_(std::move(caFile)), log_(std::move(log)) {
  // Once for the process, and never undone: the threads' handles outlive any one transport.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransport::~CurlTransport() = default;

void CurlTransport::Send(HttpResponseRecord* response, const HttpRequestRecord* request) const {
  std::memset(response, 0, sizeof(*response));
  response->release = &Host::ReleaseHttpAnswer;
  std::string url = request->url ? request->url : "";
  const char* method = Host::MethodLabel(request->method);
  HttpMethod code = HttpMethodFromCode(request->method);
  auto started = std::chrono::steady_clock::now();

  CURL* curl = ThreadHandle();
  if (!curl) {
    response->connectionStatus = kConnectionFailed;  // without even a text: the heap is gone
    log_(std::string("[http] ") + method + " " + url + " -> no answer: no curl handle");
    return;
  }
  char error[CURL_ERROR_SIZE] = {};
  CollectedBody collected;
  std::string& body = collected.bytes;
  std::vector<std::pair<std::string, std::string>> headers;
  curl_slist* list = nullptr;
  // Declared after what the options point at, so that it runs before they go.
  ForgetRequest forget{curl};
  for (uint32_t i = 0; request->headers && i < request->headerCount; ++i) {
    std::string line = std::string(request->headers[i].name ? request->headers[i].name : "") + ": " +
                       (request->headers[i].value ? request->headers[i].value : "");
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Over http and https only: libcurl would read a local file or talk gopher, dict or mail
  // to whatever a URL names. Redirects are not followed; were they, the same two would
  // hold. A libcurl that cannot restrict them sends nothing.
  CURLcode result = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  // An announced length over the limit is refused before the body comes.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request->timeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request->verifiesCertificate & 0xFF ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request->verifiesCertificate & 0xFF ? 2L : 0L);
  if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  if (request->body && request->bodyLength > 0) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->bodyLength));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request->body));
  }
  if (code == HttpMethod::Head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (code != HttpMethod::Get && code != HttpMethod::Head) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (result == CURLE_OK) result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  if (result != CURLE_OK) {
    bool tooLarge = collected.tooLarge || result == CURLE_FILESIZE_EXCEEDED;
    std::string text = tooLarge ? TooLargeText() : *error ? error : curl_easy_strerror(result);
    response->connectionStatus = result == CURLE_OPERATION_TIMEDOUT ? kConnectionTimedOut : kConnectionFailed;
    if (auto* bytes = static_cast<uint8_t*>(std::malloc(text.size() + 1))) {
      std::memcpy(bytes, text.c_str(), text.size() + 1);
      response->body = bytes;
      response->bodyLength = static_cast<uint32_t>(text.size());
    }
    log_(std::string("[http] ") + method + " " + url + " -> no answer: " + text);
    return;
  }
  // An answer the heap cannot hold whole is no answer: never a part of one.
  auto outOfMemory = [&] {
    Host::FreeHeaders(response->headers, response->headerCount);
    std::free(const_cast<uint8_t*>(response->body));
    std::memset(response, 0, sizeof(*response));
    response->release = &Host::ReleaseHttpAnswer;
    response->connectionStatus = kConnectionFailed;
    log_(std::string("[http] ") + method + " " + url + " -> no answer: out of memory");
  };
  response->status = static_cast<uint32_t>(status);
  if (!headers.empty()) {
    auto* pairs = static_cast<HostHeader*>(std::calloc(headers.size(), sizeof(HostHeader)));
    if (!pairs) return outOfMemory();
    response->headers = pairs;
    response->headerCount = static_cast<uint32_t>(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
      pairs[i].name = CopyText(headers[i].first);
      pairs[i].value = CopyText(headers[i].second);
      if (!pairs[i].name || !pairs[i].value) return outOfMemory();
    }
  }
  if (!body.empty()) {
    auto* bytes = static_cast<uint8_t*>(std::malloc(body.size()));
    if (!bytes) return outOfMemory();
    std::memcpy(bytes, body.data(), body.size());
    response->body = bytes;
    response->bodyLength = static_cast<uint32_t>(body.size());
  }
  log_(std::string("[http] ") + method + " " + url + " -> " + std::to_string(status) + " (" +
      std::to_string(took.count()) + " ms)");
}

}  // namespace Varn::DevCore
