// CoreCalls.h - the calls into the core in its table's order, and the channel that
// sends them to the table the core hands over at Initialize.
#pragma once

#include <cstdint>
#include <string>

#include "abi/CoreInterface.h"

namespace Varn::Client {

/// The calls into the core, in its table's order, with the handle and user agent the
/// plug-in goes by. The frame's jobs reach the core only through this interface, so a
/// test or fuzz target can answer the calls itself.
class CoreCalls {
 public:
  virtual ~CoreCalls() = default;

  virtual void CallApi(CoreResponse* response, CoreRequest* request) = 0;
  virtual void SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) = 0;
  virtual void SendEvent(CoreEventRecord* event) = 0;
  virtual void Subscribe(const char* eventName, uint32_t handle, EventDeliveryFunction deliver, void* context,
                         uint32_t mode) = 0;
  virtual void Unsubscribe(const char* eventName, uint32_t handle) = 0;
  virtual void Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) = 0;
  virtual void Yield() = 0;
  virtual void BeginWait(const std::string& text, uint32_t flags) = 0;
  virtual void EndWait() = 0;

  /// The handle the core gave at Initialize; 0 before.
  virtual uint32_t PluginHandle() const = 0;
  /// The user agent of outside requests; empty before Initialize.
  virtual const std::string& UserAgent() const = 0;
};

/// The core's table as the plug-in calls it: each call goes to the slot of the context
/// given to Attach and does nothing before. The context is the core's own record, valid
/// until Shutdown returns; the channel never owns it.
class CoreChannel final : public CoreCalls {
 public:
  /// Called once, at Initialize, before the core calls in from any other thread.
  void Attach(const CoreContext* context, std::string userAgent);
  /// The core's table; null before Attach.
  const CoreApi* Api() const { return context_ ? context_->api : nullptr; }

  void CallApi(CoreResponse* response, CoreRequest* request) override;
  void SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) override;
  void SendEvent(CoreEventRecord* event) override;
  void Subscribe(const char* eventName, uint32_t handle, EventDeliveryFunction deliver, void* context,
                 uint32_t mode) override;
  void Unsubscribe(const char* eventName, uint32_t handle) override;
  void Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) override;
  void Yield() override;
  void BeginWait(const std::string& text, uint32_t flags) override;
  void EndWait() override;

  uint32_t PluginHandle() const override { return pluginHandle_; }
  const std::string& UserAgent() const override { return userAgent_; }

 private:
  const CoreContext* context_ = nullptr;
  uint32_t pluginHandle_ = 0;
  std::string userAgent_;
};

}  // namespace Varn::Client
