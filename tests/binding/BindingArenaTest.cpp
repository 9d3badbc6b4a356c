// BindingArenaTest.cpp - carving and reuse of blocks, page accounting, region release, texts.
#include "binding/BindingArena.h"

#include "binding/BindingProperty.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CollidingKeys.h"
#include "diagnostics/MemoryCounters.h"

namespace Varn {
namespace {

constexpr size_t kGranularity = BindingPropertyArena::kGranularity;

/// An arena for one test, destroyed with it.
struct ArenaOfTest {
  BindingPropertyArena& arena = *BindingPropertyArena::Create();
  ~ArenaOfTest() { BindingPropertyArena::Destroy(&arena); }
};

TEST(BindingArena, SizeClasses) {
  const std::pair<size_t, size_t> rows[] = {{0, 8},     {1, 8},     {8, 8},     {9, 16},     {255, 256},
                                            {256, 256}, {257, 320}, {320, 320}, {1000, 1024}, {1024, 1024}};
  for (const auto& [size, block] : rows) EXPECT_EQ(BindingPropertyArena::BlockSize(size), block) << size;
  ArenaOfTest test;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&test.arena) % BindingPropertyArena::kObjectSize, 0u)
      << "the arena object begins its first chunk";
  EXPECT_EQ(test.arena.BytesHeld(), BindingPropertyArena::kObjectSize);
}

// A small tree's blocks come from the arena object itself; past its first chunk the
// arena takes pages. Blocks are aligned and never overlap.
TEST(BindingArena, FirstChunkThenPages) {
  ArenaOfTest test;
  BindingPropertyArena& arena = test.arena;
  std::vector<std::pair<char*, size_t>> blocks;
  for (size_t i = 0; i < 10; ++i) blocks.push_back({static_cast<char*>(arena.Allocate(48)), 48});
  EXPECT_EQ(arena.PagesHeld(), 0u);
  auto* object = reinterpret_cast<char*>(&arena);
  EXPECT_TRUE(blocks[0].first > object && blocks[0].first < object + BindingPropertyArena::kObjectSize);
  for (size_t size = 1; size <= BindingPropertyArena::kMaxBlock; size += 61)
    for (int i = 0; i < 20; ++i) blocks.push_back({static_cast<char*>(arena.Allocate(size)), size});
  EXPECT_GT(arena.PagesHeld(), 1u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i].first) % kGranularity, 0u);
    std::memset(blocks[i].first, static_cast<int>(i & 0xFF), blocks[i].second);
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t k = 0; k < blocks[i].second; ++k)
      ASSERT_EQ(static_cast<unsigned char>(blocks[i].first[k]), i & 0xFF) << "blocks overlap";
}

// A freed block serves the next block of its class; the last block carved is carved
// again, and only it grows in place.
TEST(BindingArena, BlocksAreReusedAndExtended) {
  ArenaOfTest test;
  BindingPropertyArena& arena = test.arena;
  void* a = arena.Allocate(40);
  void* b = arena.Allocate(24);
  void* c = arena.Allocate(100);
  EXPECT_FALSE(arena.Extend(b, 24, 48)) << "not the last block";
  EXPECT_TRUE(arena.Extend(c, 100, 200));
  EXPECT_FALSE(arena.Extend(c, 200, BindingPropertyArena::kMaxBlock + 1));
  arena.Free(40, a);
  EXPECT_EQ(arena.Allocate(33), a) << "same class";
  arena.Free(24, b);
  EXPECT_NE(arena.Allocate(16), b) << "another class";
  void* d = arena.Allocate(64);
  arena.Free(64, d);
  EXPECT_EQ(arena.Allocate(64), d) << "the last block is carved again";
}

// A block too large for the chunks is a chunk or span of its own; those still held when
// the arena dies go back with it, and a span is counted like a heap block.
TEST(BindingArena, LargeBlocksDieWithTheArena) {
  BindingPagePool& pool = BindingPagePool::Instance();
  pool.SetRetainedRegions(0);
  size_t regionsBefore = pool.GetCounters().regions;
  MemorySnapshot before = ReadMemoryCounters();
  {
    ArenaOfTest test;
    BindingPropertyArena& arena = test.arena;
    arena.Free(5000, arena.Allocate(5000));  // one given back before the arena dies
    EXPECT_EQ(arena.PagesHeld(), 0u);
    for (int i = 0; i < 10; ++i) std::memset(arena.Allocate(BindingPropertyArena::kMaxBlock + 1 + i), i, 10);
    void* span = arena.Allocate(200000);
    std::memset(span, 1, 200000);
    EXPECT_EQ(arena.PagesHeld(), 11u);
    EXPECT_GE(arena.BytesHeld(), BindingPropertyArena::kObjectSize + 10 * 2048 + 200000);
    MemorySnapshot during = ReadMemoryCounters();
    EXPECT_GE(during.bytesAllocated - before.bytesAllocated, 200000u) << "the span is counted";
  }
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
  EXPECT_EQ(pool.GetCounters().regions, regionsBefore);
  pool.SetRetainedRegions(BindingPagePool::kDefaultRetainedRegions);
}

// Any address inside an arena's blocks leads back to the arena, whichever chunk holds
// it; addresses outside the pool's chunks lead nowhere.
TEST(BindingArena, EveryBlockFindsItsArena) {
  ArenaOfTest first, second;
  const size_t sizes[] = {8, 48, 1000, 1024, 1025, 5000, 32000, 40000, 300000};
  for (int round = 0; round < 40; ++round) {
    for (size_t size : sizes) {
      auto* a = static_cast<char*>(first.arena.Allocate(size));
      auto* b = static_cast<char*>(second.arena.Allocate(size));
      for (size_t at : {size_t{0}, size / 2, size - 1}) {
        ASSERT_EQ(BindingPagePool::ArenaOf(a + at), &first.arena) << size << " at " << at;
        ASSERT_EQ(BindingPagePool::ArenaOf(b + at), &second.arena) << size << " at " << at;
      }
    }
  }
  int onTheStack = 0;
  std::string onTheHeap(100, 'x');
  EXPECT_EQ(BindingPagePool::ArenaOf(&onTheStack), nullptr);
  EXPECT_EQ(BindingPagePool::ArenaOf(onTheHeap.data()), nullptr);
  EXPECT_EQ(BindingPagePool::ArenaOf(&kGranularity), nullptr);
}

// Without retention, a region returns to the operating system when its last page comes back.
TEST(BindingPagePool, RegionsComeAndGo) {
  BindingPagePool& pool = BindingPagePool::Instance();
  pool.SetRetainedRegions(0);
  BindingPagePool::Counters before = pool.GetCounters();
  std::vector<void*> pages;
  for (size_t i = 0; i < BindingPagePool::kPagesPerRegion + 1; ++i) pages.push_back(pool.TakePage());
  BindingPagePool::Counters during = pool.GetCounters();
  EXPECT_GE(during.regions, before.regions + 1);
  for (void* page : pages) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % BindingPagePool::kPageSize, 0u);
    EXPECT_TRUE(pool.IsMapped(page));
  }
  // A fresh region hands out its lowest page first.
  if (before.regions == 0) {
    EXPECT_LT(pages[0], pages[1]);
  }
  for (void* page : pages) pool.GiveBackPage(page);
  BindingPagePool::Counters after = pool.GetCounters();
  EXPECT_EQ(after.regions, before.regions);
  EXPECT_EQ(after.mappedPages, before.mappedPages);
  EXPECT_FALSE(pool.IsMapped(pages[0])) << "pages of a released region leave the map";
  pool.SetRetainedRegions(BindingPagePool::kDefaultRetainedRegions);
}

// Empty regions up to the limit stay mapped and are handed out again before new ones.
TEST(BindingPagePool, RetainsEmptyRegionsUpToTheLimit) {
  BindingPagePool& pool = BindingPagePool::Instance();
  pool.SetRetainedRegions(0);
  size_t baseline = pool.GetCounters().regions;
  pool.SetRetainedRegions(1);
  std::vector<void*> pages;
  for (size_t i = 0; i < 2 * BindingPagePool::kPagesPerRegion; ++i) pages.push_back(pool.TakePage());
  EXPECT_EQ(pool.GetCounters().regions, baseline + 2);
  for (void* page : pages) pool.GiveBackPage(page);
  BindingPagePool::Counters kept = pool.GetCounters();
  EXPECT_EQ(kept.regions, baseline + 1);
  EXPECT_EQ(kept.retained, 1u);
  void* reused = pool.TakePage();
  EXPECT_TRUE(pool.IsMapped(reused));
  EXPECT_EQ(pool.GetCounters().regions, baseline + 1) << "a retained region is reused first";
  pool.GiveBackPage(reused);
  pool.SetRetainedRegions(0);
  EXPECT_EQ(pool.GetCounters().regions, baseline) << "lowering the limit releases at once";
  pool.SetRetainedRegions(BindingPagePool::kDefaultRetainedRegions);
}

// Each text is a block of its own, zero-terminated; long ones are chunks of their own
// and go back with the text or with the arena.
TEST(BindingArena, Texts) {
  MemorySnapshot before = ReadMemoryCounters();
  {
    ArenaOfTest test;
    BindingPropertyArena& arena = test.arena;
    BindingText* a = arena.NewText("volume");
    BindingText* b = arena.NewText(std::string("volume"));
    EXPECT_NE(a, b) << "texts are not shared";
    EXPECT_EQ(a->View(), "volume");
    EXPECT_EQ(a->Data()[6], '\0');
    EXPECT_EQ(arena.NewText(""), EmptyBindingText());
    EXPECT_EQ(EmptyBindingText()->View(), "");
    std::string long1(300, 'x'), long2(BindingPropertyArena::kMaxBlock, 'y');
    BindingText* c = arena.NewText(long1);
    EXPECT_EQ(c->View(), long1);
    EXPECT_EQ(arena.NewText(long2)->View(), long2);  // left for the arena to release
    arena.FreeText(c);
    arena.FreeText(a);
    arena.FreeText(EmptyBindingText());
    EXPECT_EQ(b->View(), "volume");
    EXPECT_EQ(arena.PagesHeld(), 1u) << "the text left for the arena holds a chunk of its own";
  }
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
}

// Short texts are copied word-wise: every length around the cut points comes out whole,
// terminated, and the bytes beside it are left alone.
TEST(BindingArena, TextsOfEveryShortLength) {
  ArenaOfTest test;
  BindingPropertyArena& arena = test.arena;
  std::string source;
  for (int i = 0; i < 40; ++i) source += static_cast<char>('A' + i);
  for (size_t length = 1; length <= 33; ++length) {
    std::string_view text(source.data() + 1, length);  // not at the start of its buffer
    BindingText* first = arena.NewText(text);
    BindingText* second = arena.NewText(text.substr(0, 1));
    EXPECT_EQ(first->View(), text) << length;
    EXPECT_EQ(first->Data()[length], '\0') << length;
    EXPECT_EQ(second->View(), text.substr(0, 1)) << length;
  }
}

// Keys built to share their full FNV-1a hash cost about what ordinary keys of the same
// length cost: nothing places member keys by a hash an outside party could aim at.
TEST(BindingArena, CollidingKeysCostWhatOrdinaryKeysCost) {
  std::vector<std::string> colliding = Testing::FnvCollidingKeys(14);
  ASSERT_EQ(colliding.size(), 16384u);
  for (const std::string& key : colliding) ASSERT_EQ(Fnv1a32(key), Fnv1a32(colliding[0]));
  std::vector<std::string> ordinary = Testing::OrdinaryKeys(colliding.size(), colliding[0].size());
  auto build = [](const std::vector<std::string>& keys) {
    BindingProperty structure;  // as a decoder builds it from outside input
    for (const std::string& key : keys) structure.AppendMember(key).SetBool(true);
    structure.FinishMembers();
    EXPECT_EQ(structure.Size(), keys.size());
    for (const std::string& key : keys) EXPECT_TRUE(structure.HasMember(key));
  };
  double collidingSeconds = Testing::FastestRun([&] { build(colliding); });
  double ordinarySeconds = Testing::FastestRun([&] { build(ordinary); });
  EXPECT_LT(collidingSeconds, 10 * ordinarySeconds) << collidingSeconds << " s against " << ordinarySeconds << " s";
}

TEST(BindingArena, Fnv1aVectors) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace Varn
