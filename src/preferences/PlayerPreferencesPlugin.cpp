// PlayerPreferencesPlugin.cpp - lifecycle of the player-preferences service.
#include "preferences/PlayerPreferencesPlugin.h"

namespace Varn::Client {

void PlayerPreferencesPlugin::OnShutdown() { Plugin::OnShutdown(); }

void PlayerPreferencesPlugin::RegisterApi() {}

bool PlayerPreferencesPlugin::OnInitialize() { return true; }

}  // namespace Varn::Client
