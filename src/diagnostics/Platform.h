// Platform.h - the few operating-system services the library needs, behind one seam.
//
// PlatformPosix.cpp implements it for Linux; PlatformWindows.cpp for Windows, from
// critical sections, the performance counter, GetLocalTime and friends. The build
// compiles the one of its target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "abi/Boundary.h"  // VARN_CDECL

#if defined(_WIN32)
#define VARN_EXPORT __declspec(dllexport)
#else
#define VARN_EXPORT __attribute__((visibility("default")))
#endif
// The calling convention of functions the system calls back (thread-exit callbacks).
#if defined(_WIN32)
#define VARN_SYSTEM_CALLBACK __stdcall
#else
#define VARN_SYSTEM_CALLBACK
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
/// How many of the library's tracing providers are registered now: 4 after
/// RegisterTraceProviders where the system has event tracing, 0 elsewhere.
size_t RegisteredTraceProviders();

/// Whether a tracing controller's request enables an event of `eventLevel` and
/// `eventKeyword` (0: none): a requested level of 0 takes every level, otherwise the
/// event's level must not exceed it; a keyword must share a bit with `matchAny` and
/// hold every bit of `matchAll`.
constexpr bool TraceEventEnabled(uint8_t eventLevel, uint64_t eventKeyword, uint8_t level,
                                 uint64_t matchAny, uint64_t matchAll) {
  if (level != 0 && eventLevel > level) return false;
  if (eventKeyword == 0) return true;
  return (eventKeyword & matchAny) != 0 && (eventKeyword & matchAll) == matchAll;
}

/// One pointer per thread, handed to `release` when a thread that set it ends. Made for
/// the allocation counters: their thread-exit hand-back cannot be a thread_local
/// destructor, which on Windows (emulated TLS) runs when the heap is no longer safe to
/// use; this is a fiber-local-storage callback there and a key destructor on POSIX.
/// Constant-initialised; the system slot is taken on the first Set. Destroying the slot
/// (at unload) hands back every value still set, so no callback outlives the library.
class ThreadExitSlot {
 public:
  using Release = void(VARN_SYSTEM_CALLBACK*)(void* value);
  constexpr explicit ThreadExitSlot(Release release) : release_(release) {}
  ~ThreadExitSlot();
  ThreadExitSlot(const ThreadExitSlot&) = delete;
  ThreadExitSlot& operator=(const ThreadExitSlot&) = delete;
  /// This thread's value; null until Set (and again after its release).
  void* Get() const noexcept;
  /// False when the system has no slot to give, or the slot is destroyed; the value is
  /// then not kept.
  bool Set(void* value) noexcept;

 private:
  // Once destroyed, no slot is taken again: a callback must not outlive the library.
  static constexpr uintptr_t kClosedSlot = ~uintptr_t{0};
  Release release_;
  std::atomic<uintptr_t> key_{0};  // the system slot + 1; 0 while none is taken
};

/// Reserves and commits a read-write region of `size` bytes aligned to `alignment`
/// (a power of two) straight from the operating system; null when refused.
void* AllocateRegion(size_t size, size_t alignment);
/// Returns a region from AllocateRegion to the operating system.
void ReleaseRegion(void* region, size_t size);

/// Usable size of a block from the runtime heap (malloc_usable_size / _msize).
size_t HeapBlockSize(void* block);

/// A heap block of at least `size` bytes whose address is a multiple of `alignment` (a
/// power of two); null when refused. Freed only by HeapFreeAligned. On POSIX it is an
/// aligned_alloc block; Windows' runtime has none that its other heap functions accept,
/// so there it is carved from a larger malloc block that records where it starts.
void* HeapAllocateAligned(size_t size, size_t alignment);
void HeapFreeAligned(void* block);
/// Usable size of the heap block behind an aligned block: what it takes from the heap.
size_t HeapAlignedBlockSize(void* block);

}  // namespace Varn::Platform
