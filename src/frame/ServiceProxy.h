// ServiceProxy.h - service-proxy answers: pending handlers by key, answers kept until
// their handler arrives, and async handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "binding/BindingRegistry.h"
#include "frame/EventSubscriptions.h"
#include "frame/FrameTypes.h"

namespace Varn::Client {

/// Answers that no handler has claimed yet are kept up to this count: the oldest leave
/// first, so that a sender of answers nobody waits for cannot grow the plug-in.
inline constexpr size_t kMaxUnclaimedServiceProxyAnswers = 256;

/// The answers of the core's service proxy, from its three events.
///
/// Threads: the tables have a mutex of their own, held while a handler runs so that
/// answers are handed over one at a time; a handler may register again.
class ServiceProxy {
 public:
  using Handler = std::function<void(const AppModule::PluginServiceProxyResponse& answer)>;

  /// Subscribes through `subscriptions` and reads payloads with `registry`; both must
  /// outlive this object.
  ServiceProxy(EventSubscriptions& subscriptions, const BindingRegistry& registry)
      : subscriptions_(subscriptions), registry_(registry) {}
  ServiceProxy(const ServiceProxy&) = delete;
  ServiceProxy& operator=(const ServiceProxy&) = delete;

  /// Subscribes the three service-proxy events (mode 1).
  void SubscribeEvents();
  /// Waits for the answer with `key` (a uuid, or "service.method"); an answer that
  /// arrived earlier is handed over at once.
  void AddPendingHandler(const std::string& key, Handler handler);
  /// Handles async answers of "service.method".
  void AddAsyncHandler(const std::string& key, Handler handler);
  void OnUuidEvent(const AppModule::PluginServiceProxyResponse& answer);
  void OnMethodEvent(const AppModule::PluginServiceProxyResponse& answer);
  void OnAsyncEvent(const AppModule::PluginServiceProxyResponse& answer);
  /// Answers kept until their handler arrives (at most kMaxUnclaimedServiceProxyAnswers).
  size_t ReceivedAnswers() const;
  /// Forgets every handler and kept answer (at shutdown).
  void Clear();

 private:
  /// Keeps `answer` under `key` as the newest, replacing an earlier one of that key;
  /// beyond the limit the oldest kept answer leaves, with a log line.
  void KeepLocked(std::string key, const AppModule::PluginServiceProxyResponse& answer);
  void FulfilLocked();

  EventSubscriptions& subscriptions_;
  const BindingRegistry& registry_;

  mutable std::recursive_mutex mutex_;  // handlers run under it and may register
  std::map<std::string, Handler> pendingHandlers_;
  /// A kept answer and when it arrived, in the order of arrival.
  struct Received {
    AppModule::PluginServiceProxyResponse answer;
    uint64_t arrival = 0;
  };
  std::map<std::string, Received> receivedAnswers_;
  std::map<uint64_t, std::string> arrivals_;  // arrival -> key of each kept answer
  uint64_t nextArrival_ = 0;
  std::map<std::string, Handler> asyncHandlers_;
};

}  // namespace Varn::Client
