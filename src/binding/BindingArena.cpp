// BindingArena.cpp - page pool, size-class pools with intrusive free chains, string table.
#include "binding/BindingArena.h"

#include <cassert>
#include <cstring>
#include <new>

#include "diagnostics/Platform.h"

namespace Varn {

// ---- shared empty string ----------------------------------------------------

BindingString* EmptyBindingString() {
  // Never destroyed: values may still point at it while statics are torn down.
  alignas(BindingString) static unsigned char storage[sizeof(BindingString)];
  static BindingString* empty = new (storage) BindingString();
  return empty;
}

// ---- page pool --------------------------------------------------------------

BindingPagePool& BindingPagePool::Instance() {
  static BindingPagePool* pool = new BindingPagePool();
  return *pool;
}

void BindingPagePool::LinkWithFree(Chunk* chunk) {
  if (chunk->hasFree) return;
  chunk->hasFree = true;
  chunk->nextWithFree = nullptr;
  chunk->previousWithFree = lastWithFree_;
  if (lastWithFree_) lastWithFree_->nextWithFree = chunk;
  else firstWithFree_ = chunk;
  lastWithFree_ = chunk;
}

void BindingPagePool::UnlinkWithFree(Chunk* chunk) {
  if (!chunk->hasFree) return;
  chunk->hasFree = false;
  if (chunk->previousWithFree) chunk->previousWithFree->nextWithFree = chunk->nextWithFree;
  else firstWithFree_ = chunk->nextWithFree;
  if (chunk->nextWithFree) chunk->nextWithFree->previousWithFree = chunk->previousWithFree;
  else lastWithFree_ = chunk->previousWithFree;
}

void* BindingPagePool::TakePage() {
  std::lock_guard guard(mutex_);
  if (!firstWithFree_ && !retained_.empty()) {
    LinkWithFree(retained_.back());
    retained_.pop_back();
  }
  if (!firstWithFree_) {
    void* base = Platform::AllocateRegion(kRegionSize, kRegionSize);
    if (!base) return nullptr;
    Chunk* chunk;
    if (spareChunks_.empty()) {
      chunk = new Chunk;
    } else {
      chunk = spareChunks_.back();
      spareChunks_.pop_back();
    }
    chunk->base = base;
    chunk->freeCount = 0;
    chunk->hasFree = false;
    // Highest first, so that the region hands out its lowest page first.
    for (size_t i = kPagesPerRegion; i-- > 0;)
      chunk->freePages[chunk->freeCount++] = static_cast<char*>(base) + i * kPageSize;
    if (spareNodes_.empty()) {
      regions_.emplace(reinterpret_cast<uintptr_t>(base), chunk);
    } else {
      RegionMap::node_type node = std::move(spareNodes_.back());
      spareNodes_.pop_back();
      node.key() = reinterpret_cast<uintptr_t>(base);
      node.mapped() = chunk;
      regions_.insert(std::move(node));
    }
    LinkWithFree(chunk);
  }
  Chunk* chunk = firstWithFree_;
  void* page = chunk->freePages[--chunk->freeCount];
  if (chunk->freeCount == 0) UnlinkWithFree(chunk);
  return page;
}

void BindingPagePool::GiveBackPage(void* page) {
  std::lock_guard guard(mutex_);
  auto found = regions_.find(RegionOf(page));
  assert(found != regions_.end() && "page does not belong to the pool");
  if (found == regions_.end()) return;
  Chunk* chunk = found->second;
  chunk->freePages[chunk->freeCount++] = page;
  LinkWithFree(chunk);
  if (chunk->freeCount < kPagesPerRegion) return;
  // The whole region is free: kept for reuse up to the limit, else back to the system.
  UnlinkWithFree(chunk);
  retained_.push_back(chunk);
  TrimRetained();
}

void BindingPagePool::ReleaseRegion(Chunk* chunk) {
  spareNodes_.push_back(regions_.extract(reinterpret_cast<uintptr_t>(chunk->base)));
  Platform::ReleaseRegion(chunk->base, kRegionSize);
  spareChunks_.push_back(chunk);
}

void BindingPagePool::TrimRetained() {
  while (retained_.size() > retainLimit_) {
    ReleaseRegion(retained_.front());
    retained_.erase(retained_.begin());
  }
}

void BindingPagePool::SetRetainedRegions(size_t count) {
  std::lock_guard guard(mutex_);
  retainLimit_ = count;
  TrimRetained();
}

BindingPagePool::Counters BindingPagePool::GetCounters() {
  std::lock_guard guard(mutex_);
  size_t freePages = 0;
  for (const Chunk* chunk = firstWithFree_; chunk; chunk = chunk->nextWithFree) freePages += chunk->freeCount;
  for (const Chunk* chunk : retained_) freePages += chunk->freeCount;
  return {regions_.size(), regions_.size() * kPagesPerRegion, freePages, retained_.size()};
}

bool BindingPagePool::IsMapped(const void* page) {
  std::lock_guard guard(mutex_);
  return regions_.count(RegionOf(page)) != 0;
}

// ---- arena pools ------------------------------------------------------------

/// The start of every page. Blocks are numbered from the page start; a free block holds
/// the index of the next free block in its first two bytes, 0 ending the chain.
struct BindingPropertyArena::PageHeader {
  PageHeader* next;
  PageHeader* previous;
  uint16_t size;
  uint16_t used;
  uint16_t freeIndex;
};

struct BindingPropertyArena::Pool {
  PageHeader* current;  // first page with a free block, or null
  alignas(8) unsigned char inlinePage[kInlinePageSize];

  PageHeader* Inline() { return reinterpret_cast<PageHeader*>(inlinePage); }
};

namespace {

uint16_t LoadIndex(const void* block) {
  uint16_t index;
  std::memcpy(&index, block, sizeof(index));
  return index;
}

void StoreIndex(void* block, uint16_t index) { std::memcpy(block, &index, sizeof(index)); }

size_t RoundUp(size_t size) {
  constexpr size_t g = BindingPropertyArena::kGranularity;
  size_t rounded = (size + g - 1) & ~(g - 1);
  return rounded ? rounded : g;
}

}  // namespace

size_t BindingPropertyArena::PageHeaderSize() { return sizeof(PageHeader); }

size_t BindingPropertyArena::FirstBlockIndex(size_t blockSize) {
  return (sizeof(PageHeader) + blockSize - 1) / blockSize;
}

BindingPropertyArena::Pool* BindingPropertyArena::Pools() { return reinterpret_cast<Pool*>(pools_); }

BindingPropertyArena::BindingPropertyArena()
    : strings_(0, StringHash{}, StringEqual{}, ArenaAllocator<BindingString*>(this)) {
  static_assert(sizeof(Pool) * kPoolCount == sizeof(pools_), "pool storage size");
  for (size_t i = 0; i < kPoolCount; ++i) {
    Pool* pool = new (pools_ + i * sizeof(Pool)) Pool;
    pool->current = nullptr;
    pool->Inline()->size = 0;  // initialised on the pool's first allocation
  }
}

BindingPropertyArena::~BindingPropertyArena() {
  // Entries still interned (a tree releases its own before the arena goes) are freed
  // here; the table's own blocks return to the pools before the pools go.
  for (BindingString* entry : strings_) {
    entry->~BindingString();
    Free(sizeof(BindingString), entry);
  }
  strings_.clear();
}

/// Chains the blocks of a fresh page in ascending order.
static void InitialisePage(void* memory, uint16_t pageSize, size_t blockSize) {
  auto* bytes = static_cast<unsigned char*>(memory);
  size_t first = BindingPropertyArena::FirstBlockIndex(blockSize);
  size_t last = BindingPropertyArena::LastBlockIndex(pageSize, blockSize);
  for (size_t i = first; i < last; ++i) StoreIndex(bytes + i * blockSize, static_cast<uint16_t>(i + 1));
  StoreIndex(bytes + last * blockSize, 0);
}

BindingPropertyArena::PageHeader* BindingPropertyArena::NewPage(Pool& pool, size_t blockSize) {
  void* memory = BindingPagePool::Instance().TakePage();
  if (!memory) throw std::bad_alloc();
  ++pagesHeld_;
  auto* page = static_cast<PageHeader*>(memory);
  *page = {nullptr, nullptr, static_cast<uint16_t>(BindingPagePool::kPageSize), 0,
           static_cast<uint16_t>(FirstBlockIndex(blockSize))};
  InitialisePage(memory, page->size, blockSize);
  pool.current = page;
  return page;
}

void* BindingPropertyArena::Allocate(size_t size) {
  size_t blockSize = RoundUp(size);
  assert(blockSize <= kMaxBlock && "block too large for the arena");
  Pool& pool = Pools()[blockSize / 4 - 1];
  PageHeader* page = pool.current;
  if (!page) {
    PageHeader* inlinePage = pool.Inline();
    if (inlinePage->size == 0) {
      *inlinePage = {nullptr, nullptr, static_cast<uint16_t>(kInlinePageSize), 0,
                     static_cast<uint16_t>(FirstBlockIndex(blockSize))};
      InitialisePage(inlinePage, kInlinePageSize, blockSize);
      pool.current = page = inlinePage;
    } else {
      page = NewPage(pool, blockSize);
    }
  }
  unsigned char* block = reinterpret_cast<unsigned char*>(page) + page->freeIndex * blockSize;
  page->freeIndex = LoadIndex(block);
  ++page->used;
  if (page->freeIndex == 0) {
    // A full page leaves the list; it returns to the front when a block is freed.
    pool.current = page->next;
    if (pool.current) pool.current->previous = nullptr;
    page->next = nullptr;
  }
  return block;
}

void BindingPropertyArena::Free(size_t size, void* block) {
  if (!block) return;
  size_t blockSize = RoundUp(size);
  Pool& pool = Pools()[blockSize / 4 - 1];
  auto* bytes = static_cast<unsigned char*>(block);
  PageHeader* inlinePage = pool.Inline();
  bool isInline = bytes >= pool.inlinePage && bytes < pool.inlinePage + kInlinePageSize;
  PageHeader* page = isInline ? inlinePage
                              : reinterpret_cast<PageHeader*>(reinterpret_cast<uintptr_t>(block) &
                                                              ~(BindingPagePool::kPageSize - 1));
  if (page->freeIndex == 0) {
    page->previous = nullptr;
    page->next = pool.current;
    if (pool.current) pool.current->previous = page;
    pool.current = page;
  }
  StoreIndex(block, page->freeIndex);
  page->freeIndex = static_cast<uint16_t>((bytes - reinterpret_cast<unsigned char*>(page)) / blockSize);
  --page->used;
  if (page->used != 0 || isInline) return;
  // An empty 4 KB page goes back to the page pool at once.
  if (page->previous) page->previous->next = page->next;
  if (page->next) page->next->previous = page->previous;
  if (pool.current == page) pool.current = page->next;
  --pagesHeld_;
  BindingPagePool::Instance().GiveBackPage(page);
}

// ---- string table -------------------------------------------------------------

BindingString* BindingPropertyArena::Find(const BindingStringKey& key) const {
  if (key.text.empty()) return EmptyBindingString();
  auto found = strings_.find(key);
  return found == strings_.end() ? nullptr : *found;
}

BindingString* BindingPropertyArena::InternNew(const BindingStringKey& key, std::string&& text) {
  auto* entry = new (Allocate(sizeof(BindingString))) BindingString{std::move(text), key.hash, 1};
  strings_.insert(entry);
  return entry;
}

BindingString* BindingPropertyArena::Intern(std::string_view text) {
  if (text.empty()) return EmptyBindingString();
  BindingStringKey key(text);
  auto found = strings_.find(key);
  if (found != strings_.end()) {
    ++(*found)->references;
    return *found;
  }
  return InternNew(key, std::string(text));
}

BindingString* BindingPropertyArena::Intern(std::string&& text) {
  if (text.empty()) return EmptyBindingString();
  BindingStringKey key(text);
  auto found = strings_.find(key);
  if (found != strings_.end()) {
    ++(*found)->references;
    return *found;
  }
  return InternNew(key, std::move(text));
}

void BindingPropertyArena::Release(BindingString* entry) {
  if (!entry || entry == EmptyBindingString()) return;
  if (--entry->references != 0) return;
  strings_.erase(entry);
  entry->~BindingString();
  Free(sizeof(BindingString), entry);
}

}  // namespace Varn
