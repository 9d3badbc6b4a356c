// FrameTypes.h - the records every plug-in of the frame registers: resource events,
// LCDS messages, service-proxy answers and the plug-in manager's state.
#pragma once

#include <cstdint>
#include <string>

#include "abi/WireEnums.h"  // PluginResourceEventType
#include "binding/BindingProperty.h"
#include "binding/BindingRegistry.h"

namespace Varn::Client {

enum class PluginManagerState : int32_t { NotReady = 0, PluginsInitialized = 1 };

struct PluginManagerResource {
  PluginManagerState state = PluginManagerState::NotReady;
};

/// A change of a resource as it travels between plug-ins; `data` is Empty for Delete.
struct PluginResourceEvent {
  std::string uri;
  PluginResourceEventType eventType = PluginResourceEventType::Create;
  BindingProperty data;
};

/// What a typed resource handler receives: `data` converted to T, or a default T for Delete.
template <typename T>
struct ResourceEvent {
  std::string uri;
  PluginResourceEventType eventType = PluginResourceEventType::Create;
  T data{};
};

namespace AppModule {

struct PluginLcdsEvent {
  std::string clientId;
  std::string subtopic;
  std::string typeName;
  BindingProperty body;
};

struct PluginLcdsResponse {
  std::string typeName;
  BindingProperty body;
};

struct PluginServiceProxyResponse {
  std::string uuid;
  std::string serviceName;
  std::string methodName;
  std::string payload;
  std::string status;
  std::string error;
};

}  // namespace AppModule

/// Registers the frame's seven types and five events, tagged "vclient". Types already
/// registered keep their first registration.
void RegisterFrameTypes(BindingRegistry& registry);

}  // namespace Varn::Client
