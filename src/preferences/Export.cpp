// Export.cpp - the library's one export, called by the core right after loading it.
#include "diagnostics/Platform.h"
#include "abi/CoreInterface.h"
#include "frame/Plugin.h"
#include "preferences/PlayerPreferencesPlugin.h"

namespace {

// The library's tracing providers live from its loading to its unloading.
struct TraceProviders {
  TraceProviders() { Varn::Platform::RegisterTraceProviders(); }
  ~TraceProviders() { Varn::Platform::UnregisterTraceProviders(); }
} traceProviders;

}  // namespace

extern "C" VARN_EXPORT void VARN_CDECL
load_pex_player_preferences(Varn::Client::PluginHandshake* handshake) {
  Varn::Client::LoadPlugin<Varn::Client::PlayerPreferencesPlugin>(
      handshake, Varn::Client::kPlayerPreferencesShortName);
}
