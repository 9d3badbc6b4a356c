// MemoryCountersTest.cpp - the counting allocator's bookkeeping.
#include "diagnostics/MemoryCounters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace Varn {
namespace {

MemorySnapshot Delta(const MemorySnapshot& after, const MemorySnapshot& before) {
  return {after.peakBytesInUse - before.peakBytesInUse, 0,
          after.bytesAllocated - before.bytesAllocated, after.allocations - before.allocations,
          after.bytesFreed - before.bytesFreed,         after.frees - before.frees, 0};
}

// Counts are usable block sizes, and each operation counts exactly its blocks.
TEST(MemoryCounters, Operations) {
  MemorySnapshot start = ReadMemoryCounters();

  void* block = CountingAllocate(10);
  size_t usable = CountingBlockSize(block);
  EXPECT_GE(usable, 10u);
  MemorySnapshot d = Delta(ReadMemoryCounters(), start);
  EXPECT_EQ(d.bytesAllocated, usable);
  EXPECT_EQ(d.allocations, 1u);

  CountingFree(nullptr);  // changes nothing
  CountingFree(block);
  d = Delta(ReadMemoryCounters(), start);
  EXPECT_EQ(d.bytesFreed, usable);
  EXPECT_EQ(d.frees, 1u);

  // Reallocating null counts one free of 0 bytes and one allocation.
  MemorySnapshot before = ReadMemoryCounters();
  void* grown = CountingReallocate(nullptr, 32);
  d = Delta(ReadMemoryCounters(), before);
  EXPECT_EQ(d.frees, 1u);
  EXPECT_EQ(d.bytesFreed, 0u);
  EXPECT_EQ(d.allocations, 1u);
  EXPECT_EQ(d.bytesAllocated, CountingBlockSize(grown));
  CountingFree(grown);

  before = ReadMemoryCounters();
  char* copy = CountingDuplicate("duplicate me");
  EXPECT_STREQ(copy, "duplicate me");
  d = Delta(ReadMemoryCounters(), before);
  EXPECT_EQ(d.allocations, 1u);
  EXPECT_EQ(d.bytesAllocated, CountingBlockSize(copy));
  CountingFree(copy);
}

// A burst counts what the same blocks one by one would, once Count runs (or it ends).
TEST(MemoryCounters, BurstCountsItsBlocksTogether) {
  MemorySnapshot start = ReadMemoryCounters();
  std::vector<void*> blocks;
  uint64_t usable = 0;
  {
    CountedBurst burst;
    for (size_t size : {1, 24, 100, 4000}) {
      blocks.push_back(burst.Allocate(size));
      usable += CountingBlockSize(blocks.back());
    }
    EXPECT_EQ(Delta(ReadMemoryCounters(), start).allocations, 0u) << "not yet counted";
    burst.Count();
    MemorySnapshot d = Delta(ReadMemoryCounters(), start);
    EXPECT_EQ(d.allocations, 4u);
    EXPECT_EQ(d.bytesAllocated, usable);
    EXPECT_GE(d.peakBytesInUse + start.peakBytesInUse, usable);
  }
  {
    CountedBurst burst;
    burst.Free(nullptr);  // changes nothing
    for (void* block : blocks) burst.Free(block);
  }
  MemorySnapshot d = Delta(ReadMemoryCounters(), start);
  EXPECT_EQ(d.frees, 4u);
  EXPECT_EQ(d.bytesFreed, usable);
}

// In a single thread, bytes in use never exceed the recorded peak after an allocation.
TEST(MemoryCounters, PeakCoversUse) {
  void* blocks[8];
  for (int i = 0; i < 8; ++i) {
    blocks[i] = CountingAllocate(1000u * (i + 1));
    MemorySnapshot s = ReadMemoryCounters();
    EXPECT_LE(s.bytesAllocated - s.bytesFreed, s.peakBytesInUse);
    EXPECT_EQ(s.reserved, 0u);
  }
  for (void* block : blocks) CountingFree(block);
}

// An aligned size that cannot be rounded up to the alignment fails and counts one
// allocation of 0 bytes, instead of wrapping to a small block. An aligned block counts
// the heap block behind it (on Windows a larger malloc block it is carved from), and its
// free gives back exactly that.
TEST(MemoryCounters, AlignedSizes) {
  struct Case {
    size_t size;
    size_t alignment;
    bool allocated;
  };
  const Case cases[] = {
      {100, 64, true},
      {0, 64, true},
      {24, 8, true},
      {5000, 4096, true},
      {SIZE_MAX, 16, false},
      {SIZE_MAX - 8, 64, false},
      {SIZE_MAX - 62, 64, false},
  };
  for (const Case& c : cases) {
    MemorySnapshot before = ReadMemoryCounters();
    void* block = CountingAllocateAligned(c.size, c.alignment);
    MemorySnapshot d = Delta(ReadMemoryCounters(), before);
    EXPECT_EQ(block != nullptr, c.allocated) << c.size << " aligned to " << c.alignment;
    EXPECT_EQ(d.allocations, 1u);
    if (block) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
      EXPECT_GE(CountingAlignedBlockSize(block), c.size);
      EXPECT_EQ(d.bytesAllocated, CountingAlignedBlockSize(block));
      std::memset(block, 0x5A, c.size);  // the whole size is writable
    } else {
      EXPECT_EQ(d.bytesAllocated, 0u);
    }
    size_t size = CountingAlignedBlockSize(block);
    before = ReadMemoryCounters();
    CountingFreeAligned(block);
    d = Delta(ReadMemoryCounters(), before);
    EXPECT_EQ(d.frees, block ? 1u : 0u);
    EXPECT_EQ(d.bytesFreed, size);
  }
}

// Two threads allocating and freeing blocks of different sizes at once, for a second:
// the peak never exceeds what was really in use (in use never wraps), and every figure
// adds up exactly.
TEST(MemoryCounters, TwoThreads) {
  constexpr size_t kSmall = 16, kLarge = 4096;
  void* probe = CountingAllocate(kSmall);
  const uint64_t small = CountingBlockSize(probe);
  CountingFree(probe);
  probe = CountingAllocate(kLarge);
  const uint64_t large = CountingBlockSize(probe);
  CountingFree(probe);

  const MemorySnapshot before = ReadMemoryCounters();
  // Whatever else is in use stays below the earlier peak, so both threads together can
  // raise it by at most one block each.
  const uint64_t bound = before.peakBytesInUse + small + large;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::atomic<bool> wrapped{false};
  auto churn = [&](size_t size, uint64_t& rounds) {
    auto running = [&] { return rounds % 1024 != 0 || std::chrono::steady_clock::now() < deadline; };
    while (!wrapped.load(std::memory_order_relaxed) && running()) {
      CountingFree(CountingAllocate(size));
      ++rounds;
      if (ReadMemoryCounters().peakBytesInUse > bound) wrapped = true;
    }
  };
  uint64_t smallRounds = 0, largeRounds = 0;
  std::thread first(churn, kSmall, std::ref(smallRounds)), second(churn, kLarge, std::ref(largeRounds));
  first.join();
  second.join();

  const MemorySnapshot after = ReadMemoryCounters();
  EXPECT_FALSE(wrapped.load()) << "peak " << after.peakBytesInUse << " beyond " << bound;
  EXPECT_LE(after.peakBytesInUse, bound);
  EXPECT_LE(after.liveBlocksAtPeak, after.allocations) << "live blocks never wrap either";
  const MemorySnapshot d = Delta(after, before);
  EXPECT_EQ(d.allocations, smallRounds + largeRounds);
  EXPECT_EQ(d.frees, smallRounds + largeRounds);
  EXPECT_EQ(d.bytesAllocated, smallRounds * small + largeRounds * large);
  EXPECT_EQ(d.bytesFreed, smallRounds * small + largeRounds * large);
}

// Counts are kept per thread: blocks allocated by threads that have ended and freed by
// another thread still add up, and the sums never show more frees than allocations.
TEST(MemoryCounters, BlocksOutliveTheirThreads) {
  const MemorySnapshot before = ReadMemoryCounters();
  constexpr size_t kBlocks = 1000, kThreads = 4;
  std::vector<void*> blocks(kBlocks * kThreads);
  uint64_t bytes = 0;
  for (size_t t = 0; t < kThreads; ++t) {
    std::thread([&, t] {
      for (size_t i = 0; i < kBlocks; ++i) blocks[t * kBlocks + i] = CountingAllocate(8 + i % 64);
    }).join();
  }
  for (void* block : blocks) bytes += CountingBlockSize(block);
  const MemorySnapshot during = Delta(ReadMemoryCounters(), before);
  EXPECT_EQ(during.allocations, kBlocks * kThreads);
  EXPECT_EQ(during.bytesAllocated, bytes);
  std::thread freer([&] {
    for (void* block : blocks) CountingFree(block);
  });
  for (int i = 0; i < 1000; ++i) {
    MemorySnapshot now = ReadMemoryCounters();
    ASSERT_LE(now.frees, now.allocations);
    ASSERT_LE(now.liveBlocksAtPeak, now.allocations);
  }
  freer.join();
  const MemorySnapshot d = Delta(ReadMemoryCounters(), before);
  EXPECT_EQ(d.frees, kBlocks * kThreads);
  EXPECT_EQ(d.bytesFreed, bytes);
}

}  // namespace
}  // namespace Varn
