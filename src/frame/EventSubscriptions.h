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

  /// `core` carries the calls and must outlive this object. Every subscription hands the
  /// core `context` and `deliver`: the owner's object (the plug-in object of the
  /// handshake, the one pointer a core knows the plug-in by) and its delivery function,
  /// which finds these subscriptions from it and calls Deliver.
  EventSubscriptions(CoreCalls& core, void* context, EventDeliveryFunction deliver)
      : core_(core), context_(context), deliver_(deliver) {}
  EventSubscriptions(const EventSubscriptions&) = delete;
  EventSubscriptions& operator=(const EventSubscriptions&) = delete;

  /// Sets the handler of `name`, replacing an earlier one, then subscribes `name` at
  /// the core with `mode`.
  void Subscribe(const std::string& name, DeliveryHandler handler, uint32_t mode);
  /// Unsubscribes `name` at the core, then forgets its handler.
  void Unsubscribe(const std::string& name);
  /// Unsubscribes each name with a handler at the core once, then empties the table.
  void UnsubscribeAll();
  /// Runs the handler of the event's name; an event without one, or that its handler
  /// cannot handle, is dropped. Nothing escapes.
  void Deliver(CoreEventRecord& event) noexcept;

 private:
  CoreCalls& core_;
  void* const context_;
  const EventDeliveryFunction deliver_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DeliveryHandler> handlers_;
};

}  // namespace Varn::Client
