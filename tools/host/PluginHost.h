// PluginHost.h - a core that loads the plug-in file, performs the handshake and drives
// the callbacks, serving the plug-in's calls with a FakeCore. Used by the development
// host and by the boundary tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FakeCore.h"
#include "frame/CoreInterface.h"

namespace Varn::Host {

/// One loaded plug-in file. Everything goes through the export and the tables the
/// plug-in hands back, as in the real core.
class PluginHost {
 public:
  PluginHost() = default;
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  /// Loads the file (dlopen; LoadLibrary on Windows) and finds the export; false with
  /// Error() set on failure.
  bool Load(const std::string& path);
  const std::string& Error() const { return error_; }

  /// Calls the export with the given core version; returns the record as filled.
  Client::PluginHandshake Handshake(uint32_t major, uint32_t minor, uint32_t patch);
  /// Initialize with this host's core table; requires a successful handshake.
  bool Initialize(uint32_t pluginHandle = 7);
  void Shutdown();
  /// Readable before and after Shutdown: the counters outlive the object.
  Client::MemoryStatistics Statistics() const;

  /// The core serving the plug-in: scripts, records and deliveries.
  FakeCore& Core() { return core_; }
  const FakeCore& Core() const { return core_; }
  /// Every LogMessage the plug-in sent, in order.
  std::vector<LoggedMessage> Logged() const { return core_.Logged(); }
  /// Names passed to Unsubscribe, in order.
  std::vector<std::string> Unsubscribed() const { return core_.Unsubscribed(); }

  bool HasPlugin() const { return handshake_.plugin != nullptr; }
  const Client::PluginHandshake& Record() const { return handshake_; }

 private:
  void* library_ = nullptr;
  Client::LoadPluginFunction load_ = nullptr;
  Client::PluginHandshake handshake_{};
  Client::PluginCallbacks callbacks_{};  // copied: the table lives inside the object
  FakeCore core_;
  std::string error_;
};

}  // namespace Varn::Host
