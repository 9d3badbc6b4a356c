// CoreTableTest.cpp - the core kit's table: each slot reaches the core's services, the
// subscriptions made through it are kept and fanned out by name and handle, and a
// core's answers are released whole.
#include "CoreTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostJson.h"

namespace Varn::Host {
namespace {

using namespace Varn::Client;

/// Writes down every slot the table forwarded, in order.
class RecordingServices : public CoreServices {
 public:
  std::vector<std::string> calls;
  void CallApi(CoreResponse*, CoreRequest* request) override { calls.push_back(std::string("CallApi ") + request->path); }
  void SendHttpRequest(HttpResponseRecord*, HttpRequestRecord* request) override {
    calls.push_back(std::string("SendHttpRequest ") + request->url);
  }
  void SendEvent(CoreEventRecord* event) override { calls.push_back(std::string("SendEvent ") + event->name); }
  void LogMessage(int32_t level, const char* message) override {
    calls.push_back("LogMessage " + std::to_string(level) + " " + message);
  }
  void Subscribing(const std::string& name, uint32_t mode) override {
    calls.push_back("Subscribing " + name + " " + std::to_string(mode));
  }
  void Unsubscribing(const std::string& name) override { calls.push_back("Unsubscribing " + name); }
  void Reserved() override { calls.push_back("Reserved"); }
  void Yield() override { calls.push_back("Yield"); }
  void BeginWait(const char* text, uint32_t flags) override {
    calls.push_back(std::string("BeginWait ") + text + " " + std::to_string(flags));
  }
  void EndWait() override { calls.push_back("EndWait"); }
};

/// What a delivery function saw.
struct Delivered {
  std::string name;
  std::string payloadJson;
  uint32_t extra;
  void* context;
};
std::vector<Delivered> delivered;
void VARN_CDECL Deliver(CoreEventRecord* event) {
  delivered.push_back({event->name, HostValueToJson(event->payload), event->extra, event->context});
}

// Every slot of the table lands in the service of the same name, with its arguments;
// the context names the table and the handle.
TEST(CoreTableTest, EverySlotReachesItsService) {
  RecordingServices services;
  CoreTable table(services);
  const CoreContext* context = table.Context(42);
  ASSERT_EQ(context->api, table.Api());
  EXPECT_EQ(context->pluginHandle, 42u);
  const CoreApi* api = context->api;
  CoreRequest request{};
  request.path = "/p";
  CoreResponse response{};
  api->callApi(api, &response, &request);
  HttpRequestRecord outside{};
  outside.url = "https://x";
  HttpResponseRecord answer{};
  api->sendHttpRequest(api, &answer, &outside);
  CoreEventRecord event{};
  event.name = "E";
  api->sendEvent(api, &event);
  api->subscribe(api, "E", 42, &Deliver, nullptr, kSubscribeServiceProxyEvents);
  api->unsubscribe(api, "E", 42);
  api->reserved(api, 1, 2, 3, 4, 5);
  api->yield(api);
  api->beginWait(api, "Wait: yield", 0);
  api->endWait(api);
  api->logMessage(api, kLogWarn, "careful");
  EXPECT_EQ(services.calls, (std::vector<std::string>{"CallApi /p", "SendHttpRequest https://x", "SendEvent E",
                                                      "Subscribing E 1", "Unsubscribing E", "Reserved", "Yield",
                                                      "BeginWait Wait: yield 0", "EndWait", "LogMessage 1 careful"}));
}

// A fan-out reaches the subscribers of that name only, each with its own context, the
// payload and the extra word; an unsubscription drops only its name and handle.
TEST(CoreTableTest, FansOutByNameUntilUnsubscribed) {
  RecordingServices services;
  CoreTable table(services);
  const CoreApi* api = table.Api();
  int first = 0, second = 0, other = 0;
  api->subscribe(api, "OnJsonApiEvent_a", 7, &Deliver, &first, kSubscribeResourceEvents);
  api->subscribe(api, "OnJsonApiEvent_a", 8, &Deliver, &second, kSubscribeResourceEvents);
  api->subscribe(api, "OnJsonApiEvent_b", 7, &Deliver, &other, kSubscribeResourceEvents);
  HostValue payload{};
  ASSERT_TRUE(JsonToHostValue(R"({"uri":"/a"})", payload));

  delivered.clear();
  EXPECT_EQ(table.FanOut("OnJsonApiEvent_a", payload, 3), 2);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].name, "OnJsonApiEvent_a");
  EXPECT_EQ(delivered[0].payloadJson, R"({"uri":"/a"})");
  EXPECT_EQ(delivered[0].extra, 3u);
  EXPECT_EQ(delivered[0].context, &first);
  EXPECT_EQ(delivered[1].context, &second);

  api->unsubscribe(api, "OnJsonApiEvent_a", 7);
  api->unsubscribe(api, "OnJsonApiEvent_c", 8);  // nothing of that name: nothing changes
  delivered.clear();
  EXPECT_EQ(table.FanOut("OnJsonApiEvent_a", payload, 0), 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].context, &second);
  EXPECT_EQ(table.FanOut("OnJsonApiEvent_none", payload, 0), 0);
  std::vector<Subscription> left = table.Subscriptions();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "OnJsonApiEvent_a");
  EXPECT_EQ(left[0].handle, 8u);
  EXPECT_EQ(left[1].name, "OnJsonApiEvent_b");
  FreeHostValue(payload);
}

int closes = 0;
void VARN_CDECL CloseStream(void* stream) {
  ++closes;
  std::free(stream);
}

// The release functions free what a core allocated (run under the address sanitizer,
// a leak or a double free fails) and leave the records zeroed.
TEST(CoreTableTest, ReleasesACoresAnswersWhole) {
  CoreResponse response{};
  ASSERT_TRUE(JsonToHostValue(R"({"a":[1,"x"]})", response.body));
  response.error = CopyText("failed");
  response.failed = 1;
  response.contentType = CopyText("application/json");
  response.headers = static_cast<HostHeader*>(std::calloc(1, sizeof(HostHeader)));
  response.headers[0] = {CopyText("n"), CopyText("v")};
  response.headerCount = 1;
  response.stream = std::malloc(8);
  response.closeStream = &CloseStream;
  closes = 0;
  ReleaseCoreAnswer(&response);
  EXPECT_EQ(closes, 1) << "a stream still in the answer is closed";
  const CoreResponse zero{};
  EXPECT_EQ(std::memcmp(&response, &zero, sizeof(zero)), 0);

  HttpResponseRecord answer{};
  answer.status = 200;
  answer.headers = static_cast<HostHeader*>(std::calloc(1, sizeof(HostHeader)));
  const_cast<HostHeader*>(answer.headers)[0] = {CopyText("n"), CopyText("v")};
  answer.headerCount = 1;
  answer.body = reinterpret_cast<const uint8_t*>(CopyText("body"));
  answer.bodyLength = 4;
  ReleaseHttpAnswer(&answer);
  const HttpResponseRecord zeroAnswer{};
  EXPECT_EQ(std::memcmp(&answer, &zeroAnswer, sizeof(zeroAnswer)), 0);
}

}  // namespace
}  // namespace Varn::Host
