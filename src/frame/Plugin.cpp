// Plugin.cpp - handshake, the core's callbacks and the calls into the core.
#include "frame/Plugin.h"

#include <cstdlib>
#include <cstring>

#include "diagnostics/Log.h"
#include "diagnostics/MemoryCounters.h"
#include "frame/FatalReport.h"

namespace Varn::Client {

Plugin::Plugin() : callbacks_{&Plugin::Initialize, &Plugin::Shutdown, &Plugin::GetMemoryStatistics} {
  LogSystem::AddReference();
  apiRegistry_ = std::make_unique<RemotingDispatcher>();
}

Plugin::~Plugin() {
  registry_ = nullptr;
  apiRegistry_.reset();
  helpTags_.clear();
  name_ = {};
  logTarget_.reset();  // unregisters itself while the logging system still exists
  LogSystem::ReleaseReference();
}

void Plugin::Handshake(PluginHandshake& handshake, const char* shortName) {
  ApiVersion core{handshake.major, handshake.minor, handshake.patch, {}, {}};
  if (!IsCompatibleCore(core, kPluginApiVersion)) {
    std::string reason = Format("%1 which supports plugin API %2 is not compatible with core's plugin API %3",
                                shortName, kPluginApiVersion, core);
    Log(kLogError, kGroupDbg, "%s", reason.c_str());
    ReportFatalError("ALE-EECF0606");
    std::fflush(stderr);
    std::abort();
  }
  coreVersion_ = core;
  name_ = {GetFullNameFromShortNameAndType(shortName, kBackendPlugin), shortName, kBackendPlugin};
  helpTags_ = {"Plugins", "Plugin " + name_.shortName};
  apiRegistry_->SetFunctionTags(helpTags_);
  RegisterFrameTypes(apiRegistry_->Registry());
  registry_ = &apiRegistry_->Registry();
  RegisterApi();
  exportedApi_ = &apiRegistry_->BuildExportedApi();

  handshake.major = kPluginApiVersion.major;
  handshake.minor = kPluginApiVersion.minor;
  handshake.patch = kPluginApiVersion.patch;
  handshake.callbacks = &callbacks_;
  handshake.plugin = this;
  handshake.shortName = name_.shortName.c_str();
  handshake.exportedApi = exportedApi_;
}

bool VARN_CDECL Plugin::Initialize(void* plugin, const CoreContext* context) noexcept {
  if (!plugin || !context) return false;
  try {
    return static_cast<Plugin*>(plugin)->InitializeWithCore(context);
  } catch (...) {
    return false;  // nothing may escape into the core
  }
}

bool Plugin::InitializeWithCore(const CoreContext* context) {
  context_ = context;
  SetUpCoreLogging();
  userAgent_ = Format("VarnClient/%1 (%2)", coreVersion_, name_.shortName);
  pluginHandle_ = context->pluginHandle;
  CreateTelemetrySender();
  SubscribeServiceProxyEvents();
  Log(kLogOkay, kGroupDbg, "%s",
      Format("%1 initialised for core plugin API %2 as %3", name_.fullName, coreVersion_, userAgent_)
          .c_str());
  return OnInitialize();
}

void Plugin::SetUpCoreLogging() {
  LogSystem& system = LogSystem::Instance();
  if (system.FindTarget("PluginLogTarget")) return;
  system.StdErrTarget().Unregister();
  system.StdOutTarget().Unregister();
  system.DebuggerTarget().Unregister();
  system.SetMinimumLevel(kLogOkay);
  system.SetSuppressedGroups(kGroupXtr);
  logTarget_ = std::make_unique<PluginLogTarget>(Api());
  logTarget_->Configure({system.MinimumLevel(), 0, 0, "#D| #L| #G| #M"});
}

void VARN_CDECL Plugin::Shutdown(void* plugin) noexcept {
  if (!plugin) return;
  auto* self = static_cast<Plugin*>(plugin);
  try {
    self->OnShutdown();
  } catch (...) {
    // The object goes away regardless: the core will not call it again.
  }
  delete self;
}

void VARN_CDECL Plugin::GetMemoryStatistics(void*, uint64_t* statistics) noexcept {
  if (!statistics) return;
  MemorySnapshot snapshot = ReadMemoryCounters();
  uint64_t values[7] = {snapshot.peakBytesInUse, snapshot.liveBlocksAtPeak, snapshot.bytesAllocated,
                        snapshot.allocations,    snapshot.bytesFreed,       snapshot.frees,
                        0};
  std::memcpy(statistics, values, sizeof(values));  // the core's buffer may be unaligned
}

void Plugin::CallApi(CoreResponse* response, CoreRequest* request) {
  if (const CoreApi* api = Api()) api->callApi(api, response, request);
}

void Plugin::SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) {
  if (const CoreApi* api = Api()) api->sendHttpRequest(api, response, request);
}

void Plugin::SendEvent(CoreEventRecord* event) {
  if (const CoreApi* api = Api()) api->sendEvent(api, event);
}

void Plugin::Subscribe(const char* eventName, uint32_t handle, EventDeliveryFunction deliver, void* context,
                       uint32_t mode) {
  if (const CoreApi* api = Api()) api->subscribe(api, eventName, handle, deliver, context, mode);
}

void Plugin::Unsubscribe(const char* eventName, uint32_t handle) {
  if (const CoreApi* api = Api()) api->unsubscribe(api, eventName, handle);
}

void Plugin::Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) {
  if (const CoreApi* api = Api()) api->reserved(api, a, b, c, d, e);
}

void Plugin::Yield() {
  if (const CoreApi* api = Api()) api->yield(api);
}

void Plugin::BeginWait(const std::string& text, uint32_t flags) {
  if (const CoreApi* api = Api()) api->beginWait(api, text.c_str(), flags);
}

void Plugin::EndWait() {
  if (const CoreApi* api = Api()) api->endWait(api);
}

}  // namespace Varn::Client
