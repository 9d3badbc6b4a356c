// Stopwatch.h - elapsed time on the high-resolution counter, and the process clock.
#pragma once

#include <cstdint>

namespace Varn {

/// Accumulates running intervals; used by one thread at a time.
class Stopwatch {
 public:
  void Start();
  void Stop();
  /// Accumulated time plus the running interval, truncated to whole milliseconds.
  int64_t ElapsedMilliseconds() const;
  bool IsRunning() const { return start_ != 0; }

 private:
  uint64_t start_ = 0;  // 0: not running
  uint64_t accumulated_ = 0;
};

/// Seconds since the first call of this function in the process.
double SecondsSinceStart();

}  // namespace Varn
