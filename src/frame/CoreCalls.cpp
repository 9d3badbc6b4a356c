// CoreCalls.cpp - the channel's calls, each through the core's table.
#include "frame/CoreCalls.h"

#include <utility>

namespace Varn::Client {

// Keeps the context's pointer but copies the handle, so PluginHandle() never reads the context. A
// null context sets the handle to 0 and turns the calls below into no-ops, because Api() then
// returns null.
void CoreChannel::Attach(const CoreContext* context, std::string userAgent) {
  context_ = context;
  pluginHandle_ = context ? context->pluginHandle : 0;
  userAgent_ = std::move(userAgent);
}

// Without a table, the response stays as the caller filled it and nothing signals that the call
// was dropped.
void CoreChannel::CallApi(CoreResponse* response, CoreRequest* request) {
  if (const CoreApi* api = Api()) api->callApi(api, response, request);
}

void CoreChannel::SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) {
  if (const CoreApi* api = Api()) api->sendHttpRequest(api, response, request);
}

void CoreChannel::SendEvent(CoreEventRecord* event) {
  if (const CoreApi* api = Api()) api->sendEvent(api, event);
}

void CoreChannel::Subscribe(const char* eventName, uint32_t handle, EventDeliveryFunction deliver, void* context,
                            uint32_t mode) {
  if (const CoreApi* api = Api()) api->subscribe(api, eventName, handle, deliver, context, mode);
}

// No subscription is recorded here, so the caller must keep the name and handle it subscribed
// with.
void CoreChannel::Unsubscribe(const char* eventName, uint32_t handle) {
  if (const CoreApi* api = Api()) api->unsubscribe(api, eventName, handle);
}

void CoreChannel::Reserved(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint32_t e) {
  if (const CoreApi* api = Api()) api->reserved(api, a, b, c, d, e);
}

void CoreChannel::Yield() {
  if (const CoreApi* api = Api()) api->yield(api);
}

void CoreChannel::BeginWait(const std::string& text, uint32_t flags) {
  if (const CoreApi* api = Api()) api->beginWait(api, text.c_str(), flags);
}

// Open waits are not counted here; pairing this with BeginWait is up to the caller.
void CoreChannel::EndWait() {
  if (const CoreApi* api = Api()) api->endWait(api);
}

}  // namespace Varn::Client
