// FakeCore.cpp - serving the plug-in's calls into the core, with records and scripts.
#include "FakeCore.h"

#include <cstdlib>
#include <cstring>

#include "HostJson.h"
#include "HostRoutes.h"

namespace Varn::Host {

using namespace Varn::Client;

// The counters are static because the release functions get only a response or a stream, with no
// way to a FakeCore. They are therefore shared by the FakeCore objects of the process, and
// ClearRecords leaves them alone.
std::atomic<int> FakeCore::apiReleases{0};
std::atomic<int> FakeCore::httpReleases{0};
std::atomic<int> FakeCore::streamCloses{0};
// Goes up by one for an answer handed out and by one more for its stream, and down again on
// release and close. An API answer with a stream counts 2 and is back to 0 only after both
// ReleaseApiResponse and CloseStream have run.
std::atomic<int> FakeCore::outstanding{0};

namespace {

// A scripted stream: next is the index of the chunk the coming read takes. ServeCallApi allocates
// it and CloseStream deletes it.
struct FakeStream {
  std::vector<StreamChunk> chunks;
  size_t next = 0;
};

// Returns 1 for success and 0 for a failed read. On entry *count is the room in the buffer, on
// return the number of bytes reported.
uint8_t VARN_CDECL ReadStream(void* stream, void* buffer, uint32_t* count, uint8_t* more) {
  auto* fake = static_cast<FakeStream*>(stream);
  // Reading past the last chunk is a success with no bytes and nothing more to come, not a
  // failure.
  if (fake->next >= fake->chunks.size()) {
    *count = 0;
    *more = 0;
    return 1;
  }
  // next moves on before the chunk is looked at, so a failing chunk is used up and a further read
  // would go on with the one after it.
  const StreamChunk& chunk = fake->chunks[fake->next++];
  if (chunk.fail) return 0;
  uint32_t length = static_cast<uint32_t>(chunk.bytes.size());
  // One read serves one chunk, cut to the buffer: a chunk of 10 bytes read with room for 4 gives
  // 4, and the next read starts at the following chunk. A scripted reportedCount replaces the
  // reported number, not the number copied.
  if (length > *count) length = *count;
  std::memcpy(buffer, chunk.bytes.data(), length);
  *count = chunk.reportedCount ? *chunk.reportedCount : length;
  *more = chunk.more ? 1 : 0;
  return 1;
}

// Must run once per stream, as it deletes the object behind the handle.
void VARN_CDECL CloseStream(void* stream) {
  delete static_cast<FakeStream*>(stream);
  ++FakeCore::streamCloses;
  --FakeCore::outstanding;
}

// Leaves the stream alone: the caller closes it through closeStream, and until then outstanding
// still counts it.
void VARN_CDECL ReleaseApiResponse(CoreResponse* response) {
  FreeHostValue(response->body);
  std::free(const_cast<char*>(response->error));
  response->error = nullptr;
  ++FakeCore::apiReleases;
  --FakeCore::outstanding;
}

// The body must be zeroed before ReleaseApiResponse runs, because that would free storage still
// owned by the script. The release is counted like an ordinary one.
void VARN_CDECL ReleaseLentApiResponse(CoreResponse* response) {
  std::memset(&response->body, 0, sizeof(response->body));  // the caller keeps it
  ReleaseApiResponse(response);
}

void VARN_CDECL ReleaseHttpResponse(HttpResponseRecord* response) {
  FreeHeaders(response->headers, response->headerCount);
  std::free(const_cast<uint8_t*>(response->body));
  std::memset(response, 0, sizeof(*response));
  ++FakeCore::httpReleases;
  --FakeCore::outstanding;
}

}  // namespace

// Fills the table with captureless lambdas, which reach this object through Of. Most of them note
// a line in the trace; the handlers then keep a record and call the script's callback, if one is
// set.
FakeCore::FakeCore() {
  table_.core = this;
  table_.api.callApi = [](const CoreApi* api, CoreResponse* response, CoreRequest* request) {
    Of(api).ServeCallApi(response, request);
  };
  table_.api.sendHttpRequest = [](const CoreApi* api, HttpResponseRecord* response, HttpRequestRecord* request) {
    Of(api).ServeHttp(response, request);
  };
  table_.api.sendEvent = [](const CoreApi* api, CoreEventRecord* event) {
    FakeCore& core = Of(api);
    // The payload is turned into JSON text at once, so the record stays readable after the
    // caller's event is gone. The context stays a bare pointer.
    SentEvent sent{event->name ? event->name : "", HostValueToJson(event->payload), event->extra, event->context};
    core.Record("SendEvent " + sent.name);
    if (core.recording) {
      std::lock_guard lock(core.mutex_);
      core.sentEvents_.push_back(sent);
    }
    // Called after the lock is released, so the callback may read the records or deliver events
    // itself. It runs even when recording is off.
    if (core.onEvent) core.onEvent(sent);
  };
  table_.api.subscribe = [](const CoreApi* api, const char* name, uint32_t handle, EventDeliveryFunction deliver,
                            void* context, uint32_t mode) {
    FakeCore& core = Of(api);
    std::string text = name ? name : "";
    // Gives a line such as "Subscribe name 1", with the mode last. Record locks mutex_ itself, so
    // it has to come before this handler's own lock.
    core.Record("Subscribe " + text + " " + std::to_string(mode));
    std::lock_guard lock(core.mutex_);
    // Kept whether or not recording is on, because Deliver finds its targets here.
    core.subscriptions_.push_back({text, handle, deliver, context, mode});
  };
  table_.api.unsubscribe = [](const CoreApi* api, const char* name, uint32_t handle) {
    FakeCore& core = Of(api);
    std::string text = name ? name : "";
    core.Record("Unsubscribe " + text);
    std::lock_guard lock(core.mutex_);
    // Noted even when no subscription matches, so the list shows the calls made and not the
    // entries removed.
    core.unsubscribed_.push_back(text);
    std::erase_if(core.subscriptions_,
                  [&](const Subscription& s) { return s.name == text && s.handle == handle; });
  };
  table_.api.reserved = [](const CoreApi* api, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t) {
    Of(api).Record("Reserved");
  };
  table_.api.yield = [](const CoreApi* api) { Of(api).Record("Yield"); };
  table_.api.beginWait = [](const CoreApi* api, const char* text, uint32_t flags) {
    Of(api).Record(std::string("BeginWait ") + (text ? text : "") + " " + std::to_string(flags));
  };
  table_.api.endWait = [](const CoreApi* api) { Of(api).Record("EndWait"); };
  table_.api.logMessage = [](const CoreApi* api, int32_t level, const char* message) {
    FakeCore& core = Of(api);
    LoggedMessage logged{level, message ? message : ""};
    {
      std::lock_guard lock(core.mutex_);
      // Log messages are kept regardless of the recording switch and do not appear in the trace.
      core.logged_.push_back(logged);
    }
    if (core.onLog) core.onLog(logged);
  };
}

const CoreContext* FakeCore::Context(uint32_t pluginHandle) {
  context_ = CoreContext{&table_.api, pluginHandle};
  return &context_;
}

void FakeCore::Record(std::string line) {
  if (!recording) return;
  std::lock_guard lock(mutex_);
  trace_.push_back(std::move(line));
}

// Copies the request into an ApiCall, records it, asks onCallApi for a reply and builds the
// response from that. The caller gets a release function with it and must call it to free the
// parts and settle the counters.
void FakeCore::ServeCallApi(CoreResponse* response, CoreRequest* request) {
  ApiCall call;
  call.method = request->method;
  call.path = request->path ? request->path : "";
  call.namedValueCount = request->namedValueCount;
  // Only the first named value is kept; namedValueCount tells whether there were more. A null name
  // marks it as a positional argument.
  if (request->namedValues && request->namedValueCount > 0) {
    call.positional = request->namedValues[0].name == nullptr;
    call.argumentJson = HostValueToJson(request->namedValues[0].value);
  }
  call.pluginHandle = request->pluginHandle;
  // Sums up the request fields that ApiCall does not keep: true only if they are all null or zero,
  // so a test can check that the plug-in left them unset.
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
    // Without a script the call is answered like an unknown route.
    reply.status = 404;
    reply.error = "Not found";
  }
  response->status = reply.status;
  // The text is copied to the heap because reply ends with this function, and ReleaseApiResponse
  // frees it with std::free.
  if (reply.error) response->error = CopyText(*reply.error);
  // The first source set wins: a stream, then a lent raw body, then a copied raw body, then the
  // JSON text. A reply with both a stream and bodyJson sends only the stream.
  if (reply.stream) {
    auto* stream = new FakeStream{*reply.stream, 0};
    response->readStream = &ReadStream;
    response->closeStream = &CloseStream;
    response->stream = stream;
    response->streamSize = reply.streamSize;
    ++outstanding;
  } else if (reply.lendRawBody) {
    // Hands over the script's own value without a deep copy, so the script must keep its storage
    // alive until the response is released.
    response->body = reply.rawBody;
  } else if (reply.rawBody.kind != kHostEmpty) {
    CopyHostValue(reply.rawBody, response->body);
  } else {
    JsonToHostValue(reply.bodyJson, response->body);
  }
  // The release function must match how the body was given: the ordinary one would free a lent
  // body.
  response->release = reply.lendRawBody ? &ReleaseLentApiResponse : &ReleaseApiResponse;
  ++outstanding;
}

void FakeCore::ServeHttp(HttpResponseRecord* response, HttpRequestRecord* request) {
  HttpCall call;
  call.method = request->method;
  call.url = request->url ? request->url : "";
  // A count without a header array is read as no headers, and null names or values become empty
  // strings.
  for (uint32_t i = 0; request->headers && i < request->headerCount; ++i)
    call.headers.emplace_back(request->headers[i].name ? request->headers[i].name : "",
                              request->headers[i].value ? request->headers[i].value : "");
  // Taken by length rather than up to a zero byte, so binary bodies are recorded whole.
  if (request->body) call.body.assign(reinterpret_cast<const char*>(request->body), request->bodyLength);
  call.setting = request->setting;
  call.flag = request->flag;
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
    // Without a script the request fails at the connection, with a short text as its body.
    reply.connectionStatus = kConnectionFailed;
    reply.body = "no server";
  }
  response->connectionStatus = reply.connectionStatus;
  response->status = reply.status;
  // Scripts a header count with no array behind it: two scripted headers give a count of 3, and
  // none gives 1, so the count is never zero.
  if (reply.nullHeaders) {
    response->headerCount = static_cast<uint32_t>(reply.headers.size() + 1);
  } else if (!reply.headers.empty()) {
    // The array comes from calloc and not new, since the release side frees answers with the C
    // allocator.
    auto* headers = static_cast<HostHeader*>(std::calloc(reply.headers.size(), sizeof(HostHeader)));
    for (size_t i = 0; i < reply.headers.size(); ++i) {
      headers[i].name = CopyText(reply.headers[i].first);
      headers[i].value = CopyText(reply.headers[i].second);
    }
    response->headers = headers;
    response->headerCount = static_cast<uint32_t>(reply.headers.size());
  }
  // An empty body leaves body and bodyLength as the caller passed them in.
  if (!reply.body.empty()) {
    auto* body = static_cast<uint8_t*>(std::malloc(reply.body.size()));
    std::memcpy(body, reply.body.data(), reply.body.size());
    response->body = body;
    response->bodyLength = static_cast<uint32_t>(reply.body.size());
  }
  response->release = &ReleaseHttpResponse;
  ++outstanding;
}

void DeliverEvent(EventDeliveryFunction deliver, void* context, const std::string& name, const HostValue& payload,
                  uint32_t extra) {
  // Passes name and payload on without owning them; they need to last only until deliver returns.
  CoreEventRecord record{};
  record.name = name.c_str();
  record.payload = payload;
  record.extra = extra;
  record.context = context;
  deliver(&record);
}

// Builds the payload once, shares it among the subscribers and frees it after the last delivery,
// so none of them may keep pointers into it.
int FakeCore::Deliver(const std::string& name, const std::string& payloadJson, uint32_t extra) {
  HostValue payload{};
  JsonToHostValue(payloadJson, payload);
  int count = DeliverValue(name, payload, extra);
  FreeHostValue(payload);
  return count;
}

int FakeCore::DeliverValue(const std::string& name, const HostValue& payload, uint32_t extra) {
  // Copying the targets first lets a delivery subscribe or unsubscribe without blocking on mutex_
  // and without disturbing this loop.
  std::vector<Subscription> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Subscription& s : subscriptions_)
      if (s.name == name) targets.push_back(s);
  }
  for (const Subscription& s : targets) DeliverEvent(s.deliver, s.context, s.name, payload, extra);
  return static_cast<int>(targets.size());
}

// Like the getters below, returns a copy made under the lock, so a test can walk it while calls go
// on.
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
std::vector<Subscription> FakeCore::Subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}
std::vector<std::string> FakeCore::Unsubscribed() const {
  std::lock_guard lock(mutex_);
  return unsubscribed_;
}
std::vector<LoggedMessage> FakeCore::Logged() const {
  std::lock_guard lock(mutex_);
  return logged_;
}
// Subscriptions are left in place, since they are live state and not a record: Deliver still
// reaches them after a clear.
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
