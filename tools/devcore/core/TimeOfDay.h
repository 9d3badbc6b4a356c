// TimeOfDay.h - the local time of day that the development core's log lines and records
// carry.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace Varn::DevCore {

/// The local time of day, "HH:MM:SS.mmm".
inline std::string TimeOfDay() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace Varn::DevCore
