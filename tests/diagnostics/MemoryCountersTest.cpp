// MemoryCountersTest.cpp - the counting allocator's bookkeeping.
#include "diagnostics/MemoryCounters.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
}  // namespace Varn
