// MemoryCounters.h - the counting allocator behind every heap allocation of the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Varn {

/// The seven values reported to the core, in their boundary order.
struct MemorySnapshot {
  uint64_t peakBytesInUse;     ///< highest (allocated - freed) seen so far
  uint64_t liveBlocksAtPeak;   ///< allocations - frees when that peak was reached
  uint64_t bytesAllocated;
  uint64_t allocations;
  uint64_t bytesFreed;
  uint64_t frees;
  uint64_t reserved;           ///< always 0
};

/// Counting wrappers over the runtime heap. Sizes counted are usable block sizes as
/// the heap reports them, not the sizes requested. A failed allocation still counts
/// one allocation of 0 bytes. All counters are lock-free atomics.
void* CountingAllocate(size_t size) noexcept;
/// An aligned block: freed only by CountingFreeAligned, sized by CountingAlignedBlockSize.
void* CountingAllocateAligned(size_t size, size_t alignment) noexcept;
void CountingFreeAligned(void* block) noexcept;
size_t CountingAlignedBlockSize(void* block) noexcept;
void CountingFree(void* block) noexcept;
void* CountingReallocate(void* block, size_t size) noexcept;
char* CountingDuplicate(const char* text) noexcept;
size_t CountingBlockSize(void* block) noexcept;

/// Counts memory that comes from the operating system rather than the heap (the value
/// pool's chunks) as one allocation or one free of `bytes`.
void CountRegionTaken(size_t bytes) noexcept;
void CountRegionReleased(size_t bytes) noexcept;

/// Blocks made or freed in a burst (the texts and arrays of one host value): each goes
/// to or from the runtime heap at once, the counters learn of them together, when
/// Count runs (at the latest on destruction), at the cost of one single block. Blocks
/// allocated in a burst must be counted before anything else frees them. One thread's.
/// A burst either allocates or frees: one that did both would count its allocations
/// first, and the peak as if none of its frees had come before them.
class CountedBurst {
 public:
  CountedBurst() = default;
  CountedBurst(const CountedBurst&) = delete;
  CountedBurst& operator=(const CountedBurst&) = delete;
  ~CountedBurst() { Count(); }
  /// As CountingAllocate, counted later.
  void* Allocate(size_t size) noexcept;
  /// As CountingFree, counted later.
  void Free(void* block) noexcept;
  void Count() noexcept {
    if (allocations_ != 0 || frees_ != 0) CountSoFar();
  }

 private:
  void CountSoFar() noexcept;
  uint64_t allocations_ = 0, frees_ = 0;
  size_t bytesAllocated_ = 0, bytesFreed_ = 0;
};

/// Reads the counters one by one; not a consistent snapshot under concurrency.
MemorySnapshot ReadMemoryCounters() noexcept;

}  // namespace Varn
