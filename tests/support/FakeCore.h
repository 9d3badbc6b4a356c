// FakeCore.h - the recording core of the tests: serves every CoreApi slot through the
// tools' core table, records each call the plug-in makes and answers requests from
// scripts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreTable.h"
#include "abi/CoreInterface.h"

namespace Varn::Host {

struct LoggedMessage {
  int32_t level;
  std::string text;
};

/// A request the plug-in made through CallApi, as the core received it.
struct ApiCall {
  uint32_t method = 0;
  std::string path;
  uint32_t namedValueCount = 0;
  bool positional = false;        ///< the first named value had a null name
  std::string argumentJson;       ///< the first named value as JSON
  uint32_t pluginHandle = 0;
  bool otherWordsZero = false;    ///< route context, headers, content type, body, custom method
};

/// One piece of a streamed answer.
struct StreamChunk {
  std::string bytes;
  bool more = false;
  bool fail = false;                     ///< the read reports failure
  std::optional<uint32_t> reportedCount;  ///< a count to report instead of the real one
};

/// How the core answers a CallApi.
struct ApiReply {
  uint32_t status = 0;
  std::optional<std::string> error;  ///< an error text
  std::string bodyJson;              ///< the body as JSON ("" is Empty)
  HostValue rawBody{};               ///< copied when kind is not Empty (owned by the caller)
  bool lendRawBody = false;          ///< hand rawBody over as it stands, without a copy
  std::optional<std::vector<StreamChunk>> stream;
  uint64_t streamSize = 0;
};

/// An outside request as the core received it.
struct HttpCall {
  uint32_t method = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint32_t timeoutSeconds = 0;
  uint32_t verifiesCertificate = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
};

/// How the core answers an outside request.
struct HttpReply {
  int32_t connectionStatus = 0;
  uint32_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< on a connection failure: the error text
  bool nullHeaders = false;  ///< announce headers without an array
};

struct SentEvent {
  std::string name;
  std::string payloadJson;
  uint32_t extra = 0;
  void* context = nullptr;
};

/// Records are guarded by one mutex that is never held while a script or the plug-in runs.
class FakeCore : private CoreServices {
 public:
  FakeCore() : table_(*this) {}
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  const Client::CoreApi* Api() const { return table_.Api(); }
  /// The context handed to Initialize; lives as long as the core.
  const Client::CoreContext* Context(uint32_t pluginHandle) { return table_.Context(pluginHandle); }

  // Scripts: a CallApi without a script answers the error "Not found" with status 404;
  // an outside request without one answers connection status 1, "no server".
  std::function<ApiReply(const ApiCall&)> onCallApi;
  std::function<HttpReply(const HttpCall&)> onSendHttpRequest;
  std::function<void(const LoggedMessage&)> onLog;
  std::function<void(const SentEvent&)> onEvent;
  /// Off: calls are served but not recorded (for allocation balance checks).
  bool recording = true;

  /// Delivers `payloadJson` under `name` to every subscriber of that name; the count.
  int Deliver(const std::string& name, const std::string& payloadJson, uint32_t extra = 0);
  /// Delivers an already built payload.
  int DeliverValue(const std::string& name, const HostValue& payload, uint32_t extra = 0);

  // What the plug-in did, in order.
  std::vector<std::string> Trace() const;  ///< "CallApi GET /x", "Subscribe name 0", ...
  std::vector<ApiCall> ApiCalls() const;
  std::vector<HttpCall> HttpCalls() const;
  std::vector<SentEvent> SentEvents() const;
  std::vector<Subscription> Subscriptions() const;  ///< active ones
  std::vector<std::string> Unsubscribed() const;
  std::vector<LoggedMessage> Logged() const;
  void ClearRecords();

  // Release bookkeeping of what fake cores handed out, for the whole process.
  static std::atomic<int> apiReleases;
  static std::atomic<int> httpReleases;
  static std::atomic<int> streamCloses;
  static std::atomic<int> outstanding;  ///< answers and streams handed out, not yet released

 private:
  void Record(std::string line);
  // The table's slots.
  void CallApi(CoreResponse* response, CoreRequest* request) override;
  void SendHttpRequest(Client::HttpResponseRecord* response, Client::HttpRequestRecord* request) override;
  void SendEvent(Client::CoreEventRecord* event) override;
  void LogMessage(int32_t level, const char* message) override;
  void Subscribing(const std::string& name, uint32_t mode) override;
  void Unsubscribing(const std::string& name) override;
  void Reserved() override { Record("Reserved"); }
  void Yield() override { Record("Yield"); }
  void BeginWait(const char* text, uint32_t flags) override;
  void EndWait() override { Record("EndWait"); }

  CoreTable table_;
  mutable std::mutex mutex_;
  std::vector<std::string> trace_;
  std::vector<ApiCall> apiCalls_;
  std::vector<HttpCall> httpCalls_;
  std::vector<SentEvent> sentEvents_;
  std::vector<std::string> unsubscribed_;
  std::vector<LoggedMessage> logged_;
};

}  // namespace Varn::Host
