// CoreResources.cpp - resource events: core event names, subscriptions counted per
// name, delivery to exact and pattern handlers, and publication of own resources.
#include "frame/CoreClient.h"

#include "frame/CoreClientDetail.h"
#include "remoting/HostValues.h"

namespace Varn::Client {

using Detail::DecodePayload;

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

// --- Resources -----------------------------------------------------------------------

void CoreClient::SubscribeEvent(const std::string& name, DeliveryHandler handler, uint32_t mode) {
  {
    // The handler is stored first, so an event delivered during Subscribe already finds it. The
    // lock ends before that call because DeliverEvent takes the same mutex.
    std::lock_guard lock(handlersMutex_);
    eventHandlers_[name] = std::move(handler);
  }
  Subscribe(name.c_str(), pluginHandle_, &CoreClient::DeliverEvent, this, mode);
}

void CoreClient::SubscribeResource(const std::string& path) {
  std::string name = MakeEventName(path);
  {
    std::lock_guard lock(handlersMutex_);
    // A new name starts at 0, so only the step from 0 to 1 reaches the core. Paths that give the
    // same event name share one count.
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
    // An unmatched call stops here, so the count cannot go negative. After two subscriptions the
    // first call goes from 2 to 1 and returns below; the second reaches 0 and unsubscribes.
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
  // An exact path must begin with "/", because RouteResourceEvent looks paths up in that form.
  if (path.find('*') == std::string::npos) {
    exactResourceHandlers_[path] = std::move(handler);
    return;
  }
  for (auto& entry : patternResourceHandlers_) {
    if (entry.first == path) {
      // Replacing in place keeps the pattern's position, and with it its turn in
      // RouteResourceEvent.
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
    // The handler is copied out and runs without the lock, so it may itself subscribe or
    // unsubscribe without deadlocking.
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
  // Only this lookup copy gains the slash: "a/b" is looked up as "/a/b", while handlers receive
  // the event with its uri unchanged.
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
  // The exact handler runs before the patterns. An exception from one skips those after it and
  // ends in DeliverEvent's catch.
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
  // Listeners of the resource's own name and of the general name get the same payload; equal names
  // are sent once. The payload is therefore released only after both sends.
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

}  // namespace Varn::Client
