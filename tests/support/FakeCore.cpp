// FakeCore.cpp - serving the plug-in's calls into the core, with records and scripts.
#include "FakeCore.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "HostJson.h"
#include "HostRoutes.h"

namespace Varn::Host {

using namespace Varn::Client;

// Serves the plug-in's calls: each request is copied into a plain record, noted in the trace and
// passed to the test's script, whose reply is then turned into the response. A response leaves
// with a release function, and a stream with its own close function; both report back through the
// static counters, which all cores in the process share. The record vectors belong to one core and
// are guarded by `mutex_`, which is let go before a script runs, so a script may read the records
// or cause further calls.
std::atomic<int> FakeCore::apiReleases{0};
std::atomic<int> FakeCore::httpReleases{0};
std::atomic<int> FakeCore::streamCloses{0};
std::atomic<int> FakeCore::outstanding{0};

namespace {

// Owns its copy of the scripted chunks, since the reply they came from ends with CallApi; `next`
// is the index of the chunk the next read serves.
struct FakeStream {
  std::vector<StreamChunk> chunks;
  size_t next = 0;
};

// On entry `*count` is the room in `buffer`, on return the number of bytes reported. Reading past
// the last chunk succeeds with 0 bytes and no more to come.
uint8_t VARN_CDECL ReadStream(void* stream, void* buffer, uint32_t* count, uint8_t* more) {
  auto* fake = static_cast<FakeStream*>(stream);
  if (fake->next >= fake->chunks.size()) {
    *count = 0;
    *more = 0;
    return 1;
  }
  // The index moves on before the outcome is known, so each chunk serves one read: after a failing
  // chunk, another read gets the one behind it.
  const StreamChunk& chunk = fake->chunks[fake->next++];
  if (chunk.fail) return 0;
  uint32_t length = static_cast<uint32_t>(chunk.bytes.size());
  // The copy is bounded by the room given: 10 bytes into a buffer of 4 copies 4. A scripted
  // `reportedCount` changes only the number reported, not the bytes copied.
  if (length > *count) length = *count;
  std::memcpy(buffer, chunk.bytes.data(), length);
  *count = chunk.reportedCount ? *chunk.reportedCount : length;
  *more = chunk.more ? 1 : 0;
  return 1;
}

// Streams handed out and not yet closed: a second close of one is counted but frees
// nothing, so that a test sees it in streamCloses instead of crashing on a double free.
std::mutex liveStreamsMutex;
std::unordered_set<FakeStream*> liveStreams;

void VARN_CDECL CloseStream(void* stream) {
  ++FakeCore::streamCloses;
  auto* fake = static_cast<FakeStream*>(stream);
  {
    std::lock_guard lock(liveStreamsMutex);
    // The pointer is only looked up here, not followed, so one already freed does no harm.
    // `outstanding` drops on the first close alone.
    if (liveStreams.erase(fake) == 0) return;
  }
  delete fake;
  --FakeCore::outstanding;
}

// The core kit's release, counted: like the real core it closes a stream the record
// still holds.
void VARN_CDECL ReleaseApiResponse(CoreResponse* response) {
  ReleaseCoreAnswer(response);
  ++FakeCore::apiReleases;
  --FakeCore::outstanding;
}

// The body is wiped before the shared release sees the record, so that release finds no pointers
// into the lender's memory.
void VARN_CDECL ReleaseLentApiResponse(CoreResponse* response) {
  std::memset(&response->body, 0, sizeof(response->body));  // the caller keeps it
  ReleaseApiResponse(response);
}

void VARN_CDECL ReleaseHttpResponse(HttpResponseRecord* response) {
  ReleaseHttpAnswer(response);
  ++FakeCore::httpReleases;
  --FakeCore::outstanding;
}

}  // namespace

void FakeCore::SendEvent(CoreEventRecord* event) {
  // The payload becomes JSON during the call, so the record needs nothing from the event
  // afterwards except `context`, kept as a bare pointer.
  SentEvent sent{event->name ? event->name : "", HostValueToJson(event->payload), event->extra, event->context};
  Record("SendEvent " + sent.name);
  if (recording) {
    std::lock_guard lock(mutex_);
    sentEvents_.push_back(sent);
  }
  if (onEvent) onEvent(sent);
}

void FakeCore::Subscribing(const std::string& name, uint32_t mode) {
  Record("Subscribe " + name + " " + std::to_string(mode));
}

void FakeCore::Unsubscribing(const std::string& name) {
  Record("Unsubscribe " + name);
  std::lock_guard lock(mutex_);
  unsubscribed_.push_back(name);
}

void FakeCore::BeginWait(const char* text, uint32_t flags) {
  Record(std::string("BeginWait ") + (text ? text : "") + " " + std::to_string(flags));
}

void FakeCore::LogMessage(int32_t level, const char* message) {
  LoggedMessage logged{level, message ? message : ""};
  {
    std::lock_guard lock(mutex_);
    logged_.push_back(logged);
  }
  if (onLog) onLog(logged);
}

// Takes `mutex_` itself, so a caller must not hold it: the mutex is not recursive.
void FakeCore::Record(std::string line) {
  if (!recording) return;
  std::lock_guard lock(mutex_);
  trace_.push_back(std::move(line));
}

void FakeCore::CallApi(CoreResponse* response, CoreRequest* request) {
  ApiCall call;
  call.method = request->method;
  call.path = request->path ? request->path : "";
  call.namedValueCount = request->namedValueCount;
  if (request->namedValues && request->namedValueCount > 0) {
    call.positional = request->namedValues[0].name == nullptr;
    call.argumentJson = HostValueToJson(request->namedValues[0].value);
  }
  call.pluginHandle = request->pluginHandle;
  // True only if every one of these fields is null or zero; a single set field makes it false.
  call.otherWordsZero = !request->routeContext && !request->headers && request->headerCount == 0 &&
                        !request->contentType && !request->body && request->bodyLength == 0 &&
                        !request->customMethod;
  Record(std::string("CallApi ") + MethodLabel(call.method) + " " + call.path);
  if (recording) {
    std::lock_guard lock(mutex_);
    apiCalls_.push_back(call);
  }
  ApiReply reply;
  if (onCallApi) {
    reply = onCallApi(call);
  } else {
    reply.status = 404;
    reply.error = "Not found";
  }
  response->status = reply.status;
  if (reply.error) response->error = CopyText(*reply.error);
  // The first match wins: stream, lent body, raw body, JSON. A streamed reply thus ignores any
  // scripted body, while an error text can accompany each of them.
  if (reply.stream) {
    auto* stream = new FakeStream{*reply.stream, 0};
    {
      std::lock_guard lock(liveStreamsMutex);
      liveStreams.insert(stream);
    }
    response->readStream = &ReadStream;
    response->closeStream = &CloseStream;
    response->stream = stream;
    response->streamSize = reply.streamSize;
    // A streamed reply adds two to `outstanding`, one here and one for the response below, so the
    // balance returns only after both close and release.
    ++outstanding;
  } else if (reply.lendRawBody) {
    // A shallow copy: whatever the value points to must stay alive until the plug-in has released
    // the response.
    response->body = reply.rawBody;
  } else if (reply.rawBody.kind != kHostEmpty) {
    CopyHostValue(reply.rawBody, response->body);
  } else {
    JsonToHostValue(reply.bodyJson, response->body);
  }
  response->release = reply.lendRawBody ? &ReleaseLentApiResponse : &ReleaseApiResponse;
  ++outstanding;
}

void FakeCore::SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) {
  HttpCall call;
  call.method = request->method;
  call.url = request->url ? request->url : "";
  for (uint32_t i = 0; request->headers && i < request->headerCount; ++i)
    call.headers.emplace_back(request->headers[i].name ? request->headers[i].name : "",
                              request->headers[i].value ? request->headers[i].value : "");
  if (request->body) call.body.assign(reinterpret_cast<const char*>(request->body), request->bodyLength);
  call.timeoutSeconds = request->timeoutSeconds;
  call.verifiesCertificate = request->verifiesCertificate;
  call.reserved1 = request->reserved1;
  call.reserved2 = request->reserved2;
  Record(std::string("SendHttpRequest ") + MethodLabel(call.method) + " " + call.url);
  if (recording) {
    std::lock_guard lock(mutex_);
    httpCalls_.push_back(call);
  }
  HttpReply reply;
  if (onSendHttpRequest) {
    reply = onSendHttpRequest(call);
  } else {
    reply.connectionStatus = kConnectionFailed;
    reply.body = "no server";
  }
  response->connectionStatus = reply.connectionStatus;
  response->status = reply.status;
  if (reply.nullHeaders) {
    response->headerCount = static_cast<uint32_t>(reply.headers.size() + 1);
  } else if (!reply.headers.empty()) {
    auto* headers = static_cast<HostHeader*>(std::calloc(reply.headers.size(), sizeof(HostHeader)));
    for (size_t i = 0; i < reply.headers.size(); ++i) {
      headers[i].name = CopyText(reply.headers[i].first);
      headers[i].value = CopyText(reply.headers[i].second);
    }
    response->headers = headers;
    response->headerCount = static_cast<uint32_t>(reply.headers.size());
  }
  if (!reply.body.empty()) {
    auto* body = static_cast<uint8_t*>(std::malloc(reply.body.size()));
    std::memcpy(body, reply.body.data(), reply.body.size());
    response->body = body;
    response->bodyLength = static_cast<uint32_t>(reply.body.size());
  }
  response->release = &ReleaseHttpResponse;
  ++outstanding;
}

// The payload lives only for the fan-out, so a subscriber that wants it later has to copy it.
int FakeCore::Deliver(const std::string& name, const std::string& payloadJson, uint32_t extra) {
  HostValue payload{};
  JsonToHostValue(payloadJson, payload);
  int count = DeliverValue(name, payload, extra);
  FreeHostValue(payload);
  return count;
}

int FakeCore::DeliverValue(const std::string& name, const HostValue& payload, uint32_t extra) {
  return table_.FanOut(name, payload, extra);
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<std::string> FakeCore::Trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}
std::vector<ApiCall> FakeCore::ApiCalls() const {
  std::lock_guard lock(mutex_);
  return apiCalls_;
}
std::vector<HttpCall> FakeCore::HttpCalls() const {
  std::lock_guard lock(mutex_);
  return httpCalls_;
}
std::vector<SentEvent> FakeCore::SentEvents() const {
  std::lock_guard lock(mutex_);
  return sentEvents_;
}
std::vector<Subscription> FakeCore::Subscriptions() const { return table_.Subscriptions(); }
std::vector<std::string> FakeCore::Unsubscribed() const {
  std::lock_guard lock(mutex_);
  return unsubscribed_;
}
std::vector<LoggedMessage> FakeCore::Logged() const {
  std::lock_guard lock(mutex_);
  return logged_;
}
// Subscriptions, held by the table, and the static counters keep their values.
void FakeCore::ClearRecords() {
  std::lock_guard lock(mutex_);
  trace_.clear();
  apiCalls_.clear();
  httpCalls_.clear();
  sentEvents_.clear();
  unsubscribed_.clear();
  logged_.clear();
}

}  // namespace Varn::Host
