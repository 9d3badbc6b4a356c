// EventSubscriptions.cpp - core event handlers by name and their delivery.
#include "frame/EventSubscriptions.h"

#include <utility>
#include <vector>

namespace Varn::Client {

void EventSubscriptions::Subscribe(const std::string& name, DeliveryHandler handler, uint32_t mode) {
  {
    std::lock_guard lock(mutex_);
    // Storing comes before the core call, so an event that arrives at once is not dropped by
    // Deliver for want of a handler.
    handlers_[name] = std::move(handler);
  }
  core_.Subscribe(name.c_str(), core_.PluginHandle(), deliver_, context_, mode);
}

void EventSubscriptions::Unsubscribe(const std::string& name) {
  core_.Unsubscribe(name.c_str(), core_.PluginHandle());
  std::lock_guard lock(mutex_);
  handlers_.erase(name);
}

void EventSubscriptions::UnsubscribeAll() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    // The names are copied so that the core is called without the mutex, which Deliver needs on
    // other threads.
    for (const auto& entry : handlers_) names.push_back(entry.first);
  }
  for (const std::string& name : names) core_.Unsubscribe(name.c_str(), core_.PluginHandle());
  std::lock_guard lock(mutex_);
  handlers_ = {};
}

void EventSubscriptions::Deliver(CoreEventRecord& event) noexcept {
  if (!event.name) return;
  DeliveryHandler handler;
  try {
    // Locking and building the string key can throw, and an exception leaving a noexcept function
    // ends the process; hence the lookup has its own try.
    std::lock_guard lock(mutex_);
    auto found = handlers_.find(event.name);
    if (found == handlers_.end()) return;
    handler = found->second;
  } catch (...) {
    return;
  }
  try {
    handler(event);
  } catch (...) {
    // Nothing may escape into the core; an event that cannot be handled is dropped.
  }
}

}  // namespace Varn::Client
