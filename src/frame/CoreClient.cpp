// CoreClient.cpp - requests through the core, resource events, service-proxy answers,
// telemetry and shutdown of the core connection.
#include "frame/CoreClient.h"

#include <algorithm>
#include <cstring>

#include "encodings/Json.h"
#include "remoting/HostValues.h"

namespace Varn::Client {
namespace {

using AppModule::PluginServiceProxyResponse;

constexpr uint32_t kStreamChunk = 4096;
// A stream's announced size comes from outside: reserve no more than this up front and
// let the text grow past it if the stream really is that long.
constexpr uint32_t kMaxStreamReserve = 16u << 20;

/// A host value as a value tree; the error is the conversion's message.
Expected<BindingProperty> ValueFromHost(const HostValue& in, std::string_view name) {
  CoreResponse scratch{};  // where the conversion reports a failure
  BindingProperty value;
  if (FromHostValue(HostErrorHolder::Of(scratch), value, in, name)) return value;
  Error error{0, scratch.error ? scratch.error : ""};
  ReleaseCoreResponse(&scratch);
  return error;
}

template <typename T>
bool DecodePayload(const BindingRegistry& registry, const CoreEventRecord& event, T& out) {
  Expected<BindingProperty> value = ValueFromHost(event.payload, "<result>");
  if (!value) {
    Trace("Couldn't convert payload %s for event %s: %s", StaticType::Name<T>(), event.name,
          value.GetError().message.c_str());
    return false;
  }
  BindingResult converted = ToNative(value.Value(), out, registry, "<result>");
  if (!converted.IsOk()) {
    Trace("Couldn't convert payload %s for event %s: %s", StaticType::Name<T>(), event.name,
          converted.GetError().c_str());
    return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// The native answer of an outside request; `requestText` is "<method> <url>".
HttpResponse BuildHttpResponse(const HttpResponseRecord& record, const std::string& requestText) {
  HttpResponse response;
  int32_t wire = record.connectionStatus;
  response.connectionStatus =
      wire == kConnectionUnexplained || wire == kConnectionAnswered || wire == kConnectionTimedOut ? wire : kConnectionFailed;
  if (wire != kConnectionAnswered) {
    if (record.body) response.errorText.assign(reinterpret_cast<const char*>(record.body), record.bodyLength);
    Trace("Couldn't connect to %s: %d - %s", requestText.c_str(), wire, response.errorText.c_str());
    return response;
  }
  response.status = record.status;
  if (record.headerCount != 0 && !record.headers) {
    // Each step stops at the first failure: a broken header array is not cured by a good body.
    response.decodeFailed = true;
    response.errorText = Format("Error converting response for %1: headers was null", requestText);
    Trace("Couldn't convert external request headers to %s: %s", "map", response.errorText.c_str());
    return response;
  }
  for (uint32_t i = 0; i < record.headerCount; ++i) {
    const HostHeader& header = record.headers[i];
    response.headers[header.name ? header.name : ""] = header.value ? header.value : "";
  }
  if (!record.body || record.bodyLength == 0) {
    response.decodeFailed = true;
    response.errorText = Format("Error converting response for %1: body was empty", requestText);
    Trace("Couldn't convert external request body to %s: %s", "BindingProperty", response.errorText.c_str());
    return response;
  }
  BindingResult decoded = FromJson(std::string(reinterpret_cast<const char*>(record.body), record.bodyLength));
  if (!decoded.IsOk()) {
    response.decodeFailed = true;
    response.errorText = Format("Error deserializing json response for %1: %2", requestText, decoded.GetError());
    Trace("Couldn't convert external request body to %s: %s", "BindingProperty", response.errorText.c_str());
    return response;
  }
  response.decodeFailed = false;
  response.body = std::move(decoded.Value());
  return response;
}

}  // namespace

// --- Classification ------------------------------------------------------------------

RemotingResponse InternalServerError(std::string_view message) {
  RemotingResponse response;
  response.status = 500;
  response.SetError(message.empty() ? std::string_view("Internal server error") : message);
  return response;
}

RemotingResponse NotFound(std::string_view message) {
  RemotingResponse response;
  response.status = 404;
  response.SetError(message.empty() ? std::string_view("Not found") : message);
  return response;
}

RemotingResponse ToResponse(const HttpResponse& response) {
  HttpResponse copy = response;
  return ToResponse(std::move(copy));
}

RemotingResponse ToResponse(HttpResponse&& response) {
  if (response.connectionStatus != kConnectionAnswered)
    return InternalServerError(Format("Could not connect to the server: %1", response.errorText));
  if (response.status == 404) return NotFound("Not found");
  if (response.status < 200 || response.status >= 300)
    return InternalServerError(
        Format("Received an error status from the server: %1 - %2", response.status, response.errorText));
  if (!response.decodeFailed) {
    RemotingResponse success;
    success.result = BindingResult(std::move(response.body));
    return success;
  }
  return InternalServerError(
      Format("Could not decode body returned from the server: %1 - %2", response.status, response.errorText));
}

// --- Names and patterns --------------------------------------------------------------

bool MatchResourcePattern(std::string_view pattern, std::string_view path) {
  size_t p = 0;
  size_t s = 0;
  while (p < pattern.size()) {
    if (s == path.size()) return false;  // the path ended while the pattern goes on
    if (pattern[p] != '*') {
      if (pattern[p] != path[s]) return false;
      ++p;
      ++s;
      continue;
    }
    if (path[s] == '/') {  // the "*" is done at the next "/"
      ++p;
      continue;
    }
    ++s;
    if (s == path.size()) ++p;
  }
  return s == path.size();
}

// --- Lifecycle -----------------------------------------------------------------------

CoreClient::CoreClient() = default;
CoreClient::~CoreClient() = default;

void CoreClient::OnShutdown() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(handlersMutex_);
    for (const auto& entry : eventHandlers_) names.push_back(entry.first);
  }
  for (const std::string& name : names) Unsubscribe(name.c_str(), pluginHandle_);
  {
    std::lock_guard lock(handlersMutex_);
    eventHandlers_ = {};
  }
  {
    std::lock_guard lock(serviceProxyMutex_);
    pendingServiceProxyHandlers_.clear();
    receivedServiceProxyAnswers_.clear();
    asyncServiceProxyHandlers_.clear();
  }
  std::lock_guard lock(handlersMutex_);
  exactResourceHandlers_ = {};
  patternResourceHandlers_ = {};
}

// --- Requests through the core -------------------------------------------------------

Expected<BindingProperty> CoreClient::CallApiValue(HttpMethod method, std::string_view path,
                                                   const BindingResult& argument, bool readBody) {
  const char* methodName = HttpMethodText(method);
  if (!argument.IsOk()) {
    Expected<void> conversion = Error{0, argument.GetError()};
    return Error{400, Format("Request not sent: Error converting parameters for %1 %2: %3", methodName, path,
                             conversion)};
  }
  HostNamedValue named{};
  if (!ToHostValue(named.value, argument.Value(), registry_))
    return Error{400, Format("Request not sent: Error converting parameters for %1 %2: %3", methodName, path,
                             "out of memory")};
  std::string pathText(path);
  CoreRequest request{};
  request.method = HttpMethodCode(method);
  request.path = pathText.c_str();
  request.namedValues = &named;
  request.namedValueCount = 1;
  request.pluginHandle = pluginHandle_;
  CoreResponse response{};
  CallApi(&response, &request);

  Expected<BindingProperty> result = BindingProperty();
  if (response.error) {
    result = Error{static_cast<int32_t>(response.status),
                   Format("Error response for %1 %2: %3", methodName, path, response.error)};
  } else if (!readBody) {
    // The caller wants only the outcome.
  } else if (response.readStream) {
    std::string text;
    text.reserve(std::min<uint64_t>(response.streamSize & 0xFFFFFFFFu, kMaxStreamReserve));
    bool readFailed = false;
    for (;;) {
      size_t used = text.size();
      text.resize(used + kStreamChunk);
      uint32_t count = kStreamChunk;
      uint8_t more = 0;
      bool ok = response.readStream(response.stream, text.data() + used, &count, &more) != 0;
      if (!ok || count > kStreamChunk) {  // a count beyond the buffer is a broken stream
        text.resize(used);
        readFailed = true;
        break;
      }
      text.resize(used + count);
      if (!more) break;
      if (count < kStreamChunk) {
        BeginWait("Wait: yield", 0);
        Yield();
        EndWait();
      }
    }
    if (response.closeStream) response.closeStream(response.stream);
    BindingResult decoded;
    if (readFailed)
      decoded.SetError("Stream read error");
    else
      decoded = FromJson(text);
    if (decoded.IsOk())
      result = std::move(decoded.Value());
    else
      result = Error{0, Format("Error reading streamed response for %1 %2: %3", methodName, path,
                               decoded.GetError())};
  } else {
    Expected<BindingProperty> value = ValueFromHost(response.body, "<result>");
    if (value)
      result = std::move(value);
    else
      result = Error{0, Format("Error converting response for %1 %2: %3", methodName, path,
                               value.GetError().message)};
  }
  if (response.release) response.release(&response);
  ReleaseHostValue(named.value);
  return result;
}

HttpResponse CoreClient::SendHttpRequest(const HttpBaseTransport::Request& request) {
  // A CR or LF would start a header line of the caller's choosing, and a NUL would cut
  // the text where it crosses to the core: such a request is not sent at all.
  auto breaksLine = [](const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  };
  bool unsafe = breaksLine(request.url);
  for (const auto& [name, value] : request.headers) unsafe = unsafe || breaksLine(name) || breaksLine(value);
  if (unsafe) {
    HttpResponse refused;
    refused.connectionStatus = kConnectionFailed;
    refused.errorText = "The request holds a CR, LF or NUL character in its URL or a header; it was not sent";
    return refused;
  }
  std::vector<HostHeader> headers;
  headers.reserve(request.headers.size() + 1);
  bool hasAgent = std::any_of(request.headers.begin(), request.headers.end(),
                              [](const auto& header) { return EqualsIgnoringCase(header.first, "user-agent"); });
  if (!hasAgent) headers.push_back({"user-agent", userAgent_.c_str()});
  for (const auto& [name, value] : request.headers) headers.push_back({name.c_str(), value.c_str()});

  // Wire texts are used as they stand: never cut like formatted messages.
  HttpRequestRecord record{};
  record.method = HttpMethodCode(request.method);
  record.url = request.url.c_str();
  record.headers = headers.data();
  record.headerCount = static_cast<uint32_t>(headers.size());
  record.body = reinterpret_cast<const uint8_t*>(request.body.data());
  record.bodyLength = static_cast<uint32_t>(request.body.size());
  record.setting = static_cast<uint32_t>(request.setting);
  record.flag = request.flag ? 1 : 0;

  HttpResponseRecord answer{};
  SendHttpRequest(&answer, &record);
  HttpResponse response = BuildHttpResponse(answer, Format("%1 %2", HttpMethodText(request.method), request.url));
  if (answer.release) answer.release(&answer);
  return response;
}

// --- Resources -----------------------------------------------------------------------

void CoreClient::SubscribeEvent(const std::string& name, DeliveryHandler handler, uint32_t mode) {
  {
    std::lock_guard lock(handlersMutex_);
    eventHandlers_[name] = std::move(handler);
  }
  Subscribe(name.c_str(), pluginHandle_, &CoreClient::DeliverEvent, this, mode);
}

void CoreClient::SubscribeResource(const std::string& path) {
  std::string name = MakeEventName(path);
  {
    std::lock_guard lock(handlersMutex_);
    if (++subscriptionCounts_[name] != 1) return;
  }
  Trace("Subscribing to event: %s", name.c_str());
  SubscribeEvent(
      name,
      [this](CoreEventRecord& record) {
        PluginResourceEvent event;
        if (!DecodePayload(*registry_, record, event)) return;
        Trace("Handling event %s", record.name);
        RouteResourceEvent(event);
      },
      kSubscribeResourceEvents);
}

void CoreClient::UnsubscribeResource(const std::string& path) {
  std::string name = MakeEventName(path);
  {
    std::lock_guard lock(handlersMutex_);
    auto count = subscriptionCounts_.find(name);
    if (count == subscriptionCounts_.end() || count->second <= 0) return;
    if (--count->second != 0) return;
  }
  Unsubscribe(name.c_str(), pluginHandle_);
  {
    std::lock_guard lock(handlersMutex_);
    eventHandlers_.erase(name);
  }
  Trace("Unsubscribing to event: %s", name.c_str());
}

int32_t CoreClient::SubscriptionCount(const std::string& eventName) const {
  std::lock_guard lock(handlersMutex_);
  auto count = subscriptionCounts_.find(eventName);
  return count == subscriptionCounts_.end() ? 0 : count->second;
}

void CoreClient::StoreResourceHandler(const std::string& path, ResourceHandler handler) {
  std::lock_guard lock(handlersMutex_);
  if (path.find('*') == std::string::npos) {
    exactResourceHandlers_[path] = std::move(handler);
    return;
  }
  for (auto& entry : patternResourceHandlers_) {
    if (entry.first == path) {
      entry.second = std::move(handler);
      return;
    }
  }
  patternResourceHandlers_.emplace_back(path, std::move(handler));
}

void VARN_CDECL CoreClient::DeliverEvent(CoreEventRecord* event) noexcept {
  if (!event || !event->name || !event->context) return;
  auto* self = static_cast<CoreClient*>(event->context);
  DeliveryHandler handler;
  {
    std::lock_guard lock(self->handlersMutex_);
    auto found = self->eventHandlers_.find(event->name);
    if (found == self->eventHandlers_.end()) return;
    handler = found->second;
  }
  try {
    handler(*event);
  } catch (...) {
    // Nothing may escape into the core; an event that cannot be handled is dropped.
  }
}

void CoreClient::RouteResourceEvent(const PluginResourceEvent& event) {
  std::string path = event.uri;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  ResourceHandler exact;
  std::vector<ResourceHandler> patterns;
  {
    std::lock_guard lock(handlersMutex_);
    auto found = exactResourceHandlers_.find(path);
    if (found != exactResourceHandlers_.end()) exact = found->second;
    for (const auto& [pattern, handler] : patternResourceHandlers_)
      if (MatchResourcePattern(pattern, path)) patterns.push_back(handler);
  }
  if (exact) exact(event);
  for (const ResourceHandler& handler : patterns) handler(event);
}

Expected<void> CoreClient::SendResourceEvent(const std::string& name, const PluginResourceEvent& event) {
  BindingResult value = FromNative(event, *registry_);
  if (!value.IsOk()) return Error{0, value.GetError()};
  std::string specific = MakeEventName(event.uri);
  Trace("Sending event: %s", specific.c_str());
  CoreEventRecord record{};
  if (!ToHostValue(record.payload, value.Value(), registry_)) {
    ReleaseHostValue(record.payload);
    return Error{0, "Couldn't convert the event to a host value"};
  }
  record.name = specific.c_str();
  SendEvent(&record);
  if (specific != name) {
    record.name = name.c_str();
    SendEvent(&record);
  }
  ReleaseHostValue(record.payload);
  return {};
}

void CoreClient::PublishResourceDeleted(const std::string& path) {
  (void)SendResourceEvent("OnJsonApiEvent", PluginResourceEvent{path, PluginResourceEventType::Delete, {}});
}

// --- Service proxy -------------------------------------------------------------------

void CoreClient::SubscribeServiceProxyEvents() {
  using Handler = void (CoreClient::*)(const PluginServiceProxyResponse&);
  const std::pair<const char*, Handler> events[] = {
      {"OnServiceProxyUuidEvent", &CoreClient::OnServiceProxyUuidEvent},
      {"OnServiceProxyMethodEvent", &CoreClient::OnServiceProxyMethodEvent},
      {"OnServiceProxyAsyncEvent", &CoreClient::OnServiceProxyAsyncEvent},
  };
  for (const auto& [name, member] : events) {
    SubscribeEvent(
        name,
        [this, member = member](CoreEventRecord& record) {
          PluginServiceProxyResponse answer;
          if (DecodePayload(*registry_, record, answer)) (this->*member)(answer);
        },
        kSubscribeServiceProxyEvents);
  }
}

void CoreClient::AddPendingServiceProxyHandler(const std::string& key, ServiceProxyHandler handler) {
  std::lock_guard lock(serviceProxyMutex_);
  pendingServiceProxyHandlers_[key] = std::move(handler);
  FulfilLocked();
}

void CoreClient::AddAsyncServiceProxyHandler(const std::string& key, ServiceProxyHandler handler) {
  std::lock_guard lock(serviceProxyMutex_);
  asyncServiceProxyHandlers_[key] = std::move(handler);
}

void CoreClient::OnServiceProxyUuidEvent(const PluginServiceProxyResponse& answer) {
  std::lock_guard lock(serviceProxyMutex_);
  receivedServiceProxyAnswers_[answer.uuid] = answer;
  FulfilLocked();
}

void CoreClient::OnServiceProxyMethodEvent(const PluginServiceProxyResponse& answer) {
  std::lock_guard lock(serviceProxyMutex_);
  receivedServiceProxyAnswers_[Format("%1.%2", answer.serviceName, answer.methodName)] = answer;
  FulfilLocked();
}

void CoreClient::OnServiceProxyAsyncEvent(const PluginServiceProxyResponse& answer) {
  std::string key = Format("%1.%2", answer.serviceName, answer.methodName);
  std::lock_guard lock(serviceProxyMutex_);
  auto handler = asyncServiceProxyHandlers_.find(key);
  if (handler == asyncServiceProxyHandlers_.end()) {
    Log(kLogError, kGroupDbg, "Could not find registered handler for async service proxy event %s", key.c_str());
    return;
  }
  handler->second(answer);
}

void CoreClient::FulfilLocked() {
  for (auto answer = receivedServiceProxyAnswers_.begin(); answer != receivedServiceProxyAnswers_.end(); ++answer) {
    auto pending = pendingServiceProxyHandlers_.find(answer->first);
    if (pending == pendingServiceProxyHandlers_.end()) continue;
    // Both entries leave the tables before the handler runs, so that it may register again.
    std::string key = answer->first;
    ServiceProxyHandler handler = std::move(pending->second);
    PluginServiceProxyResponse received = std::move(answer->second);
    pendingServiceProxyHandlers_.erase(pending);
    receivedServiceProxyAnswers_.erase(answer);
    handler(received);
    Log(kLogAlways, kGroupDbg, "Fulfilled service proxy request: %s", key.c_str());
    return;
  }
}

size_t CoreClient::ReceivedServiceProxyAnswers() const {
  std::lock_guard lock(serviceProxyMutex_);
  return receivedServiceProxyAnswers_.size();
}

// --- Telemetry -----------------------------------------------------------------------

std::future<Expected<void>> TelemetrySender::PostTelemetry(std::string_view eventName,
                                                           const std::map<std::string, std::string>& fields) {
  std::string path = "/telemetry/v1/events/";
  path += eventName;
  std::promise<Expected<void>> outcome;
  outcome.set_value(client_.CallApi<void>(HttpMethod::Post, path, fields));
  return outcome.get_future();
}

}  // namespace Varn::Client
