// CoreClient.cpp - the core connection's lifecycle: its shutdown ends every
// subscription and empties the handler tables. Requests, resources, service-proxy
// answers and telemetry live in files of their own.
#include "frame/CoreClient.h"

namespace Varn::Client {

// --- Lifecycle -----------------------------------------------------------------------

CoreClient::CoreClient() = default;
CoreClient::~CoreClient() = default;

void CoreClient::OnShutdown() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(handlersMutex_);
    for (const auto& entry : eventHandlers_) names.push_back(entry.first);
  }
  for (const std::string& name : names) Unsubscribe(name.c_str(), pluginHandle_);
  {
    std::lock_guard lock(handlersMutex_);
    eventHandlers_ = {};
  }
  {
    std::lock_guard lock(serviceProxyMutex_);
    pendingServiceProxyHandlers_.clear();
    receivedServiceProxyAnswers_.clear();
    asyncServiceProxyHandlers_.clear();
  }
  std::lock_guard lock(handlersMutex_);
  exactResourceHandlers_ = {};
  patternResourceHandlers_ = {};
}

}  // namespace Varn::Client
