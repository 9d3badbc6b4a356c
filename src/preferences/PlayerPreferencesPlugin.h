// PlayerPreferencesPlugin.h - the player-preferences service as a plug-in of the core.
#pragma once

#include "frame/Plugin.h"

namespace Varn::Client {

/// The plug-in's short name; the full name is "zup-be-" followed by it.
inline constexpr const char* kPlayerPreferencesShortName = "pex-player-preferences";

class PlayerPreferencesPlugin final : public Plugin {
 public:
  void OnShutdown() override;
  void RegisterApi() override;
  bool OnInitialize() override;
};

}  // namespace Varn::Client
