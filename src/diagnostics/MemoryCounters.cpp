// MemoryCounters.cpp - lock-free allocation statistics around the runtime heap.
#include "diagnostics/MemoryCounters.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics/Platform.h"

namespace Varn {
namespace {

// Constant-initialised so that allocations made during static start-up are counted.
struct Counters {
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> liveAtPeak{0};
  std::atomic<uint64_t> bytesAllocated{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> bytesFreed{0};
  std::atomic<uint64_t> frees{0};
  // Bytes in use as one counter, so that each allocation learns the exact total it
  // brings about. A block is freed only after its allocation was counted, so the
  // counter never drops below zero, whatever other threads do meanwhile.
  std::atomic<size_t> inUse{0};
};
constinit Counters counters;

void UpdatePeak(uint64_t inUse) noexcept {
  uint64_t peak = counters.peak.load(std::memory_order_relaxed);
  while (inUse > peak) {
    if (counters.peak.compare_exchange_weak(peak, inUse, std::memory_order_relaxed)) {
      // Frees are read before allocations and published after them (CountFree), so
      // every free seen here has its allocation seen too: the difference cannot wrap.
      uint64_t frees = counters.frees.load(std::memory_order_acquire);
      counters.liveAtPeak.store(counters.allocations.load(std::memory_order_relaxed) - frees,
                                std::memory_order_relaxed);
      return;
    }
  }
}

void CountAllocation(void* block) noexcept {
  size_t size = Platform::HeapBlockSize(block);
  counters.bytesAllocated.fetch_add(size, std::memory_order_relaxed);
  counters.allocations.fetch_add(1, std::memory_order_relaxed);
  UpdatePeak(counters.inUse.fetch_add(size, std::memory_order_relaxed) + size);
}

void CountFree(size_t size) noexcept {
  counters.inUse.fetch_sub(size, std::memory_order_relaxed);
  counters.bytesFreed.fetch_add(size, std::memory_order_relaxed);
  counters.frees.fetch_add(1, std::memory_order_release);
}

}  // namespace

void* CountingAllocate(size_t size) noexcept {
  void* block = std::malloc(size);
  CountAllocation(block);
  return block;
}

void* CountingAllocateAligned(size_t size, size_t alignment) noexcept {
  // aligned_alloc wants a size that is a multiple of the alignment; a size that cannot
  // be rounded up to one fails instead of wrapping to a small block.
  if (alignment == 0 || size > SIZE_MAX - (alignment - 1)) {
    CountAllocation(nullptr);
    return nullptr;
  }
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded ? rounded : alignment);
  CountAllocation(block);
  return block;
}

void CountingFree(void* block) noexcept {
  if (!block) return;
  size_t size = Platform::HeapBlockSize(block);
  std::free(block);
  CountFree(size);
}

void* CountingReallocate(void* block, size_t size) noexcept {
  size_t oldSize = Platform::HeapBlockSize(block);
  void* moved = std::realloc(block, size);
  // A realloc to zero bytes may free the block and return null; the old block is then gone.
  // The free of 0 bytes that a null block counts comes after its allocation, so that
  // frees never run ahead of allocations.
  if (!block) {
    CountAllocation(moved);
    CountFree(0);
    return moved;
  }
  CountFree(oldSize);
  CountAllocation(moved);
  return moved;
}

char* CountingDuplicate(const char* text) noexcept {
  char* copy = strdup(text);
  CountAllocation(copy);
  return copy;
}

size_t CountingBlockSize(void* block) noexcept { return Platform::HeapBlockSize(block); }

MemorySnapshot ReadMemoryCounters() noexcept {
  return {counters.peak.load(),        counters.liveAtPeak.load(), counters.bytesAllocated.load(),
          counters.allocations.load(), counters.bytesFreed.load(), counters.frees.load(),
          0};
}

}  // namespace Varn
