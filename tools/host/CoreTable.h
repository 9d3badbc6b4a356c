// CoreTable.h - the core's side of the CoreApi table: a table whose slots call a core's
// services, the subscriptions the plug-in makes through it, and their fan-out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "abi/CoreInterface.h"

namespace Varn::Host {

/// What a core does for the slots of its table. The table keeps the subscriptions
/// itself; the hooks below only watch, and do nothing unless a core overrides them.
/// Every call runs on the plug-in's calling thread.
class CoreServices {
 public:
  virtual void CallApi(CoreResponse* response, CoreRequest* request) = 0;
  virtual void SendHttpRequest(Client::HttpResponseRecord* response, Client::HttpRequestRecord* request) = 0;
  virtual void SendEvent(Client::CoreEventRecord* event) = 0;
  virtual void LogMessage(int32_t level, const char* message) = 0;
  /// Before the subscription is kept.
  virtual void Subscribing(const std::string& /*name*/, uint32_t /*mode*/) {}
  /// Before the subscriptions of that name and handle are dropped.
  virtual void Unsubscribing(const std::string& /*name*/) {}
  virtual void Reserved() {}
  virtual void Yield() {}
  virtual void BeginWait(const char* /*text*/, uint32_t /*flags*/) {}
  virtual void EndWait() {}

 protected:
  ~CoreServices() = default;
};

/// One subscription as the plug-in made it.
struct Subscription {
  std::string name;
  uint32_t handle = 0;
  Client::EventDeliveryFunction deliver = nullptr;
  void* context = nullptr;
  uint32_t mode = 0;
};

/// Calls one subscriber's delivery function with the record the core hands over.
void DeliverEvent(Client::EventDeliveryFunction deliver, void* context, const std::string& name,
                  const HostValue& payload, uint32_t extra);

/// The table a core hands to Initialize. Does not own `services`, which must outlive it;
/// the table's address must stay put while a plug-in holds it (no copy, no move).
class CoreTable {
 public:
  explicit CoreTable(CoreServices& services);
  CoreTable(const CoreTable&) = delete;
  CoreTable& operator=(const CoreTable&) = delete;

  const Client::CoreApi* Api() const { return &table_.api; }
  /// The context handed to Initialize; lives as long as the table.
  const Client::CoreContext* Context(uint32_t pluginHandle);

  /// Delivers `payload` under `name` to every subscriber of that name, outside the lock
  /// (a delivery may subscribe or unsubscribe); the number of deliveries.
  int FanOut(const std::string& name, const HostValue& payload, uint32_t extra);
  /// The active subscriptions, in the order they were made.
  std::vector<Subscription> Subscriptions() const;

 private:
  struct Table {
    Client::CoreApi api;  // first: the table's address is the core's
    CoreTable* owner;
  };
  static CoreTable& Of(const Client::CoreApi* api) { return *reinterpret_cast<const Table*>(api)->owner; }

  CoreServices& services_;
  Table table_{};
  Client::CoreContext context_{};
  mutable std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
};

/// Releases a CoreResponse whose parts a core allocated with malloc (body, error text,
/// content type, headers), closing a stream still in it, and zeroes the record.
void VARN_CDECL ReleaseCoreAnswer(CoreResponse* response);
/// Releases an HttpResponseRecord whose headers and body a core allocated with malloc,
/// and zeroes the record.
void VARN_CDECL ReleaseHttpAnswer(Client::HttpResponseRecord* response);

}  // namespace Varn::Host
