// PluginHost.h - a minimal core: loads the plug-in file, performs the handshake and
// drives the callbacks. Used by the development host and by the boundary tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/CoreInterface.h"

namespace Varn::Host {

struct LoggedMessage {
  int32_t level;
  std::string text;
};

/// One loaded plug-in file. Everything goes through the export and the tables the
/// plug-in hands back, as in the real core.
class PluginHost {
 public:
  PluginHost() = default;
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  /// dlopen()s the file and finds the export; false with Error() set on failure.
  bool Load(const std::string& path);
  const std::string& Error() const { return error_; }

  /// Calls the export with the given core version; returns the record as filled.
  Client::PluginHandshake Handshake(uint32_t major, uint32_t minor, uint32_t patch);
  /// Initialize with this host's core table; requires a successful handshake.
  bool Initialize(uint32_t pluginHandle = 7);
  void Shutdown();
  /// Readable before and after Shutdown: the counters outlive the object.
  Client::MemoryStatistics Statistics() const;

  /// Every LogMessage the plug-in sent, in order; `onLog` also sees them as they come.
  const std::vector<LoggedMessage>& Logged() const { return logged_; }
  std::function<void(const LoggedMessage&)> onLog;
  /// Names passed to Unsubscribe, in order.
  const std::vector<std::string>& Unsubscribed() const { return unsubscribed_; }

  bool HasPlugin() const { return handshake_.plugin != nullptr; }

 private:
  struct Core {
    Client::CoreApi api;  // first: the table's address is the core's
    PluginHost* host;
  };
  static PluginHost& HostOf(const Client::CoreApi* api);

  void* library_ = nullptr;
  Client::LoadPluginFunction load_ = nullptr;
  Client::PluginHandshake handshake_{};
  Client::PluginCallbacks callbacks_{};  // copied: the table lives inside the object
  Core core_{};
  Client::CoreContext context_{};
  std::string error_;
  std::vector<LoggedMessage> logged_;
  std::vector<std::string> unsubscribed_;
};

}  // namespace Varn::Host
