// TelemetryLog.h - the telemetry events the plug-in posted to the development core.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace Varn::DevCore {

/// The events as JSON records, in the order received. Safe to call from several threads.
class TelemetryLog {
 public:
  /// Keeps `recordJson` (one JSON object) as it stands.
  void Add(std::string recordJson);
  /// The events received, oldest first, as a JSON array.
  std::string Json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace Varn::DevCore
