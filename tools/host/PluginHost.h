// PluginHost.h - loads a plug-in file, performs the handshake and drives the callbacks,
// as the client's core does. The core's table is the caller's: the development core
// and the tests' recording core each hand their own to Initialize.
#pragma once

#include <cstdint>
#include <string>

#include "abi/CoreInterface.h"

namespace Varn::Host {

/// One loaded plug-in file. Everything goes through the export and the tables the
/// plug-in hands back, as in the real core. Not thread-safe: one owner drives it.
class PluginHost {
 public:
  PluginHost() = default;
  /// Shuts a plug-in still running down: the core whose table it holds must still live.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  /// Loads the file (dlopen; LoadLibrary on Windows) and finds the export `exportName`;
  /// false with Error() set on failure. The library stays loaded for the process: its
  /// counters outlive the object.
  bool Load(const std::string& path, const std::string& exportName);
  const std::string& Error() const { return error_; }

  /// Calls the export with the given core version; returns the record as filled.
  Client::PluginHandshake Handshake(uint32_t major, uint32_t minor, uint32_t patch);
  /// Initialize with the core's context, which must live until Shutdown returns;
  /// requires a successful handshake. The plug-in's answer: true when it is ready.
  bool Initialize(const Client::CoreContext* context);
  void Shutdown();
  /// Readable before and after Shutdown: the counters outlive the object. Zero before
  /// a handshake.
  Client::MemoryStatistics Statistics() const;

  bool HasPlugin() const { return handshake_.plugin != nullptr; }
  const Client::PluginHandshake& Record() const { return handshake_; }

 private:
  void* library_ = nullptr;
  Client::LoadPluginFunction load_ = nullptr;
  Client::PluginHandshake handshake_{};
  Client::PluginCallbacks callbacks_{};  // copied: the table lives inside the object
  std::string error_;
};

}  // namespace Varn::Host
