// ResourceEvents.h - resources followed through core events and own resources
// published: subscriptions counted per core event name, exact and pattern handlers,
// and the current state read when a path is first followed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/BindingConversion.h"
#include "binding/BindingRegistry.h"
#include "diagnostics/Log.h"
#include "frame/CoreCalls.h"
#include "frame/CoreRequests.h"
#include "frame/EventSubscriptions.h"
#include "frame/Expected.h"
#include "frame/FrameTypes.h"

namespace Varn::Client {

/// True when `path` matches `pattern`, where "*" stands for a run of characters other
/// than "/". No backtracking: a "*" takes everything up to the next "/".
bool MatchResourcePattern(std::string_view pattern, std::string_view path);

/// Resources of other plug-ins followed, and the plug-in's own published.
///
/// Threads: the core delivers events on several threads at once. The counts and the
/// handler tables are guarded by one mutex that is never held while a handler or the
/// core runs.
class ResourceEvents {
 public:
  using ResourceHandler = std::function<void(const PluginResourceEvent& event)>;

  /// Subscribes through `subscriptions`, reads current states through `requests`,
  /// publishes through `core` and converts with `registry`; all four must outlive this
  /// object.
  ResourceEvents(EventSubscriptions& subscriptions, CoreRequests& requests, CoreCalls& core,
                 const BindingRegistry& registry)
      : subscriptions_(subscriptions), requests_(requests), core_(core), registry_(registry) {}
  ResourceEvents(const ResourceEvents&) = delete;
  ResourceEvents& operator=(const ResourceEvents&) = delete;

  /// Counts a subscription of the path's core event; the first one subscribes at the core.
  void Subscribe(const std::string& path);
  /// Undoes one Subscribe; the last one unsubscribes at the core.
  void Unsubscribe(const std::string& path);
  /// Core subscriptions not yet undone for a core event name (0 when none).
  int32_t SubscriptionCount(const std::string& eventName) const;

  /// Follows a resource: `handler` receives its changes converted to T (a default T for
  /// Delete) and, for an exact path, its current state as a Create. A "*" in the path
  /// stands for one segment's characters.
  template <typename T>
  void Observe(const std::string& path, std::function<void(const ResourceEvent<T>&)> handler);
  /// Calls the exact handler of the event's path, then every matching pattern handler.
  void Route(const PluginResourceEvent& event);

  /// Publishes a change of an own resource, under its specific event name and
  /// "OnJsonApiEvent".
  template <typename T>
  void Publish(PluginResourceEventType type, const std::string& path, const T& value);
  void PublishDeleted(const std::string& path);
  /// Sends `event` under its specific core event name and, when different, under `name`.
  Expected<void> Send(const std::string& name, const PluginResourceEvent& event);

  /// Forgets every handler; the counts stay. For shutdown, once the subscriptions ended.
  void ClearHandlers();

 private:
  void StoreHandler(const std::string& path, ResourceHandler handler);

  EventSubscriptions& subscriptions_;
  CoreRequests& requests_;
  CoreCalls& core_;
  const BindingRegistry& registry_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, int32_t> subscriptionCounts_;
  std::unordered_map<std::string, ResourceHandler> exactHandlers_;
  std::vector<std::pair<std::string, ResourceHandler>> patternHandlers_;
};

// --- Templates ---------------------------------------------------------------------

template <typename T>
void ResourceEvents::Observe(const std::string& path, std::function<void(const ResourceEvent<T>&)> handler) {
  const BindingRegistry* registry = &registry_;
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
  StoreHandler(path, adapter);
  Subscribe(path);
  if (path.find('*') != std::string::npos) return;
  Expected<BindingProperty> current = requests_.CallApi<BindingProperty>(HttpMethod::Get, path, BindingProperty());
  if (!current) return;
  adapter(PluginResourceEvent{path, PluginResourceEventType::Create, std::move(current).Value()});
}

template <typename T>
void ResourceEvents::Publish(PluginResourceEventType type, const std::string& path, const T& value) {
  BindingResult converted = FromNative(value, registry_);
  if (!converted.IsOk()) {
    Trace("Couldn't convert resource %s for event uri \"%s\"", StaticType::Name<T>(), path.c_str());
    return;
  }
  (void)Send("OnJsonApiEvent", PluginResourceEvent{path, type, std::move(converted.Value())});
}

}  // namespace Varn::Client
