// DevCore.cpp - the development core's table, stores, fan-out and outside requests.
#include "DevCore.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FakeCore.h"
#include "HostJson.h"
#include "HostRoutes.h"
#include "BoundedJson.h"
#include "OpenApi.h"

namespace Varn::DevCore {
namespace {

using namespace Varn::Client;
using Host::CopyText;

// Events kept for After to return. When the 1001st is published the oldest is dropped, so a reader
// who falls more than 1000 events behind misses some, and sees it only as a gap in the sequence
// numbers.
constexpr size_t kStreamHistory = 1000;
// Bounds only the lines held in memory for LogJson; the log file, when it is open, gets each line
// and is not trimmed here.
constexpr size_t kLogHistory = 300;

// Returns a complete JSON string literal, with its quotes and escapes: a"b becomes "a\"b". The
// JSON put together by hand in this file relies on it for names, paths and messages.
std::string Quote(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool IsText(const HostValue& value) { return value.kind == kHostString || value.kind == kHostBorrowedString; }

// Copies by length, not up to a zero byte, and gives an empty string for null data. It does not
// look at the kind, so call IsText first.
std::string Text(const HostValue& value) {
  return value.text.data ? std::string(value.text.data, value.text.length) : std::string();
}

/// The member `name` of a structure; null when `value` is none or has no such member.
const HostValue* Member(const HostValue& value, std::string_view name) {
  if (value.kind != kHostStructure || !value.structure.items) return nullptr;
  for (uint32_t i = 0; i < value.structure.count; ++i) {
    const HostMember& member = value.structure.items[i];
    // Members without a name are skipped, and the first match wins when a name occurs twice. The
    // pointer leads into the value itself, so it is good only as long as that value is.
    if (member.name && name == member.name) return &member.value;
  }
  return nullptr;
}

// Local time of day without a date, such as 09:05:07.042. Seconds and milliseconds come from one
// reading of the clock, so they belong to the same moment.
std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

// Codes 1 to 7 are the standard methods and 8 stands for a custom one, whose real name this
// function does not know. Code 0 and those above 8 give "?".
const char* MethodName(uint32_t method) {
  static const char* names[] = {"?", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "CUSTOM"};
  return method <= 8 ? names[method] : "?";
}

// The way back from MethodName for codes 1 to 7: "PUT" gives 7. The comparison is case-sensitive,
// and whatever is not listed gives 8, on which HandleLocal passes the method's text along as well.
uint32_t MethodCode(const std::string& method) {
  static const char* names[] = {"", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
  for (uint32_t i = 1; i < 8; ++i)
    if (method == names[i]) return i;
  return 8;
}

const char* LevelName(int32_t level) {
  static const char* names[] = {"OKAY", "WARN", "ERROR", "ALWAYS"};
  return level >= 0 && level < 4 ? names[level] : "?";
}

// Frees what CallApi put into a response, so body, error, content type and headers must be copies
// of our own, not pointers into the plug-in's answer. A stream still held is closed here. The
// clearing comes last because the calls before it read the fields, and it wipes the release
// pointer too.
void VARN_CDECL ReleaseOwnResponse(CoreResponse* response) {
  Host::FreeHostValue(response->body);
  std::free(const_cast<char*>(response->error));
  std::free(const_cast<char*>(response->contentType));
  Host::FreeHeaders(response->headers, response->headerCount);
  if (response->stream && response->closeStream) response->closeStream(response->stream);
  std::memset(response, 0, sizeof(*response));
}

// Counterpart of SendHttp: the body comes from malloc and the header array from calloc there, so
// an allocation made in another way must not be stored in these fields.
void VARN_CDECL ReleaseHttpResponse(HttpResponseRecord* response) {
  Host::FreeHeaders(response->headers, response->headerCount);
  std::free(const_cast<uint8_t*>(response->body));
  std::memset(response, 0, sizeof(*response));
}

/// This thread's libcurl handle, kept across requests like a client's network stack
/// keeps its connections: libcurl's connection cache and TLS session cache live in the
/// handle, so the next request to the same server skips the TCP and TLS handshakes
/// (each request paid a new handshake before). Null when libcurl cannot make one.
CURL* ThreadCurl() {
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  // One handle for each thread needs no lock, and libcurl forbids using a handle from two threads
  // at once. The destructor closes its connections when the thread ends.
  thread_local Handle handle;
  if (handle.curl) curl_easy_reset(handle.curl);  // options of the last request go; its connections stay
  return handle.curl;
}

// libcurl hands over the body in pieces, possibly many, so each is appended. Returning fewer bytes
// than were given would make it abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Called once for each header line, line end included. "Content-Type: text/html\r\n" becomes the
// pair Content-Type and text/html. The split is at the first colon, so a value with colons of its
// own stays whole; the status line normally has none and is skipped.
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
  // The full size is returned for skipped lines too, since libcurl takes a smaller count for a
  // failure.
  return size * count;
}

}  // namespace

// --- Event stream --------------------------------------------------------------------

void EventStream::Publish(const std::string& name, const std::string& payloadJson) {
  {
    // Numbering and appending happen under one lock, so events_ stays in ascending order of
    // sequence even when several threads publish.
    std::lock_guard lock(mutex_);
    uint64_t sequence = next_++;
    // The payload goes in as it stands and must already be valid JSON; only the time and the name
    // are quoted here. An empty payload is written as null.
    std::string json = "{\"sequence\":" + std::to_string(sequence) + ",\"time\":" + Quote(Now()) +
                       ",\"name\":" + Quote(name) + ",\"payload\":" + (payloadJson.empty() ? "null" : payloadJson) +
                       "}";
    events_.push_back({sequence, std::move(json)});
    if (events_.size() > kStreamHistory) events_.pop_front();
  }
  changed_.notify_all();
}

// Long poll: returns copies of the events numbered above `sequence`, waiting up to waitMs for the
// first one, and an empty list when none came in time. next_ - 1 is the last number given out:
// with next_ at 6, a reader at 5 waits, and the next Publish makes it 6 > 5 and wakes it. Once
// closed it no longer waits.
std::vector<StreamEvent> EventStream::After(uint64_t sequence, int waitMs) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return closed_ || next_ - 1 > sequence; });
  std::vector<StreamEvent> newer;
  for (const StreamEvent& e : events_)
    if (e.sequence > sequence) newer.push_back(e);
  return newer;
}

// Ends the waits of readers blocked in After, which would otherwise sit out their waitMs. Events
// already held can still be fetched afterwards.
void EventStream::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool EventStream::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// --- Lifecycle -----------------------------------------------------------------------

DevCore::DevCore(Options options) : options_(std::move(options)) {
  // libcurl's global setup comes before the first handle that ThreadCurl makes, and is undone in
  // the destructor.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The table's entries are plain function pointers, so the lambdas below capture nothing and
  // reach this object through the table pointer they are given. The object must therefore stay at
  // its address while a plug-in holds the table.
  table_.core = this;
  table_.api.callApi = [](const CoreApi* api, CoreResponse* response, CoreRequest* request) {
    Of(api).CallApi(response, request);
  };
  table_.api.sendHttpRequest = [](const CoreApi* api, HttpResponseRecord* response, HttpRequestRecord* request) {
    Of(api).SendHttp(response, request);
  };
  table_.api.sendEvent = [](const CoreApi* api, CoreEventRecord* event) { Of(api).SendEvent(event); };
  table_.api.subscribe = [](const CoreApi* api, const char* name, uint32_t handle, EventDeliveryFunction deliver,
                            void* context, uint32_t mode) {
    DevCore& core = Of(api);
    std::lock_guard lock(core.mutex_);
    // Duplicates are not filtered: subscribing twice with the same name and handle means two
    // deliveries of each event. A null name is kept as an empty string.
    core.subscriptions_.push_back({name ? name : "", handle, deliver, context, mode});
  };
  table_.api.unsubscribe = [](const CoreApi* api, const char* name, uint32_t handle) {
    DevCore& core = Of(api);
    std::string text = name ? name : "";
    std::lock_guard lock(core.mutex_);
    // Removes each subscription with this name and handle, so one call undoes repeated ones. Both
    // must match; the same handle under another name stays.
    std::erase_if(core.subscriptions_, [&](const Subscription& s) { return s.name == text && s.handle == handle; });
  };
  // Accepts the call and does nothing, so that a plug-in calling this entry does not jump through
  // a null pointer.
  table_.api.reserved = [](const CoreApi*, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t) {};
  table_.api.yield = [](const CoreApi* api) { Of(api).Trace("yield"); };
  table_.api.beginWait = [](const CoreApi* api, const char* text, uint32_t flags) {
    Of(api).Trace(std::string("begin wait: ") + (text ? text : "") + " " + std::to_string(flags));
  };
  table_.api.endWait = [](const CoreApi* api) { Of(api).Trace("end wait"); };
  table_.api.logMessage = [](const CoreApi* api, int32_t level, const char* message) {
    Of(api).Log(std::string("[plugin ") + LevelName(level) + "] " + (message ? message : ""));
  };
}

DevCore::~DevCore() {
  // Stop comes first: the plug-in's shutdown may still call the table, and both it and Stop write
  // to the log that is closed next. After an earlier Stop this call does nothing.
  Stop();
  if (logFile_) std::fclose(logFile_);
  curl_global_cleanup();
  // The library stays loaded: its counters outlive the object, as in the client.
}

// Returns false with a reason in `error` when the library does not load, lacks the entry point or
// leaves the handshake unanswered. A plug-in whose initialize returns false still counts as
// started: the result is true and only ready_ tells the difference.
bool DevCore::Start(std::string* error) {
  // The local API may already be serving: requests wait until the plug-in is initialised.
  std::unique_lock lifecycle(lifecycleMutex_);
  // Opened for appending, so the lines of earlier runs stay. If it cannot be opened, logFile_
  // stays null and Log keeps its lines in memory only.
  if (!options_.runDir.empty() && !logFile_) logFile_ = std::fopen((options_.runDir + "/devcore.log").c_str(), "a");
  // RTLD_NOW resolves the functions at once, so a missing one fails here with a text from dlerror
  // and not later in the middle of a call. RTLD_LOCAL keeps the plug-in's symbols from being used
  // by libraries loaded later.
  library_ = dlopen(options_.pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    const char* reason = dlerror();
    *error = reason ? reason : "dlopen failed";
    return false;
  }
  auto load = reinterpret_cast<LoadPluginFunction>(dlsym(library_, "load_pex_player_preferences"));
  if (!load) {
    *error = "the file does not export load_pex_player_preferences";
    return false;
  }
  // The record goes both ways: it carries our version in, and the callbacks, the plug-in object
  // and its name come back in it. The version is read again from it after the call.
  handshake_ = PluginHandshake{options_.major, options_.minor, options_.patch};
  load(&handshake_);
  if (!handshake_.callbacks || !handshake_.plugin) {
    *error = "the handshake was not answered";
    return false;
  }
  callbacks_ = *handshake_.callbacks;
  Log("[core] handshake: plug-in \"" + std::string(handshake_.shortName) + "\" speaks plugin API " +
      std::to_string(handshake_.major) + "." + std::to_string(handshake_.minor) + "." + std::to_string(handshake_.patch));
  // A member and not a local, because the plug-in receives its address. HandleLocal later puts the
  // same plug-in handle into its requests.
  context_ = CoreContext{&table_.api, 7};
  started_ = true;
  // Runs with lifecycleMutex_ held exclusively, while the plug-in may already call the table from
  // this thread. What those calls reach must not lock that mutex again, so the table's functions
  // must not go through PutResource, DeleteResource or HandleLocal, which do.
  ready_ = callbacks_.initialize(handshake_.plugin, &context_);
  Log(std::string("[core] initialize: ") + (ready_ ? "true" : "false"));
  return true;
}

void DevCore::Stop() {
  // The exclusive lock waits for requests and deliveries that hold the mutex shared, so the
  // plug-in is not shut down under a running call. A second Stop finds started_ false and returns.
  std::unique_lock lifecycle(lifecycleMutex_);
  if (!started_) return;
  started_ = false;
  callbacks_.shutdown(handshake_.plugin);
  handshake_.plugin = nullptr;
  Log("[core] shutdown done");
  // Closed after shutdown, so that events the plug-in publishes while it ends still reach waiting
  // readers before they are told that the stream is over.
  events_.Close();
}

Client::MemoryStatistics DevCore::Statistics() const {
  std::shared_lock lifecycle(lifecycleMutex_);
  // Starts as zeros, so a plug-in without the statistics callback reports zero for each counter.
  unsigned char raw[sizeof(MemoryStatistics)] = {};
  if (callbacks_.getMemoryStatistics) callbacks_.getMemoryStatistics(handshake_.plugin, reinterpret_cast<uint64_t*>(raw));
  MemoryStatistics statistics;
  std::memcpy(&statistics, raw, sizeof(statistics));
  return statistics;
}

// Locks mutex_, so it must not be called while that is held; SendEvent, PutResource and
// DeleteResource leave their locked blocks before they log.
void DevCore::Log(const std::string& line) {
  std::string stamped = Now() + " " + line;
  {
    std::lock_guard lock(mutex_);
    logLines_.push_back(stamped);
    if (logLines_.size() > kLogHistory) logLines_.pop_front();
    if (logFile_) {
      std::fprintf(logFile_, "%s\n", stamped.c_str());
      // Flushed after each line so that the file is complete up to the last line even if the
      // plug-in brings the process down.
      std::fflush(logFile_);
    }
  }
  // Called without the lock, so the receiver may use methods that take mutex_, such as LogJson.
  if (onLogLine) onLogLine(stamped);
}

void DevCore::Trace(const std::string& line) {
  if (options_.traceWaits) Log("[core] " + line);
}

// Joins the first three path segments to the base name: /a/v1/b/c gives OnJsonApiEvent_a_v1_b.
// When the first segment is pex-platform-config, five are kept.
std::string DevCore::MakeEventName(const std::string& path) {
  std::string name = "OnJsonApiEvent";
  size_t limit = 3;
  size_t kept = 0;
  size_t start = 0;
  while (start <= path.size() && kept < limit) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    // Empty segments, from the leading slash or a doubled one, are neither added nor counted
    // towards the limit.
    if (!segment.empty()) {
      if (kept == 0 && segment == "pex-platform-config") limit = 5;
      name += "_" + segment;
      ++kept;
    }
    start = end + 1;
  }
  return name;
}

// --- Local API calls made by the plug-in ----------------------------------------------

void DevCore::CallApi(CoreResponse* response, const CoreRequest* request) {
  // Cleared first and given its release function at once, so that each way out below leaves a
  // response the caller can release.
  std::memset(response, 0, sizeof(*response));
  response->release = &ReleaseOwnResponse;
  std::string path = request->path ? request->path : "";
  uint32_t method = request->method;
  const std::string telemetryPrefix = "/telemetry/v1/events/";
  // Method 6 is POST. Telemetry is caught before the plug-in's functions and the store are tried:
  // a post to /telemetry/v1/events/start is recorded under the name "start", with the first named
  // value, whatever its name, as its fields.
  if (method == 6 && path.rfind(telemetryPrefix, 0) == 0) {
    std::string fields = request->namedValues && request->namedValueCount > 0
                             ? Host::HostValueToJson(request->namedValues[0].value)
                             : "null";
    std::string record = "{\"time\":" + Quote(Now()) + ",\"name\":" + Quote(path.substr(telemetryPrefix.size())) +
                         ",\"fields\":" + fields + "}";
    telemetry_.Add(record);
    events_.Publish("telemetry", record);
    return;
  }
  if (const ExportedApi* api = Exported()) {
    const char* custom = request->customMethod ? request->customMethod : "";
    if (const ExportedFunction* function = Host::FindExportedFunction(*api, method, path, custom)) {
      // The request is const and belongs to the caller, so the function's own route context is set
      // in a copy. The copy is shallow: its pointers still lead to the caller's data.
      CoreRequest forwarded = *request;
      forwarded.routeContext = function->routeContext;
      CoreResponse answer{};
      function->routeCallback(&answer, &forwarded);
      // The body is copied because the two responses are released by different owners: the answer
      // by its own release function, ours by ReleaseOwnResponse.
      if (!Host::CopyHostValue(answer.body, response->body)) {
        if (answer.release) answer.release(&answer);
        response->error = CopyText("Out of memory while copying the answer");
        response->failed = 1;
        response->status = 500;
        return;
      }
      if (answer.error) response->error = CopyText(answer.error);
      response->failed = answer.failed;
      response->forwardedFlag = answer.forwardedFlag;
      response->forwardedCode = answer.forwardedCode;
      response->status = answer.status;
      if (answer.contentType && *answer.contentType) response->contentType = CopyText(answer.contentType);
      // The stream moves over as it stands: whoever reads it closes it.
      response->readStream = answer.readStream;
      response->closeStream = answer.closeStream;
      response->streamSize = answer.streamSize;
      response->stream = answer.stream;
      // Cleared before the release below, so that the answer's owner does not close the stream
      // that now belongs to `response`.
      answer.readStream = nullptr;
      answer.closeStream = nullptr;
      answer.stream = nullptr;
      if (answer.release) answer.release(&answer);
      return;
    }
  }
  // Method 2 is GET. The store is the last resort, after the exported functions, and is asked
  // without the query: /a/b?x=1 looks up /a/b.
  if (method == 2) {
    if (std::optional<std::string> value = GetResource(path.substr(0, path.find('?')))) {
      Host::JsonToHostValue(*value, response->body);
      return;
    }
  }
  response->error = CopyText(std::string("No resource or endpoint for ") + MethodName(method) + " " + path);
  response->status = 404;
}

// --- Outside requests ----------------------------------------------------------------

void DevCore::SendHttp(HttpResponseRecord* response, const HttpRequestRecord* request) {
  // Blocks the calling thread until the transfer ends. connectionStatus stays 0 when a server
  // answered, whatever its HTTP status; 1 means no usable answer and 2 a timeout.
  std::memset(response, 0, sizeof(*response));
  response->release = &ReleaseHttpResponse;
  std::string url = request->url ? request->url : "";
  const char* method = MethodName(request->method);
  auto started = std::chrono::steady_clock::now();

  CURL* curl = ThreadCurl();
  if (!curl) {
    response->connectionStatus = 1;  // without even a text: the heap is gone
    Log(std::string("[http] ") + method + " " + url + " -> no answer: no curl handle");
    return;
  }
  // libcurl keeps the addresses of this buffer, the body and the header list, all local to this
  // call. The handle outlives them, so the next request must get it through ThreadCurl, whose
  // reset drops these addresses.
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  curl_slist* list = nullptr;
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
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  // In whole seconds, covering the entire transfer; 0 means no limit to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request->setting));
  // Only the low byte of the flag counts. It switches two checks together: the certificate chain,
  // and with the value 2 that the certificate names the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request->flag & 0xFF ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request->flag & 0xFF ? 2L : 0L);
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  if (request->body && request->bodyLength > 0) {
    // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy, so request->body
    // must stay valid until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->bodyLength));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request->body));
  }
  // HEAD needs NOBODY: with only the method's name replaced, libcurl would wait for a body that
  // never comes. GET is the default and needs neither option; for the others CUSTOMREQUEST changes
  // just the word sent.
  if (request->method == 3) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request->method != 2 && request->method != 3) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (result == CURLE_OK) result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  if (result != CURLE_OK) {
    // The error buffer has the more precise text, but libcurl does not fill it for each failure;
    // then the general text for the code is used.
    std::string text = *error ? error : curl_easy_strerror(result);
    response->connectionStatus = result == CURLE_OPERATION_TIMEDOUT ? 2 : 1;
    // The failure text travels as the body, with a closing zero byte that bodyLength does not
    // count. If even this allocation fails, the body stays null and connectionStatus alone tells
    // of the failure.
    if (auto* bytes = static_cast<uint8_t*>(std::malloc(text.size() + 1))) {
      std::memcpy(bytes, text.c_str(), text.size() + 1);
      response->body = bytes;
      response->bodyLength = static_cast<uint32_t>(text.size());
    }
    Log(std::string("[http] ") + method + " " + url + " -> no answer: " + text);
    return;
  }
  // An answer the heap cannot hold whole is no answer: never a part of one.
  auto outOfMemory = [&] {
    Host::FreeHeaders(response->headers, response->headerCount);
    std::free(const_cast<uint8_t*>(response->body));
    std::memset(response, 0, sizeof(*response));
    // The clearing above wiped the release pointer as well, and the caller still needs it.
    response->release = &ReleaseHttpResponse;
    response->connectionStatus = 1;
    Log(std::string("[http] ") + method + " " + url + " -> no answer: out of memory");
  };
  response->status = static_cast<uint32_t>(status);
  if (!headers.empty()) {
    // Zeroed memory, because outOfMemory may hand the array to FreeHeaders half filled: the pairs
    // not yet reached then hold null and not stray pointers.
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
  Log(std::string("[http] ") + method + " " + url + " -> " + std::to_string(status) + " (" +
      std::to_string(took.count()) + " ms)");
}

// --- Events --------------------------------------------------------------------------

void DevCore::SendEvent(const CoreEventRecord* event) {
  std::string name = event->name ? event->name : "";
  std::string payload = Host::HostValueToJson(event->payload);
  if (name != "OnJsonApiEvent") {
    // Resources that plug-ins publish are readable from the store, as in the client. The
    // members are read from the payload itself: parsing its JSON text again would recurse
    // once per level of whatever the data holds.
    const HostValue* uriValue = Member(event->payload, "uri");
    // With uri /a/v1/b and data {"x":1}, the text {"x":1} is stored under /a/v1/b. An event
    // without a text uri skips the store and is only passed on.
    if (uriValue && IsText(*uriValue)) {
      std::string uri = Text(*uriValue);
      const HostValue* type = Member(event->payload, "eventType");
      // Only the exact word "Delete" removes the resource. Another type, or none, stores the data,
      // and missing data is stored as null.
      bool deleted = type && IsText(*type) && Text(*type) == "Delete";
      const HostValue* dataValue = Member(event->payload, "data");
      std::string data = dataValue ? Host::HostValueToJson(*dataValue) : "null";
      {
        std::lock_guard lock(mutex_);
        if (deleted)
          resources_.erase(uri);
        else
          resources_[uri] = data;
      }
      // Values stay out of the log: resources may hold secrets. Readiness is the exception.
      bool readiness = uri == "/pex-player-preferences/v1/player-preferences-ready";
      Log("[core] resource " + uri + " " + (deleted ? "deleted" : readiness ? "= " + data : "published"));
    }
  }
  events_.Publish(name, payload);
  FanOut(name, event->payload, event->extra);
}

void DevCore::FanOut(const std::string& name, const HostValue& payload, uint32_t extra) {
  // The matching subscriptions are copied so that no lock is held while the plug-in's code runs:
  // it may subscribe, unsubscribe or send events from its handler. In return, one removed by
  // another thread after the copy can still receive this event.
  std::vector<Subscription> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Subscription& s : subscriptions_)
      if (s.name == name) targets.push_back(s);
  }
  for (const Subscription& s : targets) Host::DeliverEvent(s.deliver, s.context, s.name, payload, extra);
}

void DevCore::PublishResourceEvent(const std::string& path, const char* type, const std::string& dataJson) {
  // Only the path is quoted here. `type` must be a plain word and dataJson valid JSON, as both go
  // in unchanged.
  std::string payloadJson = "{\"uri\":" + Quote(path) + ",\"eventType\":\"" + type + "\",\"data\":" + dataJson + "}";
  HostValue payload{};
  Host::JsonToHostValue(payloadJson, payload);
  // Each change goes out twice, first under the name made from its path and then under the general
  // one. Both deliveries use the same host value, which is why it is freed only after the loop.
  for (const std::string& name : {MakeEventName(path), std::string("OnJsonApiEvent")}) {
    events_.Publish(name, payloadJson);
    FanOut(name, payload, 0);
  }
  Host::FreeHostValue(payload);
}

// --- Resource store ------------------------------------------------------------------

void DevCore::SeedResource(const std::string& path, const std::string& json) {
  // Stores without parsing, log line or event. The text must be valid JSON, since ResourcesJson
  // later inserts it unquoted.
  std::lock_guard lock(mutex_);
  resources_[path] = json;
}

bool DevCore::PutResource(const std::string& path, const std::string& json, std::string* error) {
  rapidjson::Document document;
  // A refused body returns before the store is touched, so the old value stays and no event goes
  // out.
  switch (Tools::ParseBoundedJson(json, document)) {
    case Tools::JsonParseResult::Ok: break;
    case Tools::JsonParseResult::NotJson: *error = "The body is not JSON"; return false;
    case Tools::JsonParseResult::TooDeep:
      *error = "The body is nested more than " + std::to_string(Tools::kMaxJsonNesting) + " levels deep";
      return false;
  }
  // Bounded above, so writing it out and the host value made from it recurse at most that deep.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  std::string compact(buffer.GetString(), buffer.GetSize());
  bool existed;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the write, so of two threads that put a new path at once, one
    // reports Create and the other Update.
    existed = resources_.count(path) != 0;
    resources_[path] = compact;
  }
  Log("[core] resource " + path + (existed ? " updated" : " created"));
  std::shared_lock lifecycle(lifecycleMutex_);  // delivered to a plug-in that is not being started or stopped
  PublishResourceEvent(path, existed ? "Update" : "Create", compact);
  return true;
}

bool DevCore::DeleteResource(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // An unknown path returns false without a log line or event, so subscribers hear only of
    // resources that were there.
    if (resources_.erase(path) == 0) return false;
  }
  Log("[core] resource " + path + " deleted");
  std::shared_lock lifecycle(lifecycleMutex_);
  PublishResourceEvent(path, "Delete", "null");
  return true;
}

std::optional<std::string> DevCore::GetResource(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(path);
  if (found == resources_.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock while others change the store.
  return found->second;
}

std::string DevCore::ResourcesJson() const {
  std::lock_guard lock(mutex_);
  std::string json = "{";
  for (const auto& [path, value] : resources_) {
    // A length above 1 means that an entry already follows the opening brace, so the first one
    // gets no comma.
    if (json.size() > 1) json += ",";
    json += Quote(path) + ":" + value;
  }
  return json + "}";
}

std::string DevCore::TelemetryJson() const { return telemetry_.Json(); }

std::string DevCore::MemoryJson() const {
  MemoryStatistics s = Statistics();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // The first two values are derived: 1000 bytes allocated and 400 freed give 600 in use. The
  // others are passed on as the plug-in counted them.
  const std::pair<const char*, uint64_t> values[] = {
      {"bytesInUse", s.bytesAllocated - s.bytesFreed},
      {"blocksInUse", s.allocations - s.frees},
      {"peakBytesInUse", s.peakBytesInUse},
      {"liveBlocksAtPeak", s.liveBlocksAtPeak},
      {"bytesAllocated", s.bytesAllocated},
      {"allocations", s.allocations},
      {"bytesFreed", s.bytesFreed},
      {"frees", s.frees},
  };
  w.StartObject();
  for (const auto& [name, value] : values) {
    w.Key(name);
    w.Uint64(value);
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DevCore::LogJson() const {
  std::lock_guard lock(mutex_);
  std::string json = "[";
  for (const std::string& line : logLines_) {
    if (json.size() > 1) json += ",";
    json += Quote(line);
  }
  return json + "]";
}

// --- Requests of the local REST API ----------------------------------------------------

std::optional<LocalAnswer> DevCore::HandleLocal(const std::string& method, const std::string& target,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                const std::string& contentType, const std::string& body) {
  // Shared, so several requests can run at once, while Start and Stop wait for them and keep new
  // ones out.
  std::shared_lock lifecycle(lifecycleMutex_);  // the plug-in object lives until Stop
  const ExportedApi* api = Exported();
  if (!api || !started_) return std::nullopt;
  Host::RouteRequest request;
  request.method = MethodCode(method);
  // The code 8 alone does not say which method was meant, so the text goes along: PURGE is sent as
  // 8 with "PURGE".
  if (request.method == 8) request.customMethod = method;
  request.path = target;
  request.headers = headers;
  // Without a body its content type is dropped too.
  if (!body.empty()) {
    request.body = body;
    request.contentType = contentType;
  }
  request.pluginHandle = context_.pluginHandle;
  Host::RouteAnswer routed = Host::CallRoute(*api, request);
  // No route matched: an empty result, as for a plug-in that is not running, and not an error
  // answer of its own.
  if (!routed.routed) return std::nullopt;
  LocalAnswer answer;
  answer.headers = routed.headers;
  answer.contentType = routed.contentType.empty() ? "application/json" : routed.contentType;
  if (routed.failed) {
    // Status 0 on a failure leaves the choice to the core: binding and conversion
    // failures are the caller's.
    answer.status = routed.status ? static_cast<int>(routed.status) : 400;
    // Replaces whatever type the route named, because the body is now our own JSON message.
    answer.contentType = "application/json";
    answer.body = "{\"message\":" + Quote(routed.error) + "}";
  } else if (!routed.streamed.empty()) {
    // Streamed bytes take precedence over a JSON body. A status the plug-in set is kept; only 0 is
    // replaced, here by 200 and below by 204 when there is no body.
    answer.status = routed.status ? static_cast<int>(routed.status) : 200;
    answer.body = routed.streamed;
  } else if (!routed.hasBody) {
    answer.status = routed.status ? static_cast<int>(routed.status) : 204;
  } else {
    answer.status = routed.status ? static_cast<int>(routed.status) : 200;
    answer.body = routed.bodyJson;
  }
  return answer;
}

// --- The exported table as JSON --------------------------------------------------------

std::optional<std::string> DevCore::OpenApiJson() {
  std::shared_lock lifecycle(lifecycleMutex_);  // the table lives inside the plug-in object
  const ExportedApi* api = Exported();
  // The started_ check matters after Stop, when the plug-in object that holds the table has been
  // shut down.
  if (!api || !started_) return std::nullopt;
  std::string version = std::to_string(handshake_.major) + "." + std::to_string(handshake_.minor) + "." +
                        std::to_string(handshake_.patch);
  OpenApiInfo info;
  info.title = handshake_.shortName ? handshake_.shortName : "plug-in";
  info.version = version;
  info.description = "The local REST API of the plug-in \"" + info.title +
                     "\" (plugin API " + version + "), described from its exported table by the development core.";
  return OpenApiDocument(*api, info);
}

std::string DevCore::ExportedApiJson() const {
  std::shared_lock lifecycle(lifecycleMutex_);  // the table lives inside the plug-in object
  const ExportedApi* api = Exported();
  // The JSON word null, not an empty string, so the result is valid JSON in this case too.
  if (!api || !started_) return "null";
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto text = [&](const char* key, const char* value) {
    w.Key(key);
    // The table may leave texts null, which the writer must not be given; they are written as
    // empty strings.
    w.String(value ? value : "");
  };
  // Name, description and type of an argument or field.
  auto typed = [&](const char* name, const char* description, uint32_t kind, uint32_t elementKind,
                   const char* typeName, uint8_t optional) {
    text("name", name);
    text("description", description);
    w.Key("kind");
    w.Uint(kind);
    w.Key("elementKind");
    w.Uint(elementKind);
    text("type", typeName);
    w.Key("optional");
    w.Bool(optional != 0);
  };
  auto tags = [&](const char* const* items, uint32_t count) {
    w.Key("tags");
    w.StartArray();
    for (uint32_t i = 0; items && i < count; ++i) w.String(items[i] ? items[i] : "");
    w.EndArray();
  };
  w.StartObject();
  w.Key("functions");
  w.StartArray();
  for (uint32_t i = 0; i < api->functionCount; ++i) {
    const ExportedFunction& f = api->functions[i];
    w.StartObject();
    text("name", f.name);
    text("method", MethodName(f.method));
    text("customMethod", f.customMethod);
    text("route", f.routeTemplate);
    text("description", f.description);
    w.Key("returnKind");
    w.Uint(f.returnKind);
    w.Key("returnElementKind");
    w.Uint(f.returnElementKind);
    text("returnType", f.returnTypeName);
    tags(f.tags, f.tagCount);
    w.Key("arguments");
    w.StartArray();
    // The locations form a linked list that runs alongside the argument array, first to first.
    // When the list is shorter, the remaining arguments get location 0.
    const ExportedArgumentLocation* location = f.argumentLocations;
    for (uint32_t a = 0; a < f.argumentCount; ++a) {
      const ExportedArgument& argument = f.arguments[a];
      w.StartObject();
      typed(argument.name, argument.description, argument.kind, argument.elementKind, argument.typeName,
            argument.optional);
      w.Key("location");
      w.Uint(location ? location->location : 0);
      w.EndObject();
      if (location) location = location->next;
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("types");
  w.StartArray();
  for (uint32_t i = 0; i < api->typeCount; ++i) {
    const ExportedType& t = api->types[i];
    w.StartObject();
    text("name", t.name);
    text("description", t.description);
    w.Key("size");
    w.Uint(t.size);
    tags(t.tags, t.tagCount);
    // A type with a field array is written as a structure, any other as an enumeration. t.count is
    // the length of whichever array applies, and without enum values the list is written empty.
    if (t.fields) {
      w.Key("fields");
      w.StartArray();
      for (uint32_t f = 0; f < t.count; ++f) {
        const ExportedField& field = t.fields[f];
        w.StartObject();
        typed(field.name, field.description, field.kind, field.elementKind, field.typeName, field.optional);
        w.EndObject();
      }
      w.EndArray();
    } else {
      w.Key("values");
      w.StartArray();
      for (uint32_t v = 0; t.enumValues && v < t.count; ++v) {
        w.StartObject();
        text("name", t.enumValues[v].name);
        w.Key("value");
        w.Int(t.enumValues[v].value);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("events");
  w.StartArray();
  for (uint32_t i = 0; i < api->eventCount; ++i) {
    const ExportedEvent& e = api->events[i];
    w.StartObject();
    text("name", e.name);
    text("payloadType", e.payloadTypeName);
    text("description", e.description);
    tags(e.tags, e.tagCount);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Varn::DevCore
