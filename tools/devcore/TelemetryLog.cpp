// TelemetryLog.cpp - the telemetry events the plug-in posted to the development core.
#include "TelemetryLog.h"

namespace Varn::DevCore {

void TelemetryLog::Add(std::string recordJson) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(recordJson));
}

std::string TelemetryLog::Json() const {
  std::lock_guard lock(mutex_);
  std::string json = "[";
  for (const std::string& record : records_) {
    if (json.size() > 1) json += ",";
    json += record;
  }
  return json + "]";
}

}  // namespace Varn::DevCore
