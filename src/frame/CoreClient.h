// CoreClient.h - the plug-in's connection to the core: requests through the core,
// resource events and subscriptions, service-proxy answers and telemetry.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/BindingConversion.h"
#include "binding/BindingRegistry.h"
#include "diagnostics/Format.h"
#include "diagnostics/Log.h"
#include "abi/CoreInterface.h"
#include "abi/EventName.h"  // MakeEventName
#include "frame/Expected.h"
#include "frame/FrameTypes.h"
#include "remoting/RemotingRecords.h"
#include "remoting/Route.h"

namespace Varn::HttpBaseTransport {

/// An outside HTTP request as the plug-in builds it; the setting and the flag travel
/// to the core unchanged (the core gives them their meaning).
struct Request {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;  ///< bytes
  uint64_t setting = 0;
  bool flag = false;
};

}  // namespace Varn::HttpBaseTransport

namespace Varn::Client {

/// The native form of the core's answer to an outside request.
struct HttpResponse {
  int32_t connectionStatus = 0;  ///< -1, 0 or 2 as the core said; any other failure is 1
  uint32_t status = 0;
  bool decodeFailed = false;
  std::string errorText;
  std::map<std::string, std::string> headers;
  BindingProperty body;
};

/// The generic classification of an outside answer: connection failures, 404, other
/// non-2xx statuses and undecodable bodies fail; otherwise the body is the value.
RemotingResponse ToResponse(const HttpResponse& response);
/// The same, moving the body into the response instead of copying it.
RemotingResponse ToResponse(HttpResponse&& response);
/// A failed response with status 500 and `message` ("Internal server error" when empty).
RemotingResponse InternalServerError(std::string_view message);
/// A failed response with status 404 and `message` ("Not found" when empty).
RemotingResponse NotFound(std::string_view message);

/// True when `path` matches `pattern`, where "*" stands for a run of characters other
/// than "/". No backtracking: a "*" takes everything up to the next "/".
bool MatchResourcePattern(std::string_view pattern, std::string_view path);

class CoreClient;

/// Posts telemetry events to the client's telemetry endpoint through the core.
class TelemetrySender {
 public:
  explicit TelemetrySender(CoreClient& client) : client_(client) {}
  /// POSTs "/telemetry/v1/events/<name>" with `fields` and returns a future that already
  /// holds the outcome: the post completes on the calling thread.
  std::future<Expected<void>> PostTelemetry(std::string_view eventName,
                                             const std::map<std::string, std::string>& fields);

 private:
  CoreClient& client_;
};

/// Base of every plug-in object. Holds what the plug-in needs to talk to the core; the
/// raw calls into the core are implemented by Plugin, which owns the core's context.
///
/// Threads: the core delivers events and serves requests on several threads at once.
/// The handler tables are guarded by one mutex that is never held while a handler or
/// the core runs; the service-proxy tables have a mutex of their own.
class CoreClient {
 public:
  using DeliveryHandler = std::function<void(CoreEventRecord& event)>;
  using ResourceHandler = std::function<void(const PluginResourceEvent& event)>;
  using ServiceProxyHandler = std::function<void(const AppModule::PluginServiceProxyResponse& answer)>;

  CoreClient();
  virtual ~CoreClient();
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  /// Counts a subscription of the path's core event; the first one subscribes at the core.
  virtual void SubscribeResource(const std::string& path);
  /// Undoes one SubscribeResource; the last one unsubscribes at the core.
  virtual void UnsubscribeResource(const std::string& path);
  /// Unsubscribes every core event and empties the handler tables.
  virtual void OnShutdown();

  // Calls into the core, in its table's order.
  virtual void CallApi(CoreResponse* response, CoreRequest* request) = 0;
  virtual void SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) = 0;
  virtual void SendEvent(CoreEventRecord* event) = 0;
  virtual void Subscribe(const char* eventName, uint32_t handle, EventDeliveryFunction deliver, void* context,
                         uint32_t mode) = 0;
  virtual void Unsubscribe(const char* eventName, uint32_t handle) = 0;
  virtual void Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) = 0;
  virtual void Yield() = 0;
  virtual void BeginWait(const std::string& text, uint32_t flags) = 0;
  virtual void EndWait() = 0;

  uint32_t PluginHandle() const { return pluginHandle_; }
  const std::string& UserAgent() const { return userAgent_; }
  const BindingRegistry* Registry() const { return registry_; }

  // --- Requests through the core ---------------------------------------------------

  /// Calls another plug-in's REST endpoint through the core with `argument` as the one
  /// positional value and converts the answer to T. With T = void the answer's body is
  /// not read. Failures: code 400 when the argument does not convert (nothing is sent),
  /// the core's status with its error text, or code 0 when the answer does not read or
  /// convert.
  template <typename T, typename A>
  Expected<T> CallApi(HttpMethod method, std::string_view path, const A& argument);

  /// Sends an outside HTTP request through the core and waits for its answer. A URL,
  /// header name or header value holding CR, LF or NUL is not sent: the answer is the
  /// connection failure 1 with a text saying so.
  HttpResponse SendHttpRequest(const HttpBaseTransport::Request& request);

  // --- Resources -------------------------------------------------------------------

  /// Follows a resource: `handler` receives its changes converted to T (a default T for
  /// Delete) and, for an exact path, its current state as a Create. A "*" in the path
  /// stands for one segment's characters.
  template <typename T>
  void ObserveResource(const std::string& path, std::function<void(const ResourceEvent<T>&)> handler);
  /// Publishes a change of an own resource, under its specific event name and
  /// "OnJsonApiEvent".
  template <typename T>
  void PublishResource(PluginResourceEventType type, const std::string& path, const T& value);
  void PublishResourceDeleted(const std::string& path);
  /// Sends `event` under its specific core event name and, when different, under `name`.
  Expected<void> SendResourceEvent(const std::string& name, const PluginResourceEvent& event);
  /// Calls the exact handler of the event's path, then every matching pattern handler.
  void RouteResourceEvent(const PluginResourceEvent& event);
  /// Core subscriptions not yet undone for a core event name (0 when none).
  int32_t SubscriptionCount(const std::string& eventName) const;

  // --- Service proxy and telemetry ---------------------------------------------------

  /// Subscribes the three service-proxy events (mode 1).
  void SubscribeServiceProxyEvents();
  /// Waits for the answer with `key` (a uuid, or "service.method"); an answer that
  /// arrived earlier is handed over at once.
  void AddPendingServiceProxyHandler(const std::string& key, ServiceProxyHandler handler);
  /// Handles async answers of "service.method".
  void AddAsyncServiceProxyHandler(const std::string& key, ServiceProxyHandler handler);
  void OnServiceProxyUuidEvent(const AppModule::PluginServiceProxyResponse& answer);
  void OnServiceProxyMethodEvent(const AppModule::PluginServiceProxyResponse& answer);
  void OnServiceProxyAsyncEvent(const AppModule::PluginServiceProxyResponse& answer);
  /// Answers kept until their handler arrives.
  size_t ReceivedServiceProxyAnswers() const;

  /// Null until Initialize.
  TelemetrySender* Telemetry() const { return telemetry_.get(); }

 protected:
  /// The one delivery function given to the core; the record's context is the object.
  static void VARN_CDECL DeliverEvent(CoreEventRecord* event) noexcept;
  void SubscribeEvent(const std::string& name, DeliveryHandler handler, uint32_t mode);
  void CreateTelemetrySender() { telemetry_ = std::make_unique<TelemetrySender>(*this); }

  BindingRegistry* registry_ = nullptr;  // owned by Plugin; set during the handshake
  uint32_t pluginHandle_ = 0;            // 0 until Initialize
  std::string userAgent_;

 private:
  /// Sends the request with `argument` (already converted) and reads the answer's body
  /// unless `readBody` is false.
  Expected<BindingProperty> CallApiValue(HttpMethod method, std::string_view path, const BindingResult& argument,
                                         bool readBody);
  void StoreResourceHandler(const std::string& path, ResourceHandler handler);
  void FulfilLocked();

  mutable std::mutex handlersMutex_;
  std::unordered_map<std::string, DeliveryHandler> eventHandlers_;
  std::unordered_map<std::string, int32_t> subscriptionCounts_;
  std::unordered_map<std::string, ResourceHandler> exactResourceHandlers_;
  std::vector<std::pair<std::string, ResourceHandler>> patternResourceHandlers_;

  mutable std::recursive_mutex serviceProxyMutex_;  // handlers run under it and may register
  std::map<std::string, ServiceProxyHandler> pendingServiceProxyHandlers_;
  std::map<std::string, AppModule::PluginServiceProxyResponse> receivedServiceProxyAnswers_;
  std::map<std::string, ServiceProxyHandler> asyncServiceProxyHandlers_;

  std::unique_ptr<TelemetrySender> telemetry_;
};

// --- Templates ---------------------------------------------------------------------

template <typename T, typename A>
Expected<T> CoreClient::CallApi(HttpMethod method, std::string_view path, const A& argument) {
  BindingResult converted = FromNative(argument, *registry_);
  Expected<BindingProperty> answer = CallApiValue(method, path, converted, !std::is_void_v<T>);
  if (!answer) return answer.GetError();
  if constexpr (std::is_void_v<T>) {
    return {};
  } else if constexpr (std::is_same_v<T, BindingProperty>) {
    return std::move(answer).Value();
  } else {
    T out{};
    BindingResult result = ToNative(answer.Value(), out, *registry_, "<result>");
    if (!result.IsOk())
      return Error{0, Format("Error converting response for %1 %2: %3", HttpMethodText(method), path,
                             result.GetError())};
    return out;
  }
}

template <typename T>
void CoreClient::ObserveResource(const std::string& path, std::function<void(const ResourceEvent<T>&)> handler) {
  const BindingRegistry* registry = registry_;
  ResourceHandler adapter = [registry, handler = std::move(handler)](const PluginResourceEvent& event) {
    ResourceEvent<T> typed{event.uri, event.eventType, T{}};
    if (event.eventType != PluginResourceEventType::Delete) {
      BindingResult result = ToNative(event.data, typed.data, *registry, "<value>");
      if (!result.IsOk()) {
        Trace("Couldn't convert %s for resource \"%s\": %s", StaticType::Name<T>(), event.uri.c_str(),
              result.GetError().c_str());
        return;
      }
    }
    handler(typed);
  };
  StoreResourceHandler(path, adapter);
  SubscribeResource(path);
  if (path.find('*') != std::string::npos) return;
  Expected<BindingProperty> current = CallApi<BindingProperty>(HttpMethod::Get, path, BindingProperty());
  if (!current) return;
  adapter(PluginResourceEvent{path, PluginResourceEventType::Create, std::move(current).Value()});
}

template <typename T>
void CoreClient::PublishResource(PluginResourceEventType type, const std::string& path, const T& value) {
  BindingResult converted = FromNative(value, *registry_);
  if (!converted.IsOk()) {
    Trace("Couldn't convert resource %s for event uri \"%s\"", StaticType::Name<T>(), path.c_str());
    return;
  }
  (void)SendResourceEvent("OnJsonApiEvent", PluginResourceEvent{path, type, std::move(converted.Value())});
}

}  // namespace Varn::Client
