// PlatformTest.cpp - the platform seam: regions, heap blocks, the thread-exit slot and
// the event-tracing providers, on whichever system the program runs.
#include "diagnostics/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Varn::Platform {
namespace {

// Regions come back aligned as asked, writable over their whole size, and go back.
TEST(Platform, RegionsAreAligned) {
  struct Row {
    size_t size, alignment;
  };
  const Row rows[] = {{4096, 4096}, {65536, 65536}, {65536, 1 << 20}, {3 * 65536, 1 << 18}};
  for (const Row& row : rows) {
    void* region = AllocateRegion(row.size, row.alignment);
    ASSERT_NE(region, nullptr) << row.size << " aligned to " << row.alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % row.alignment, 0u) << row.alignment;
    std::memset(region, 0xA5, row.size);
    ReleaseRegion(region, row.size);
  }
}

// The heap reports at least the size asked for, and nothing for no block.
TEST(Platform, HeapBlockSizes) {
  for (size_t size : {1u, 24u, 1000u, 100000u}) {
    void* block = std::malloc(size);
    EXPECT_GE(HeapBlockSize(block), size);
    std::free(block);
  }
  EXPECT_EQ(HeapBlockSize(nullptr), 0u);
  EXPECT_EQ(HeapAlignedBlockSize(nullptr), 0u);
}

std::atomic<void*> released{nullptr};
std::atomic<int> releases{0};
void VARN_SYSTEM_CALLBACK RecordRelease(void* value) {
  released.store(value);
  releases.fetch_add(1);
}

// A value set by a thread is handed back once, when that thread ends; other threads
// never see it.
TEST(Platform, ThreadExitSlotReleasesWhenTheThreadEnds) {
  static ThreadExitSlot slot(RecordRelease);
  static int value = 0;
  EXPECT_EQ(slot.Get(), nullptr);
  std::thread([] {
    EXPECT_EQ(slot.Get(), nullptr);
    ASSERT_TRUE(slot.Set(&value));
    EXPECT_EQ(slot.Get(), &value);
    EXPECT_EQ(releases.load(), 0);
  }).join();
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(released.load(), &value);
  EXPECT_EQ(slot.Get(), nullptr) << "the main thread set nothing";
  // A thread that sets nothing (or null) is not handed anything.
  std::thread([] { EXPECT_TRUE(slot.Set(nullptr)); }).join();
  EXPECT_EQ(releases.load(), 1);
}

// A controller's request enables an event by its level and keyword.
TEST(Platform, TraceEventEnableRules) {
  struct Row {
    uint8_t eventLevel;
    uint64_t eventKeyword;
    uint8_t level;
    uint64_t matchAny, matchAll;
    bool enabled;
  };
  const Row rows[] = {
      {0, 0x1, 0, 0x1, 0, true},      // the thread-name event at any level
      {4, 0, 0, 0, 0, true},          // level 0 requested takes every level
      {4, 0, 5, 0, 0, true},          // below the requested level
      {4, 0, 4, 0, 0, true},          // at it
      {4, 0, 3, 0, 0, false},         // above it
      {0, 0x1, 0, 0x2, 0, false},     // its keyword not among those requested
      {0, 0x3, 0, 0x2, 0x3, true},    // shares one and holds all
      {0, 0x3, 0, 0x2, 0x7, false},   // lacks a bit that all requests must have
      {0, 0, 0, 0, 0xFF, true},       // no keyword: keywords do not matter
  };
  for (const Row& r : rows)
    EXPECT_EQ(TraceEventEnabled(r.eventLevel, r.eventKeyword, r.level, r.matchAny, r.matchAll), r.enabled)
        << int{r.eventLevel} << " " << r.eventKeyword << " " << int{r.level} << " " << r.matchAny << " "
        << r.matchAll;
}

// Windows registers its four providers through the imported Advapi32.dll (wine's
// registers them too) and unregisters them all; elsewhere nothing registers.
TEST(Platform, TraceProviders) {
#if defined(_WIN32)
  constexpr size_t kProviders = 4;
#else
  constexpr size_t kProviders = 0;
#endif
  RegisterTraceProviders();
  EXPECT_EQ(RegisteredTraceProviders(), kProviders);
  RegisterTraceProviders();  // once per process: a second call changes nothing
  EXPECT_EQ(RegisteredTraceProviders(), kProviders);
  TraceThreadName(1, nullptr);  // no controller enabled it: nothing is written
  UnregisterTraceProviders();
  EXPECT_EQ(RegisteredTraceProviders(), 0u);
  RegisterTraceProviders();  // and again after an unload
  EXPECT_EQ(RegisteredTraceProviders(), kProviders);
  UnregisterTraceProviders();
}

}  // namespace
}  // namespace Varn::Platform
