// ServiceProxy.cpp - service-proxy answers: pending handlers by key, answers kept
// until their handler arrives, and async handlers.
#include "frame/ServiceProxy.h"

#include <utility>

#include "diagnostics/Format.h"
#include "diagnostics/Log.h"
#include "frame/FrameDetail.h"

namespace Varn::Client {

using AppModule::PluginServiceProxyResponse;
using Detail::DecodePayload;

void ServiceProxy::SubscribeEvents() {
  using Member = void (ServiceProxy::*)(const PluginServiceProxyResponse&);
  const std::pair<const char*, Member> events[] = {
      {"OnServiceProxyUuidEvent", &ServiceProxy::OnUuidEvent},
      {"OnServiceProxyMethodEvent", &ServiceProxy::OnMethodEvent},
      {"OnServiceProxyAsyncEvent", &ServiceProxy::OnAsyncEvent},
  };
  for (const auto& [name, member] : events) {
    subscriptions_.Subscribe(
        name,
        [this, member = member](CoreEventRecord& record) {
          PluginServiceProxyResponse answer;
          if (DecodePayload(registry_, record, answer)) (this->*member)(answer);
        },
        kSubscribeServiceProxyEvents);
  }
}

// A second handler for a key replaces one still waiting. If the answer is already kept, the
// handler runs on the caller's thread before this returns.
void ServiceProxy::AddPendingHandler(const std::string& key, Handler handler) {
  std::lock_guard lock(mutex_);
  pendingHandlers_[key] = std::move(handler);
  FulfilLocked();
}

void ServiceProxy::AddAsyncHandler(const std::string& key, Handler handler) {
  std::lock_guard lock(mutex_);
  asyncHandlers_[key] = std::move(handler);
}

void ServiceProxy::OnUuidEvent(const PluginServiceProxyResponse& answer) {
  std::lock_guard lock(mutex_);
  // The answer is stored even when its handler is already waiting, so both orders of arrival go
  // through FulfilLocked.
  KeepLocked(answer.uuid, answer);
  FulfilLocked();
}

void ServiceProxy::OnMethodEvent(const PluginServiceProxyResponse& answer) {
  std::lock_guard lock(mutex_);
  KeepLocked(Format("%1.%2", answer.serviceName, answer.methodName), answer);
  FulfilLocked();
}

// receivedAnswers_ and arrivals_ mirror each other: each kept answer has exactly one arrival
// number, and both tables must change together.
void ServiceProxy::KeepLocked(std::string key, const PluginServiceProxyResponse& answer) {
  auto [kept, added] = receivedAnswers_.try_emplace(std::move(key));
  // A repeated key gives up its old number; left behind, that number would later make the limit
  // drop the fresh answer as the oldest.
  if (!added) arrivals_.erase(kept->second.arrival);
  kept->second.answer = answer;
  kept->second.arrival = nextArrival_++;
  arrivals_.emplace(kept->second.arrival, kept->first);
  if (receivedAnswers_.size() <= kMaxUnclaimedServiceProxyAnswers) return;
  // A call adds at most one entry, so removing one restores the limit: a 257th key drops the
  // lowest arrival number, which is never the new answer's.
  auto oldest = arrivals_.begin();
  Log(kLogWarn, kGroupDbg, "Dropped the unclaimed service proxy answer %s: more than %u are kept",
      oldest->second.c_str(), static_cast<unsigned>(kMaxUnclaimedServiceProxyAnswers));
  // The key is read from the arrivals_ entry, so that entry must be erased last.
  receivedAnswers_.erase(oldest->second);
  arrivals_.erase(oldest);
}

void ServiceProxy::OnAsyncEvent(const PluginServiceProxyResponse& answer) {
  std::string key = Format("%1.%2", answer.serviceName, answer.methodName);
  std::lock_guard lock(mutex_);
  auto handler = asyncHandlers_.find(key);
  // Unlike uuid and method answers, an async answer without a handler is not kept. A found handler
  // stays registered for later answers.
  if (handler == asyncHandlers_.end()) {
    Log(kLogError, kGroupDbg, "Could not find registered handler for async service proxy event %s", key.c_str());
    return;
  }
  handler->second(answer);
}

void ServiceProxy::FulfilLocked() {
  // Hands over at most one answer. That is enough, because each caller adds one handler or one
  // answer before calling, which can complete only one pair.
  for (auto answer = receivedAnswers_.begin(); answer != receivedAnswers_.end(); ++answer) {
    auto pending = pendingHandlers_.find(answer->first);
    if (pending == pendingHandlers_.end()) continue;
    // Both entries leave the tables before the handler runs, so that it may register again.
    std::string key = answer->first;
    Handler handler = std::move(pending->second);
    PluginServiceProxyResponse received = std::move(answer->second.answer);
    pendingHandlers_.erase(pending);
    arrivals_.erase(answer->second.arrival);
    receivedAnswers_.erase(answer);
    handler(received);
    Log(kLogAlways, kGroupDbg, "Fulfilled service proxy request: %s", key.c_str());
    // The loop must end here: its iterator was erased, and the handler may have changed the tables
    // by registering again.
    return;
  }
}

size_t ServiceProxy::ReceivedAnswers() const {
  std::lock_guard lock(mutex_);
  return receivedAnswers_.size();
}

void ServiceProxy::Clear() {
  // Waits for a handler running on another thread, since handlers run under this mutex.
  std::lock_guard lock(mutex_);
  pendingHandlers_.clear();
  receivedAnswers_.clear();
  arrivals_.clear();
  asyncHandlers_.clear();
}

}  // namespace Varn::Client
