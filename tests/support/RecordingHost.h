// RecordingHost.h - the built plug-in file loaded by the tools' PluginHost and served
// by a FakeCore: what the boundary and service tests drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FakeCore.h"
#include "PluginHost.h"

namespace Varn::Host {

/// The export of the plug-in under test.
inline constexpr const char* kPluginExport = "load_pex_player_preferences";

class RecordingHost {
 public:
  bool Load(const std::string& path) { return host_.Load(path, kPluginExport); }
  const std::string& Error() const { return host_.Error(); }
  Client::PluginHandshake Handshake(uint32_t major, uint32_t minor, uint32_t patch) {
    return host_.Handshake(major, minor, patch);
  }
  /// Initialize with the recording core's table.
  bool Initialize(uint32_t pluginHandle = 7) { return host_.Initialize(core_.Context(pluginHandle)); }
  void Shutdown() { host_.Shutdown(); }
  Client::MemoryStatistics Statistics() const { return host_.Statistics(); }
  bool HasPlugin() const { return host_.HasPlugin(); }
  const Client::PluginHandshake& Record() const { return host_.Record(); }

  /// The core serving the plug-in: scripts, records and deliveries.
  FakeCore& Core() { return core_; }
  const FakeCore& Core() const { return core_; }
  /// Every LogMessage the plug-in sent, in order.
  std::vector<LoggedMessage> Logged() const { return core_.Logged(); }
  /// Names passed to Unsubscribe, in order.
  std::vector<std::string> Unsubscribed() const { return core_.Unsubscribed(); }

 private:
  FakeCore core_;    // declared first: the host shuts a running plug-in down before the core goes
  PluginHost host_;
};

}  // namespace Varn::Host
