// CoreClient.cpp - shutdown of the core connection.
#include "frame/CoreClient.h"

namespace Varn::Client {

void CoreClient::OnShutdown() {
  for (const auto& [eventName, handler] : eventHandlers_) Unsubscribe(eventName.c_str(), pluginHandle_);
  eventHandlers_ = {};
}

}  // namespace Varn::Client
