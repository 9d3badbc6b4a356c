// ResidentMemory.h - the test process's resident memory, for the tests that bound what a
// load of hostile or stalled clients may cost the servers they run.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace Varn::Host {

/// The process's resident set (VmRSS) in KiB; 0 when it cannot be read.
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

/// Whether a bound on resident memory is checked: under a sanitizer its redzones, its
/// quarantine of freed blocks and its bookkeeping of every block, not the code under
/// test, set the figure, which is then printed only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryChecked = false;
#else
inline constexpr bool kResidentMemoryChecked = true;
#endif

}  // namespace Varn::Host
