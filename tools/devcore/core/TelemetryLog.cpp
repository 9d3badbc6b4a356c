// TelemetryLog.cpp - the telemetry events the plug-in posted to the development core.
#include "core/TelemetryLog.h"

namespace Varn::DevCore {

void TelemetryLog::Add(std::string recordJson) {
  std::lock_guard lock(mutex_);
  ++received_;
  if (ring_.size() < kTelemetryCapacity) {
    ring_.push_back(std::move(recordJson));
    return;
  }
  ring_[next_] = std::move(recordJson);
  next_ = (next_ + 1) % kTelemetryCapacity;
}

std::string TelemetryLog::Json() const {
  std::lock_guard lock(mutex_);
  std::string json = "{\"capacity\":" + std::to_string(kTelemetryCapacity) +
                     ",\"received\":" + std::to_string(received_) +
                     ",\"dropped\":" + std::to_string(received_ - ring_.size()) + ",\"events\":[";
  // Oldest first: from `next_` once the ring has wrapped, from the start until then.
  for (size_t i = 0; i < ring_.size(); ++i) {
    if (i > 0) json += ",";
    json += ring_[(next_ + i) % ring_.size()];
  }
  return json + "]}";
}

}  // namespace Varn::DevCore
