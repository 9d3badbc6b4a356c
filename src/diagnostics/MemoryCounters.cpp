// MemoryCounters.cpp - lock-free allocation statistics around the runtime heap.
#include "diagnostics/MemoryCounters.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "diagnostics/Platform.h"

namespace Varn {
namespace {

// The totals are kept per thread and summed when read: each thread adds to its own
// counters without a locked instruction. Bytes in use stay one shared counter, so that
// each allocation learns the exact total it brings about and the peak is exact.
struct ThreadCounters {
  // Written by the owning thread only; read by any thread.
  std::atomic<uint64_t> bytesAllocated{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> bytesFreed{0};
  std::atomic<uint64_t> frees{0};
  std::atomic<bool> inUse{true};  // false: its thread ended; a new thread may take it over
  ThreadCounters* next = nullptr;
};

// Constant-initialised so that allocations made during static start-up are counted.
struct Counters {
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> liveAtPeak{0};
  // A block is freed only after its allocation was counted, so the counter never drops
  // below zero, whatever other threads do meanwhile.
  std::atomic<size_t> inUse{0};
  std::atomic<ThreadCounters*> threads{nullptr};  // shrinks only at unload: totals outlive threads
  std::atomic<bool> unloading{false};  // set at unload: no thread takes a block any more
};
constinit Counters counters;

/// Adds to a counter only this thread writes: a plain load and store, no lock.
void Add(std::atomic<uint64_t>& counter, uint64_t amount) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

ThreadCounters* TakeThreadCounters() noexcept {
  // Past the unload's release of the blocks a new one would stay in the heap for good.
  if (counters.unloading.load(std::memory_order_acquire)) return nullptr;
  for (ThreadCounters* c = counters.threads.load(std::memory_order_acquire); c; c = c->next) {
    bool ended = false;
    if (c->inUse.compare_exchange_strong(ended, true, std::memory_order_acquire)) return c;
  }
  // From the runtime heap directly: counting it would come back here.
  void* memory = std::malloc(sizeof(ThreadCounters));
  if (!memory) return nullptr;
  auto* c = new (memory) ThreadCounters();
  ThreadCounters* head = counters.threads.load(std::memory_order_relaxed);
  do {
    c->next = head;
  } while (!counters.threads.compare_exchange_weak(head, c, std::memory_order_release, std::memory_order_relaxed));
  return c;
}

/// Hands a thread's counters back when the thread ends, for a new thread to take over.
void VARN_SYSTEM_CALLBACK ReleaseThreadCounters(void* value) {
  static_cast<ThreadCounters*>(value)->inUse.store(false, std::memory_order_release);
}

/// Counters of a thread that could not get its own (no memory, or the library is
/// unloading): shared, so additions there are locked.
ThreadCounters sharedFallback;

/// Frees the handed-back blocks when the library unloads: they come from the runtime's
/// heap, which outlives the library, so each load would otherwise leave one per thread
/// that allocated through it. Declared before the slot below so that it is destroyed
/// after it, when the slot has handed back every thread's block (on Windows all of them;
/// on POSIX the unloading thread's). Their totals move to the shared counters, which the
/// destructors still to come count on. A block still in use is kept: its thread may
/// still write to it (a process that exits with threads running).
struct ThreadBlocksAtUnload {
  ~ThreadBlocksAtUnload() {
    counters.unloading.store(true, std::memory_order_release);
    ThreadCounters* kept = nullptr;
    ThreadCounters* c = counters.threads.exchange(nullptr, std::memory_order_acq_rel);
    while (c) {
      ThreadCounters* next = c->next;
      bool ended = false;
      if (!c->inUse.compare_exchange_strong(ended, true, std::memory_order_acquire)) {
        c->next = kept;
        kept = c;
      } else {
        sharedFallback.bytesAllocated.fetch_add(c->bytesAllocated.load(std::memory_order_relaxed));
        sharedFallback.allocations.fetch_add(c->allocations.load(std::memory_order_relaxed));
        sharedFallback.bytesFreed.fetch_add(c->bytesFreed.load(std::memory_order_relaxed));
        sharedFallback.frees.fetch_add(c->frees.load(std::memory_order_relaxed));
        c->~ThreadCounters();
        std::free(c);
      }
      c = next;
    }
    counters.threads.store(kept, std::memory_order_release);
  }
};
ThreadBlocksAtUnload threadBlocksAtUnload;

/// This thread's counters, taken on its first allocation. Not a thread_local with a
/// destructor: on Windows that destructor ran while the thread's exit had the heap in an
/// unsafe state (the concurrent tests hung on a heap lock left held).
constinit Platform::ThreadExitSlot threadSlot(ReleaseThreadCounters);

struct Totals {
  uint64_t bytesAllocated = 0, allocations = 0, bytesFreed = 0, frees = 0;
};

Totals SumThreads() noexcept {
  Totals t;
  auto add = [&](const ThreadCounters& c) {
    // Frees first: a free is counted after the allocation it matches, so a sum read this
    // way sees no more frees than allocations of any block.
    t.frees += c.frees.load(std::memory_order_acquire);
    t.bytesFreed += c.bytesFreed.load(std::memory_order_relaxed);
  };
  for (ThreadCounters* c = counters.threads.load(std::memory_order_acquire); c; c = c->next) add(*c);
  add(sharedFallback);
  std::atomic_thread_fence(std::memory_order_acquire);
  for (ThreadCounters* c = counters.threads.load(std::memory_order_acquire); c; c = c->next) {
    t.allocations += c->allocations.load(std::memory_order_relaxed);
    t.bytesAllocated += c->bytesAllocated.load(std::memory_order_relaxed);
  }
  t.allocations += sharedFallback.allocations.load(std::memory_order_relaxed);
  t.bytesAllocated += sharedFallback.bytesAllocated.load(std::memory_order_relaxed);
  return t;
}

void UpdatePeak(uint64_t inUse) noexcept {
  uint64_t peak = counters.peak.load(std::memory_order_relaxed);
  while (inUse > peak) {
    if (counters.peak.compare_exchange_weak(peak, inUse, std::memory_order_relaxed)) {
      Totals t = SumThreads();
      // Kept from wrapping should another thread's counts be caught between two steps.
      counters.liveAtPeak.store(t.allocations > t.frees ? t.allocations - t.frees : 0, std::memory_order_relaxed);
      return;
    }
  }
}

/// Adds to this thread's counters; `locked` when they are the shared fallback.
template <typename Change>
void ChangeThreadCounters(Change&& change) noexcept {
  auto* mine = static_cast<ThreadCounters*>(threadSlot.Get());
  if (!mine && (mine = TakeThreadCounters()) && !threadSlot.Set(mine)) {
    // Without a slot the counters could not be handed back: give them up at once.
    ReleaseThreadCounters(mine);
    mine = nullptr;
  }
  change(mine ? *mine : sharedFallback, mine == nullptr);
}

// The counts are templates so that counting a single block (a constant 1) compiles to
// code of its own, as cheap as before bursts.
using OneBlock = std::integral_constant<uint64_t, 1>;

/// Counts `count` allocations of `size` usable bytes in all (a failed one is one of 0 bytes).
template <typename Count>
void CountAllocations(Count count, size_t size) noexcept {
  ChangeThreadCounters([&](ThreadCounters& c, bool locked) {
    if (locked) {
      c.bytesAllocated.fetch_add(size, std::memory_order_relaxed);
      c.allocations.fetch_add(count, std::memory_order_release);
    } else {
      Add(c.bytesAllocated, size);
      c.allocations.store(c.allocations.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }
  });
  UpdatePeak(counters.inUse.fetch_add(size, std::memory_order_relaxed) + size);
}

void CountAllocation(size_t size) noexcept { CountAllocations(OneBlock{}, size); }

template <typename Count>
void CountFrees(Count count, size_t size) noexcept {
  counters.inUse.fetch_sub(size, std::memory_order_relaxed);
  ChangeThreadCounters([&](ThreadCounters& c, bool locked) {
    if (locked) {
      c.bytesFreed.fetch_add(size, std::memory_order_relaxed);
      c.frees.fetch_add(count, std::memory_order_release);
    } else {
      Add(c.bytesFreed, size);
      c.frees.store(c.frees.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }
  });
}

void CountFree(size_t size) noexcept { CountFrees(OneBlock{}, size); }

}  // namespace

void CountRegionTaken(size_t bytes) noexcept { CountAllocation(bytes); }
void CountRegionReleased(size_t bytes) noexcept { CountFree(bytes); }

void* CountingAllocate(size_t size) noexcept {
  void* block = std::malloc(size);
  CountAllocation(Platform::HeapBlockSize(block));
  return block;
}

void* CountingAllocateAligned(size_t size, size_t alignment) noexcept {
  // A size that cannot be rounded up to the alignment fails instead of wrapping to a
  // small block.
  if (alignment == 0 || size > SIZE_MAX - (alignment - 1)) {
    CountAllocation(0);
    return nullptr;
  }
  void* block = Platform::HeapAllocateAligned(size, alignment);
  CountAllocation(Platform::HeapAlignedBlockSize(block));
  return block;
}

void CountingFreeAligned(void* block) noexcept {
  if (!block) return;
  size_t size = Platform::HeapAlignedBlockSize(block);
  Platform::HeapFreeAligned(block);
  CountFree(size);
}

size_t CountingAlignedBlockSize(void* block) noexcept { return Platform::HeapAlignedBlockSize(block); }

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
    CountAllocation(Platform::HeapBlockSize(moved));
    CountFree(0);
    return moved;
  }
  CountFree(oldSize);
  CountAllocation(Platform::HeapBlockSize(moved));
  return moved;
}

char* CountingDuplicate(const char* text) noexcept {
  char* copy = strdup(text);
  CountAllocation(Platform::HeapBlockSize(copy));
  return copy;
}

size_t CountingBlockSize(void* block) noexcept { return Platform::HeapBlockSize(block); }

void* CountedBurst::Allocate(size_t size) noexcept {
  void* block = std::malloc(size);
  ++allocations_;
  bytesAllocated_ += Platform::HeapBlockSize(block);
  return block;
}

void CountedBurst::Free(void* block) noexcept {
  if (!block) return;
  ++frees_;
  bytesFreed_ += Platform::HeapBlockSize(block);
  std::free(block);
}

void CountedBurst::CountSoFar() noexcept {
  // Allocations first, so that frees never run ahead of them.
  if (allocations_ != 0) CountAllocations(allocations_, bytesAllocated_);
  if (frees_ != 0) CountFrees(frees_, bytesFreed_);
  allocations_ = frees_ = 0;
  bytesAllocated_ = bytesFreed_ = 0;
}

MemorySnapshot ReadMemoryCounters() noexcept {
  uint64_t peak = counters.peak.load(), liveAtPeak = counters.liveAtPeak.load();
  Totals t = SumThreads();
  return {peak, liveAtPeak, t.bytesAllocated, t.allocations, t.bytesFreed, t.frees, 0};
}

}  // namespace Varn
