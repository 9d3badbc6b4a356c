// BindingArenaTest.cpp - size-class pools, page accounting, region release, interning.
#include "binding/BindingArena.h"

#include "binding/BindingProperty.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CollidingKeys.h"
#include "diagnostics/MemoryCounters.h"

namespace Varn {
namespace {

constexpr size_t kGranularity = BindingPropertyArena::kGranularity;

/// Blocks that fit a pool's inline page for a given block size.
size_t InlineBlocks(size_t blockSize) {
  return BindingPropertyArena::LastBlockIndex(BindingPropertyArena::kInlinePageSize, blockSize) -
         BindingPropertyArena::FirstBlockIndex(blockSize) + 1;
}

// The first usable block follows the page header (two pointers and four 16-bit fields:
// 16 bytes on 32-bit builds, 24 on 64-bit ones); the last ends within the page.
TEST(BindingArena, BlockIndexRange) {
  struct Row {
    size_t pageSize, blockSize, first, last;
  };
  const Row narrow[] = {
      {144, 40, 1, 2}, {144, 4, 4, 35}, {144, 12, 2, 11}, {4096, 4, 4, 1023}, {4096, 72, 1, 55}, {144, 72, 1, 1},
  };
  const Row wide[] = {
      {288, 40, 1, 6}, {288, 8, 3, 35}, {288, 16, 2, 17}, {4096, 8, 3, 511}, {4096, 72, 1, 55}, {288, 72, 1, 3},
  };
  const bool is32 = sizeof(void*) == 4;
  EXPECT_EQ(BindingPropertyArena::PageHeaderSize(), is32 ? 16u : 24u);
  EXPECT_EQ(BindingPropertyArena::kInlinePageSize, is32 ? 144u : 288u);
  for (const Row& row : is32 ? narrow : wide) {
    EXPECT_EQ(BindingPropertyArena::FirstBlockIndex(row.blockSize), row.first) << row.blockSize;
    EXPECT_EQ(BindingPropertyArena::LastBlockIndex(row.pageSize, row.blockSize), row.last) << row.blockSize;
  }
  EXPECT_EQ(InlineBlocks(40), is32 ? 2u : 6u) << "indices 1 and 2, or 1 to 6";
  EXPECT_EQ(InlineBlocks(kGranularity), is32 ? 32u : 33u) << "indices 4 to 35, or 3 to 35";
}

// A handful of small headers stays on the inline pages; a third live 40-byte block
// takes a page, and freeing the page's last block gives it back at once.
TEST(BindingArena, InlinePagesThenPoolPages) {
  BindingPropertyArena arena;
  std::vector<void*> small;
  for (int i = 0; i < 4; ++i) small.push_back(arena.Allocate(12));
  EXPECT_EQ(arena.PagesHeld(), 0u);

  std::vector<void*> blocks;
  for (size_t i = 0; i < InlineBlocks(40); ++i) blocks.push_back(arena.Allocate(40));
  EXPECT_EQ(arena.PagesHeld(), 0u);
  void* spill = arena.Allocate(40);
  EXPECT_EQ(arena.PagesHeld(), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(spill) % BindingPagePool::kPageSize, 40u) << "block 1, after the header";
  arena.Free(40, spill);
  EXPECT_EQ(arena.PagesHeld(), 0u) << "an empty pool page goes back at once";

  for (void* block : blocks) arena.Free(40, block);
  for (void* block : small) arena.Free(12, block);
  EXPECT_EQ(arena.PagesHeld(), 0u);
  void* again = arena.Allocate(40);
  EXPECT_EQ(again, blocks.back()) << "the inline page stays with its pool";
  arena.Free(40, again);
}

// Blocks are distinct, aligned and reused; freed blocks come back in LIFO order.
TEST(BindingArena, BlocksAreDistinctAndReused) {
  BindingPropertyArena arena;
  for (size_t size = 1; size <= BindingPropertyArena::kMaxBlock; size += 7) {
    std::vector<char*> blocks;
    for (int i = 0; i < 300; ++i) {
      auto* block = static_cast<char*>(arena.Allocate(size));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kGranularity, 0u);
      std::memset(block, i & 0xFF, size);
      blocks.push_back(block);
    }
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(static_cast<unsigned char>(blocks[i][size - 1]), i & 0xFF) << "blocks overlap";
    void* last = blocks.back();
    arena.Free(size, last);
    EXPECT_EQ(arena.Allocate(size), last);
    for (char* block : blocks) arena.Free(size, block);
    EXPECT_EQ(arena.PagesHeld(), 0u) << size;
  }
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

// Allocator blocks too large for the pools come from the heap; a structure released in
// bulk with its arena, never destroyed node by node, gives them back all the same.
TEST(BindingArena, LargeAllocatorBlocksDieWithTheArena) {
  struct Large {
    unsigned char bytes[BindingPropertyArena::kMaxBlock + 1];
  };
  using Pair = std::pair<const int, Large>;
  using Map = std::map<int, Large, std::less<int>, ArenaAllocator<Pair>>;
  MemorySnapshot before = ReadMemoryCounters();
  {
    BindingPropertyArena arena;
    ArenaAllocator<Large> allocator(&arena);
    allocator.deallocate(allocator.allocate(3), 3);  // one given back before the arena dies
    auto* map = new (arena.Allocate(sizeof(Map))) Map(ArenaAllocator<Pair>(&arena));
    for (int i = 0; i < 10; ++i) (*map)[i].bytes[0] = static_cast<unsigned char>(i);
    EXPECT_EQ(map->at(9).bytes[0], 9);
    EXPECT_EQ(arena.PagesHeld(), 0u);
  }
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
}

// Each text is a block of its own, zero-terminated; long ones come from the heap and
// go back with the text or with the arena.
TEST(BindingArena, Texts) {
  MemorySnapshot before = ReadMemoryCounters();
  {
    BindingPropertyArena arena;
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
    EXPECT_EQ(arena.PagesHeld(), 0u);
  }
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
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
