// Platform.h - the few operating-system services the library needs, behind one seam.
//
// Each function has a POSIX implementation here; a Windows build supplies the same
// names from critical sections, the performance counter, GetLocalTime and friends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/Boundary.h"  // VARN_CDECL

#if defined(_WIN32)
#define VARN_EXPORT __declspec(dllexport)
#else
#define VARN_EXPORT __attribute__((visibility("default")))
#endif

namespace Varn::Platform {

/// A lock that the owning thread may take again (a critical section on Windows).
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void lock();
  void unlock();

 private:
  alignas(8) unsigned char storage_[64];  // holds the native mutex
};

/// Wall-clock local time split into fields, as log records carry it.
struct LocalTimeFields {
  int32_t year, month, day, hour, minute, second, millisecond;
};
LocalTimeFields LocalTime();

/// Monotonic high-resolution counter and its ticks per second.
uint64_t PerformanceCounter();
uint64_t PerformanceFrequency();

/// An identifier of the calling thread, printed with "%p" in log lines.
const void* CurrentThreadId();

/// Full path of the host process's executable; empty when it cannot be read.
/// The returned text lives for the whole process.
const char* ExecutablePath();

/// Debugger output channel; a no-op where no debugger console exists.
void DebuggerOutput(const char* text);

/// The system's event-tracing providers of the library: registered once when the library
/// loads (announcing the loading thread as "Main thread"), unregistered when it unloads.
/// Only a platform with such a service registers anything; elsewhere these do nothing.
void RegisterTraceProviders();
void UnregisterTraceProviders();
/// Writes the thread-name event when a tracing controller enabled it.
void TraceThreadName(uint32_t threadId, const char* name);

/// Reserves and commits a read-write region of `size` bytes aligned to `alignment`
/// (a power of two) straight from the operating system; null when refused.
void* AllocateRegion(size_t size, size_t alignment);
/// Returns a region from AllocateRegion to the operating system.
void ReleaseRegion(void* region, size_t size);

/// Usable size of a block from the runtime heap (malloc_usable_size / _msize).
size_t HeapBlockSize(void* block);

}  // namespace Varn::Platform
