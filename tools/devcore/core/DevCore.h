// DevCore.h - the development core: loads the plug-in file as the client's core does and
// serves every slot of its core table for real: local API calls routed to the plug-in,
// to a resource store or to a telemetry endpoint; outside requests through libcurl;
// events fanned out to subscribers and to a live stream; the plug-in's log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "CoreTable.h"
#include "PluginHost.h"
#include "abi/CoreInterface.h"
#include "abi/PluginApiVersion.h"
#include "core/CurlTransport.h"
#include "core/EventStream.h"
#include "core/LocalRouting.h"
#include "core/ResourceStore.h"
#include "core/TelemetryLog.h"

namespace Varn::DevCore {

struct Options {
  std::string pluginPath;
  std::string exportName;     ///< the plug-in's one export (from the settings file)
  std::string readinessPath;  ///< the resource whose value the log shows (from the settings file)
  uint32_t major = Client::kPluginApiMajor, minor = Client::kPluginApiMinor, patch = Client::kPluginApiPatch;
  std::string runDir;
  std::string caFile;   ///< the only certificate outside requests trust ("" for the system's)
  bool traceWaits = false;
};

class DevCore final : private Host::CoreServices {
 public:
  explicit DevCore(Options options);
  ~DevCore();
  DevCore(const DevCore&) = delete;
  DevCore& operator=(const DevCore&) = delete;

  /// dlopen, handshake, Initialize. False with `error` on failure. An incompatible core
  /// version ends the process inside the plug-in, as it would the client's.
  bool Start(std::string* error);
  /// Shutdown of the plug-in; the statistics stay readable.
  void Stop();
  bool Ready() const { return ready_; }

  const ExportedApi* Exported() const { return host_.Record().exportedApi; }
  Client::MemoryStatistics Statistics() const;

  /// A request of the local REST API to the plug-in's routes; nullopt when no exported
  /// function fits (method and route template).
  std::optional<LocalAnswer> HandleLocal(const std::string& method, const std::string& target,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const std::string& contentType, const std::string& body);

  // The resource store.
  void SeedResource(const std::string& path, const std::string& json);
  /// Stores and publishes Create or Update; false with `error` when the JSON does not
  /// parse or is nested too deep.
  bool PutResource(const std::string& path, const std::string& json, std::string* error);
  /// Removes and publishes Delete; false when there was nothing.
  bool DeleteResource(const std::string& path);
  std::optional<std::string> GetResource(const std::string& path) const;
  std::string ResourcesJson() const;

  std::string TelemetryJson() const;
  /// The plug-in's memory statistics, with the bytes and blocks in use worked out.
  std::string MemoryJson() const;
  std::string LogJson() const;
  /// Calls `read` with the plug-in's exported table and its handshake's record while the
  /// plug-in runs, under the lifecycle lock (the table lives inside the plug-in object);
  /// false, without calling it, while none runs. The describing side reads it so.
  bool ReadExported(const std::function<void(const ExportedApi&, const Client::PluginHandshake&)>& read) const;
  EventStream& Events() { return events_; }

  /// Where every log line goes besides the file (the terminal).
  std::function<void(const std::string& line)> onLogLine;

 private:
  // The table's slots.
  void CallApi(CoreResponse* response, CoreRequest* request) override;
  void SendHttpRequest(Client::HttpResponseRecord* response, Client::HttpRequestRecord* request) override;
  void SendEvent(Client::CoreEventRecord* event) override;
  void LogMessage(int32_t level, const char* message) override;
  void Yield() override;
  void BeginWait(const char* text, uint32_t flags) override;
  void EndWait() override;
  void PublishResourceEvent(const std::string& path, const char* type, const std::string& dataJson);
  void Log(const std::string& line);
  void Trace(const std::string& line);

  Options options_;
  Host::CoreTable table_;
  Host::PluginHost host_;
  bool started_ = false;
  bool ready_ = false;

  mutable std::shared_mutex lifecycleMutex_;  // requests share it; Start and Stop hold it alone
  mutable std::mutex mutex_;
  std::deque<std::string> logLines_;
  FILE* logFile_ = nullptr;
  EventStream events_;
  TelemetryLog telemetry_;
  std::atomic<uint64_t> telemetryNumber_{0};  // numbers the telemetry records from 1
  ResourceStore resources_;
  CurlTransport transport_;
};

}  // namespace Varn::DevCore
