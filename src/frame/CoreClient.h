// CoreClient.h - the plug-in's connection to the core: handle, user agent, subscriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "frame/CoreInterface.h"

namespace Varn::Client {

/// Base of every plug-in object. Holds what the plug-in needs to talk to the core;
/// the calls into the core itself are implemented by Plugin, which owns the context.
class CoreClient {
 public:
  /// Decodes a delivered event and calls its owner's handler.
  using DeliveryHandler = std::function<void(CoreEventRecord& event)>;

  CoreClient() = default;
  virtual ~CoreClient() = default;
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  /// Unsubscribes every core event and empties the handler tables.
  virtual void OnShutdown();

  // Calls into the core, in its table's order.
  virtual void CallApi(CoreResponse* response, CoreRequest* request) = 0;
  virtual void SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) = 0;
  virtual void SendEvent(CoreEventRecord* event) = 0;
  virtual void Subscribe(const char* eventName, uint32_t handle,
                         void(VARN_CDECL* deliver)(CoreEventRecord*), void* context,
                         uint32_t mode) = 0;
  virtual void Unsubscribe(const char* eventName, uint32_t handle) = 0;
  virtual void Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) = 0;
  virtual void Yield() = 0;
  virtual void BeginWait(const std::string& text, uint32_t flags) = 0;
  virtual void EndWait() = 0;

  uint32_t PluginHandle() const { return pluginHandle_; }
  const std::string& UserAgent() const { return userAgent_; }

 protected:
  uint32_t pluginHandle_ = 0;  // 0 until Initialize
  std::string userAgent_;
  std::unordered_map<std::string, DeliveryHandler> eventHandlers_;
};

}  // namespace Varn::Client
