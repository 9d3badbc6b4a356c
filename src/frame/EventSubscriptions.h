// EventSubscriptions.h - the plug-in's subscriptions of core events: one handler per
// event name, the one delivery function given to the core, and the end of them all.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "abi/CoreInterface.h"
#include "frame/CoreCalls.h"

namespace Varn::Client {

/// Core event subscriptions by name.
///
/// Threads: the core delivers events on several threads at once. The handler table is
/// guarded by a mutex that is never held while a handler or the core runs.
class EventSubscriptions {
 public:
  using DeliveryHandler = std::function<void(CoreEventRecord& event)>;

  /// `core` carries the calls and must outlive this object.
  explicit EventSubscriptions(CoreCalls& core) : core_(core) {}
  EventSubscriptions(const EventSubscriptions&) = delete;
  EventSubscriptions& operator=(const EventSubscriptions&) = delete;

  /// Sets the handler of `name`, replacing an earlier one, then subscribes `name` at
  /// the core with `mode`.
  void Subscribe(const std::string& name, DeliveryHandler handler, uint32_t mode);
  /// Unsubscribes `name` at the core, then forgets its handler.
  void Unsubscribe(const std::string& name);
  /// Unsubscribes each name with a handler at the core once, then empties the table.
  void UnsubscribeAll();

 private:
  /// The one delivery function given to the core; the record's context is the object.
  static void VARN_CDECL DeliverEvent(CoreEventRecord* event) noexcept;

  CoreCalls& core_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DeliveryHandler> handlers_;
};

}  // namespace Varn::Client
