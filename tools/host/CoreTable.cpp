// CoreTable.cpp - the CoreApi slots, subscriptions, fan-out and release of a core's answers.
#include "CoreTable.h"

#include <cstdlib>
#include <cstring>

#include "HostJson.h"

namespace Varn::Host {

using namespace Varn::Client;

// Fills the table with lambdas that capture nothing, since only those convert to plain function
// pointers. They get back to this object through Of, which casts the CoreApi address to the Table
// around it; that works only while api is Table's first member and owner is set. Most slots just
// forward to services_, while subscribe and unsubscribe also keep the list that FanOut reads.
CoreTable::CoreTable(CoreServices& services) : services_(services) {
  table_.owner = this;
  table_.api.callApi = [](const CoreApi* api, CoreResponse* response, CoreRequest* request) {
    Of(api).services_.CallApi(response, request);
  };
  table_.api.sendHttpRequest = [](const CoreApi* api, HttpResponseRecord* response, HttpRequestRecord* request) {
    Of(api).services_.SendHttpRequest(response, request);
  };
  table_.api.sendEvent = [](const CoreApi* api, CoreEventRecord* event) { Of(api).services_.SendEvent(event); };
  table_.api.subscribe = [](const CoreApi* api, const char* name, uint32_t handle, EventDeliveryFunction deliver,
                            void* context, uint32_t mode) {
    CoreTable& table = Of(api);
    std::string text = name ? name : "";
    // The hook runs before the lock is taken, so an override may call Subscriptions() or FanOut()
    // without locking mutex_ twice.
    table.services_.Subscribing(text, mode);
    std::lock_guard lock(table.mutex_);
    // Duplicates are kept: the same name and handle subscribed twice get two deliveries per event,
    // and one unsubscribe removes both.
    table.subscriptions_.push_back({text, handle, deliver, context, mode});
  };
  table_.api.unsubscribe = [](const CoreApi* api, const char* name, uint32_t handle) {
    CoreTable& table = Of(api);
    std::string text = name ? name : "";
    table.services_.Unsubscribing(text);
    std::lock_guard lock(table.mutex_);
    std::erase_if(table.subscriptions_, [&](const Subscription& s) { return s.name == text && s.handle == handle; });
  };
  table_.api.reserved = [](const CoreApi* api, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t) {
    Of(api).services_.Reserved();
  };
  table_.api.yield = [](const CoreApi* api) { Of(api).services_.Yield(); };
  table_.api.beginWait = [](const CoreApi* api, const char* text, uint32_t flags) {
    Of(api).services_.BeginWait(text, flags);
  };
  table_.api.endWait = [](const CoreApi* api) { Of(api).services_.EndWait(); };
  table_.api.logMessage = [](const CoreApi* api, int32_t level, const char* message) {
    Of(api).services_.LogMessage(level, message);
  };
}

// Refills the single context_ member, so a later call with another handle also changes what an
// earlier returned pointer shows.
const CoreContext* CoreTable::Context(uint32_t pluginHandle) {
  context_ = CoreContext{&table_.api, pluginHandle};
  return &context_;
}

void DeliverEvent(EventDeliveryFunction deliver, void* context, const std::string& name, const HostValue& payload,
                  uint32_t extra) {
  // The record lives on this stack frame and its name points into the caller's string, so a
  // subscriber must copy what it wants to keep before it returns.
  CoreEventRecord record{};
  record.name = name.c_str();
  record.payload = payload;
  record.extra = extra;
  record.context = context;
  deliver(&record);
}

int CoreTable::FanOut(const std::string& name, const HostValue& payload, uint32_t extra) {
  // The matching subscriptions are copied under the lock and called after it. A subscriber removed
  // during the round is therefore still called if its turn is to come, and one added during it
  // waits for the next event.
  std::vector<Subscription> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Subscription& s : subscriptions_)
      if (s.name == name) targets.push_back(s);
  }
  for (const Subscription& s : targets) DeliverEvent(s.deliver, s.context, s.name, payload, extra);
  return static_cast<int>(targets.size());
}

std::vector<Subscription> CoreTable::Subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}

void VARN_CDECL ReleaseCoreAnswer(CoreResponse* response) {
  FreeHostValue(response->body);
  std::free(const_cast<char*>(response->error));
  std::free(const_cast<char*>(response->contentType));
  FreeHeaders(response->headers, response->headerCount);
  // The stream must be closed before the memset, which wipes both the handle and the function that
  // closes it.
  if (response->stream && response->closeStream) response->closeStream(response->stream);
  std::memset(response, 0, sizeof(*response));
}

void VARN_CDECL ReleaseHttpAnswer(HttpResponseRecord* response) {
  FreeHeaders(response->headers, response->headerCount);
  std::free(const_cast<uint8_t*>(response->body));
  // Clears the pointers just freed along with the rest of the record, so the caller must take what
  // it needs from the answer first.
  std::memset(response, 0, sizeof(*response));
}

}  // namespace Varn::Host
