// ServiceProxy.cpp - service-proxy answers: pending handlers by key, answers kept
// until their handler arrives, and async handlers.
#include "frame/CoreClient.h"

#include "frame/CoreClientDetail.h"

namespace Varn::Client {

using AppModule::PluginServiceProxyResponse;
using Detail::DecodePayload;

// --- Service proxy -------------------------------------------------------------------

void CoreClient::SubscribeServiceProxyEvents() {
  using Handler = void (CoreClient::*)(const PluginServiceProxyResponse&);
  const std::pair<const char*, Handler> events[] = {
      {"OnServiceProxyUuidEvent", &CoreClient::OnServiceProxyUuidEvent},
      {"OnServiceProxyMethodEvent", &CoreClient::OnServiceProxyMethodEvent},
      {"OnServiceProxyAsyncEvent", &CoreClient::OnServiceProxyAsyncEvent},
  };
  for (const auto& [name, member] : events) {
    SubscribeEvent(
        name,
        [this, member = member](CoreEventRecord& record) {
          PluginServiceProxyResponse answer;
          if (DecodePayload(*registry_, record, answer)) (this->*member)(answer);
        },
        kSubscribeServiceProxyEvents);
  }
}

void CoreClient::AddPendingServiceProxyHandler(const std::string& key, ServiceProxyHandler handler) {
  std::lock_guard lock(serviceProxyMutex_);
  pendingServiceProxyHandlers_[key] = std::move(handler);
  FulfilLocked();
}

void CoreClient::AddAsyncServiceProxyHandler(const std::string& key, ServiceProxyHandler handler) {
  std::lock_guard lock(serviceProxyMutex_);
  asyncServiceProxyHandlers_[key] = std::move(handler);
}

void CoreClient::OnServiceProxyUuidEvent(const PluginServiceProxyResponse& answer) {
  std::lock_guard lock(serviceProxyMutex_);
  receivedServiceProxyAnswers_[answer.uuid] = answer;
  FulfilLocked();
}

void CoreClient::OnServiceProxyMethodEvent(const PluginServiceProxyResponse& answer) {
  std::lock_guard lock(serviceProxyMutex_);
  receivedServiceProxyAnswers_[Format("%1.%2", answer.serviceName, answer.methodName)] = answer;
  FulfilLocked();
}

void CoreClient::OnServiceProxyAsyncEvent(const PluginServiceProxyResponse& answer) {
  std::string key = Format("%1.%2", answer.serviceName, answer.methodName);
  std::lock_guard lock(serviceProxyMutex_);
  auto handler = asyncServiceProxyHandlers_.find(key);
  if (handler == asyncServiceProxyHandlers_.end()) {
    Log(kLogError, kGroupDbg, "Could not find registered handler for async service proxy event %s", key.c_str());
    return;
  }
  handler->second(answer);
}

void CoreClient::FulfilLocked() {
  for (auto answer = receivedServiceProxyAnswers_.begin(); answer != receivedServiceProxyAnswers_.end(); ++answer) {
    auto pending = pendingServiceProxyHandlers_.find(answer->first);
    if (pending == pendingServiceProxyHandlers_.end()) continue;
    // Both entries leave the tables before the handler runs, so that it may register again.
    std::string key = answer->first;
    ServiceProxyHandler handler = std::move(pending->second);
    PluginServiceProxyResponse received = std::move(answer->second);
    pendingServiceProxyHandlers_.erase(pending);
    receivedServiceProxyAnswers_.erase(answer);
    handler(received);
    Log(kLogAlways, kGroupDbg, "Fulfilled service proxy request: %s", key.c_str());
    return;
  }
}

size_t CoreClient::ReceivedServiceProxyAnswers() const {
  std::lock_guard lock(serviceProxyMutex_);
  return receivedServiceProxyAnswers_.size();
}

}  // namespace Varn::Client
