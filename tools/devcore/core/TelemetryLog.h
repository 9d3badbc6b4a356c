// TelemetryLog.h - the telemetry events the plug-in posted to the development core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Varn::DevCore {

/// How many events the core keeps: a plug-in posts for ever, the core runs for days.
inline constexpr size_t kTelemetryCapacity = 10000;

/// The latest kTelemetryCapacity events as JSON records in a ring; older ones are dropped
/// and counted. Safe to call from several threads.
class TelemetryLog {
 public:
  /// Keeps `recordJson` (one JSON object) as it stands, dropping the oldest when full.
  void Add(std::string recordJson);
  /// {"capacity":N,"received":N,"dropped":N,"events":[...]}, the events oldest first.
  std::string Json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ring_;  // grows to the capacity, then `next_` overwrites the oldest
  size_t next_ = 0;
  uint64_t received_ = 0;
};

}  // namespace Varn::DevCore
