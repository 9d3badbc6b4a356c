// Plugin.h - the plug-in object the core drives: identity, handshake and callbacks,
// with the frame's jobs every plug-in has: the core's table, core event subscriptions
// and service-proxy answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remoting/RemotingDispatcher.h"
#include "frame/ApiVersion.h"
#include "abi/CoreInterface.h"
#include "frame/CoreCalls.h"
#include "frame/EventSubscriptions.h"
#include "frame/PluginLogTarget.h"
#include "frame/PluginName.h"
#include "frame/ServiceProxy.h"

namespace Varn::Client {

/// Base of concrete plug-ins. Construction takes a reference on the logging system;
/// the handshake checks the core's API version and answers the core; the callbacks
/// run Initialize, Shutdown (which destroys the object) and the memory statistics.
///
/// A concrete plug-in holds the further jobs it uses (CoreRequests, ResourceEvents,
/// TelemetrySender), built on Core(), Subscriptions() and ApiRegistry().Registry().
class Plugin {
 public:
  Plugin();
  virtual ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  /// Checks the core's version in words 0-2 and fills the record. An incompatible
  /// core ends the process with the fatal report; the record is then left untouched.
  void Handshake(PluginHandshake& handshake, const char* shortName);

  /// Registers the plug-in's routes and types; the base registers nothing.
  virtual void RegisterApi() {}
  /// Runs at the end of Initialize; its result tells the core whether the plug-in is ready.
  virtual bool OnInitialize() { return true; }
  /// Runs at Shutdown: unsubscribes every core event and forgets the service-proxy
  /// handlers and answers. An override ends its own jobs around this.
  virtual void OnShutdown();

  const ApiVersion& CoreVersion() const { return coreVersion_; }
  const PluginName& Name() const { return name_; }
  const std::vector<std::string>& HelpTags() const { return helpTags_; }
  RemotingDispatcher& ApiRegistry() { return *apiRegistry_; }
  const ExportedApi* GetExportedApi() const { return exportedApi_; }
  /// The types of the plug-in's routes and records; null until the handshake.
  const BindingRegistry* Registry() const { return registry_; }

  /// The calls into the core; each does nothing before Initialize.
  CoreCalls& Core() { return channel_; }
  /// Core event subscriptions; every one ends at Shutdown.
  EventSubscriptions& Subscriptions() { return subscriptions_; }
  /// Service-proxy answers; their three events are subscribed at Initialize.
  ServiceProxy& Proxy() { return serviceProxy_; }

 private:
  static bool VARN_CDECL Initialize(void* plugin, const CoreContext* context) noexcept;
  static void VARN_CDECL Shutdown(void* plugin) noexcept;
  static void VARN_CDECL GetMemoryStatistics(void* plugin, uint64_t* statistics) noexcept;
  /// The delivery function of every subscription: its context is the plug-in object.
  static void VARN_CDECL DeliverEvent(CoreEventRecord* event) noexcept;

  bool InitializeWithCore(const CoreContext* context);
  void SetUpCoreLogging();

  std::unique_ptr<RemotingDispatcher> apiRegistry_;
  BindingRegistry* registry_ = nullptr;  // the dispatcher's; set during the handshake
  ApiVersion coreVersion_;
  std::unique_ptr<PluginLogTarget> logTarget_;
  PluginName name_;
  std::vector<std::string> helpTags_;
  PluginCallbacks callbacks_;
  const ExportedApi* exportedApi_ = nullptr;

  CoreChannel channel_;
  EventSubscriptions subscriptions_{channel_, this, &Plugin::DeliverEvent};
  ServiceProxy serviceProxy_{subscriptions_, apiRegistry_->Registry()};
};

/// Builds the plug-in object of type T and runs the handshake; the body of the export.
template <typename T>
void LoadPlugin(PluginHandshake* handshake, const char* shortName) noexcept {
  if (!handshake) return;
  auto* plugin = new T();
  plugin->Handshake(*handshake, shortName);
}

}  // namespace Varn::Client
