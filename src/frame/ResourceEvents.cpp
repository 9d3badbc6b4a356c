// ResourceEvents.cpp - resource events: core event names, subscriptions counted per
// name, delivery to exact and pattern handlers, and publication of own resources.
#include "frame/ResourceEvents.h"

#include "abi/EventName.h"  // MakeEventName
#include "frame/FrameDetail.h"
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

void ResourceEvents::Subscribe(const std::string& path) {
  std::string name = MakeEventName(path);
  {
    std::lock_guard lock(mutex_);
    // A new name starts at 0, so the first call gets 1 and goes on, while a second gets 2 and
    // returns. The lock ends before the core is called, because a delivery takes the same
    // non-recursive mutex in Route.
    if (++subscriptionCounts_[name] != 1) return;
  }
  Trace("Subscribing to event: %s", name.c_str());
  subscriptions_.Subscribe(
      name,
      [this](CoreEventRecord& record) {
        PluginResourceEvent event;
        if (!DecodePayload(registry_, record, event)) return;
        Trace("Handling event %s", record.name);
        Route(event);
      },
      kSubscribeResourceEvents);
}

void ResourceEvents::Unsubscribe(const std::string& path) {
  std::string name = MakeEventName(path);
  {
    std::lock_guard lock(mutex_);
    auto count = subscriptionCounts_.find(name);
    // A surplus Unsubscribe is ignored, so the count never falls below 0. The entry stays at 0,
    // and a later Subscribe reaches 1 and subscribes again.
    if (count == subscriptionCounts_.end() || count->second <= 0) return;
    if (--count->second != 0) return;
  }
  subscriptions_.Unsubscribe(name);
  Trace("Unsubscribing to event: %s", name.c_str());
}

int32_t ResourceEvents::SubscriptionCount(const std::string& eventName) const {
  std::lock_guard lock(mutex_);
  auto count = subscriptionCounts_.find(eventName);
  return count == subscriptionCounts_.end() ? 0 : count->second;
}

// A path has one handler, and a later one replaces it. A replaced pattern keeps its place, so
// patterns run in the order they were first stored.
void ResourceEvents::StoreHandler(const std::string& path, ResourceHandler handler) {
  std::lock_guard lock(mutex_);
  if (path.find('*') == std::string::npos) {
    exactHandlers_[path] = std::move(handler);
    return;
  }
  for (auto& entry : patternHandlers_) {
    if (entry.first == path) {
      entry.second = std::move(handler);
      return;
    }
  }
  patternHandlers_.emplace_back(path, std::move(handler));
}

void ResourceEvents::Route(const PluginResourceEvent& event) {
  std::string path = event.uri;
  // Only the lookup path gets the leading "/": "a/b" is looked up as "/a/b", but handlers still
  // see the uri as it was sent.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // Handlers are copied under the lock and run after it, so they may call Observe or Unsubscribe
  // without deadlock. A copied handler still runs if ClearHandlers comes in between.
  ResourceHandler exact;
  std::vector<ResourceHandler> patterns;
  {
    std::lock_guard lock(mutex_);
    auto found = exactHandlers_.find(path);
    if (found != exactHandlers_.end()) exact = found->second;
    for (const auto& [pattern, handler] : patternHandlers_)
      if (MatchResourcePattern(pattern, path)) patterns.push_back(handler);
  }
  if (exact) exact(event);
  for (const ResourceHandler& handler : patterns) handler(event);
}

Expected<void> ResourceEvents::Send(const std::string& name, const PluginResourceEvent& event) {
  BindingResult value = FromNative(event, registry_);
  if (!value.IsOk()) return Error{0, value.GetError()};
  std::string specific = MakeEventName(event.uri);
  Trace("Sending event: %s", specific.c_str());
  CoreEventRecord record{};
  if (!ToHostValue(record.payload, value.Value(), &registry_)) {
    // A failed conversion may leave a partly filled payload, so it is released on this path too.
    ReleaseHostValue(record.payload);
    return Error{0, "Couldn't convert the event to a host value"};
  }
  record.name = specific.c_str();
  core_.SendEvent(&record);
  // The second send reuses the same payload under the general name, so the release has to wait
  // until both are done.
  if (specific != name) {
    record.name = name.c_str();
    core_.SendEvent(&record);
  }
  ReleaseHostValue(record.payload);
  return {};
}

void ResourceEvents::PublishDeleted(const std::string& path) {
  (void)Send("OnJsonApiEvent", PluginResourceEvent{path, PluginResourceEventType::Delete, {}});
}

void ResourceEvents::ClearHandlers() {
  std::lock_guard lock(mutex_);
  exactHandlers_ = {};
  patternHandlers_ = {};
}

}  // namespace Varn::Client
