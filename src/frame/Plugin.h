// Plugin.h - the plug-in object the core drives: identity, handshake and callbacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remoting/RemotingDispatcher.h"
#include "frame/ApiVersion.h"
#include "frame/CoreClient.h"
#include "abi/CoreInterface.h"
#include "frame/PluginLogTarget.h"
#include "frame/PluginName.h"

namespace Varn::Client {

/// Base of concrete plug-ins. Construction takes a reference on the logging system;
/// the handshake checks the core's API version and answers the core; the callbacks
/// run Initialize, Shutdown (which destroys the object) and the memory statistics.
class Plugin : public CoreClient {
 public:
  Plugin();
  ~Plugin() override;

  /// Checks the core's version in words 0-2 and fills the record. An incompatible
  /// core ends the process with the fatal report; the record is then left untouched.
  void Handshake(PluginHandshake& handshake, const char* shortName);

  /// Registers the plug-in's routes and types; the base registers nothing.
  virtual void RegisterApi() {}
  /// Runs at the end of Initialize; its result tells the core whether the plug-in is ready.
  virtual bool OnInitialize() { return true; }

  using CoreClient::CallApi;
  using CoreClient::SendHttpRequest;
  void CallApi(CoreResponse* response, CoreRequest* request) override;
  void SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) override;
  void SendEvent(CoreEventRecord* event) override;
  void Subscribe(const char* eventName, uint32_t handle, EventDeliveryFunction deliver, void* context,
                 uint32_t mode) override;
  void Unsubscribe(const char* eventName, uint32_t handle) override;
  void Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) override;
  void Yield() override;
  void BeginWait(const std::string& text, uint32_t flags) override;
  void EndWait() override;

  const ApiVersion& CoreVersion() const { return coreVersion_; }
  const PluginName& Name() const { return name_; }
  const std::vector<std::string>& HelpTags() const { return helpTags_; }
  RemotingDispatcher& ApiRegistry() { return *apiRegistry_; }
  const ExportedApi* GetExportedApi() const { return exportedApi_; }

 private:
  static bool VARN_CDECL Initialize(void* plugin, const CoreContext* context) noexcept;
  static void VARN_CDECL Shutdown(void* plugin) noexcept;
  static void VARN_CDECL GetMemoryStatistics(void* plugin, uint64_t* statistics) noexcept;

  bool InitializeWithCore(const CoreContext* context);
  void SetUpCoreLogging();
  const CoreApi* Api() const { return context_ ? context_->api : nullptr; }

  std::unique_ptr<RemotingDispatcher> apiRegistry_;
  ApiVersion coreVersion_;
  std::unique_ptr<PluginLogTarget> logTarget_;
  PluginName name_;
  std::vector<std::string> helpTags_;
  const CoreContext* context_ = nullptr;  // the core's own record, valid until Shutdown returns
  PluginCallbacks callbacks_;
  const ExportedApi* exportedApi_ = nullptr;
};

/// Builds the plug-in object of type T and runs the handshake; the body of the export.
template <typename T>
void LoadPlugin(PluginHandshake* handshake, const char* shortName) noexcept {
  if (!handshake) return;
  auto* plugin = new T();
  plugin->Handshake(*handshake, shortName);
}

}  // namespace Varn::Client
