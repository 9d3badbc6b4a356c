// Plugin.cpp - handshake, the core's callbacks, and the start and end of the frame's jobs.
#include "frame/Plugin.h"

#include <cstdlib>
#include <cstring>

#include "diagnostics/Log.h"
#include "diagnostics/MemoryCounters.h"
#include "frame/FatalReport.h"

namespace Varn::Client {

// The initializer of serviceProxy_ dereferences apiRegistry_, so apiRegistry_ must stay declared
// ahead of it in the class: members are built in declaration order, whatever this list says.
Plugin::Plugin()
    : apiRegistry_(std::make_unique<RemotingDispatcher>()),
      callbacks_{&Plugin::Initialize, &Plugin::Shutdown, &Plugin::GetMemoryStatistics} {
  LogSystem::AddReference();
}

// The members are emptied by hand because the logging reference is released in this body, before
// automatic member destruction. Left to that, logTarget_ would go after the release.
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
    // abort() need not flush open streams, so the report is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  coreVersion_ = core;
  name_ = {GetFullNameFromShortNameAndType(shortName, kBackendPlugin), shortName, kBackendPlugin};
  helpTags_ = {"Plugins", "Plugin " + name_.shortName};
  apiRegistry_->SetFunctionTags(helpTags_);
  // The frame's types and registry_ are in place before RegisterApi, so an override can use
  // Registry() and refer to those types. The exported API is built after it, once the override's
  // routes are registered.
  RegisterFrameTypes(apiRegistry_->Registry());
  registry_ = &apiRegistry_->Registry();
  RegisterApi();
  exportedApi_ = &apiRegistry_->BuildExportedApi();

  // From here the version words hold the plug-in's version instead of the core's, which survives
  // only in coreVersion_.
  handshake.major = kPluginApiVersion.major;
  handshake.minor = kPluginApiVersion.minor;
  handshake.patch = kPluginApiVersion.patch;
  handshake.callbacks = &callbacks_;
  // Stored as Plugin*, not as the derived type, so the callbacks' static_cast from void* back to
  // Plugin* is valid.
  handshake.plugin = this;
  // This pointer and the callback table point into the plug-in object, so name_ must not change
  // while the core uses the record.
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
  // The channel is attached first because the log target takes its Api() pointer and the log line
  // its user agent. OnInitialize comes last, so an override finds logging set up and the
  // service-proxy events requested.
  channel_.Attach(context, Format("VarnClient/%1 (%2)", coreVersion_, name_.shortName));
  SetUpCoreLogging();
  serviceProxy_.SubscribeEvents();
  Log(kLogOkay, kGroupDbg, "%s",
      Format("%1 initialised for core plugin API %2 as %3", name_.fullName, coreVersion_, channel_.UserAgent())
          .c_str());
  return OnInitialize();
}

void Plugin::SetUpCoreLogging() {
  LogSystem& system = LogSystem::Instance();
  // If a target of this name is already registered, targets and levels stay as they are and
  // logTarget_ stays null.
  if (system.FindTarget("PluginLogTarget")) return;
  system.StdErrTarget().Unregister();
  system.StdOutTarget().Unregister();
  system.DebuggerTarget().Unregister();
  system.SetMinimumLevel(kLogOkay);
  system.SetSuppressedGroups(kGroupXtr);
  logTarget_ = std::make_unique<PluginLogTarget>(channel_.Api());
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
  // Ends the object LoadPlugin made with new, through the virtual destructor. The callback table
  // and short name given to the core die with it.
  delete self;
}

void VARN_CDECL Plugin::GetMemoryStatistics(void*, uint64_t* statistics) noexcept {
  if (!statistics) return;
  MemorySnapshot snapshot = ReadMemoryCounters();
  uint64_t values[7] = {snapshot.peakBytesInUse, snapshot.liveBlocksAtPeak, snapshot.bytesAllocated,
                        snapshot.allocations,    snapshot.bytesFreed,       snapshot.frees,
                        0};
  // Copies seven 8-byte values, 56 bytes, so the buffer must have room for them; the last is
  // always 0.
  std::memcpy(statistics, values, sizeof(values));  // the core's buffer may be unaligned
}

void VARN_CDECL Plugin::DeliverEvent(CoreEventRecord* event) noexcept {
  if (!event || !event->context) return;
  static_cast<Plugin*>(event->context)->subscriptions_.Deliver(*event);
}

void Plugin::OnShutdown() {
  // Subscriptions end before the proxy is cleared; in the other order, an answer arriving in
  // between could be kept again.
  subscriptions_.UnsubscribeAll();
  serviceProxy_.Clear();
}

}  // namespace Varn::Client
