// BindingArena.cpp - page pool, size-class pools with intrusive free chains, texts.
#include "binding/BindingArena.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

#include "diagnostics/Platform.h"

// Under AddressSanitizer, freed blocks and pooled pages are poisoned, so that a value
// used after its node went back to the arena is reported like a heap use after free.
#if defined(__SANITIZE_ADDRESS__)
#define VARN_ARENA_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARN_ARENA_POISONING 1
#endif
#endif
#ifdef VARN_ARENA_POISONING
#include <sanitizer/asan_interface.h>
#define VARN_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VARN_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VARN_POISON(address, size) ((void)(address), (void)(size))
#define VARN_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace Varn {

// ---- shared empty text -----------------------------------------------------

BindingText* EmptyBindingText() {
  // Never destroyed: values may still point at it while statics are torn down.
  alignas(BindingText) static unsigned char storage[sizeof(BindingText) + 1];
  return reinterpret_cast<BindingText*>(storage);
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
  VARN_UNPOISON(page, kPageSize);
  return page;
}

void BindingPagePool::GiveBackPage(void* page) {
  std::lock_guard guard(mutex_);
  auto found = regions_.find(RegionOf(page));
  assert(found != regions_.end() && "page does not belong to the pool");
  if (found == regions_.end()) return;
  Chunk* chunk = found->second;
  VARN_POISON(page, kPageSize);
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
  VARN_UNPOISON(chunk->base, kRegionSize);  // the address range may be mapped again by anyone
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
  // Blocks from this index on have never been handed out; they count as chained in
  // ascending order without being written, so a fresh page costs no set-up pass.
  uint16_t untouched;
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

BindingPropertyArena::BindingPropertyArena() {
  static_assert(kPoolCount <= 32, "one bit per pool");
  heapPayloads_.next = heapPayloads_.previous = &heapPayloads_;
}

BindingPropertyArena::~BindingPropertyArena() {
  // A tree that was cleared node by node leaves nothing here; a tree destroyed with its
  // root is released in bulk, without visiting its nodes.
  for (BindingHeapPayload* p = heapPayloads_.next; p != &heapPayloads_;) {
    BindingHeapPayload* next = p->next;
    p->release(p);
    p = next;
  }
  if (!pagesHeld_) return;
  BindingPagePool& pagePool = BindingPagePool::Instance();
  for (size_t i = 0; i < kPoolCount; ++i) {
    Pool& pool = pools_[i];
    for (PageHeader* list : {pool.current, pool.full}) {
      for (PageHeader* page = list; page;) {
        PageHeader* next = page->next;
        if (page != InlinePage(i)) pagePool.GiveBackPage(page);
        page = next;
      }
    }
  }
}

void BindingPropertyArena::Track(BindingHeapPayload* payload) {
  payload->previous = &heapPayloads_;
  payload->next = heapPayloads_.next;
  heapPayloads_.next->previous = payload;
  heapPayloads_.next = payload;
}

void BindingPropertyArena::Untrack(BindingHeapPayload* payload) {
  payload->previous->next = payload->next;
  payload->next->previous = payload->previous;
}

namespace {

/// The header in front of a tracked heap block, padded so that the block keeps the
/// alignment of the heap.
constexpr size_t kTrackedHeader = (sizeof(BindingHeapPayload) + __STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1) &
                                  ~(size_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__} - 1);

void ReleaseTracked(BindingHeapPayload* header) { ::operator delete(header); }

}  // namespace

void* BindingPropertyArena::AllocateTracked(size_t size) {
  if (size > SIZE_MAX - kTrackedHeader) throw std::bad_alloc();
  auto* header = new (::operator new(kTrackedHeader + size)) BindingHeapPayload();
  header->release = &ReleaseTracked;
  Track(header);
  return reinterpret_cast<unsigned char*>(header) + kTrackedHeader;
}

void BindingPropertyArena::FreeTracked(void* block) {
  if (!block) return;
  auto* header = reinterpret_cast<BindingHeapPayload*>(static_cast<unsigned char*>(block) - kTrackedHeader);
  Untrack(header);
  ::operator delete(header);
}

/// Last usable block index per pool, for the inline page and for a 4 KB page.
constexpr auto kLastIndex = [] {
  std::array<std::array<uint16_t, 2>, BindingPropertyArena::kPoolCount> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    size_t blockSize = BindingPropertyArena::kGranularity * (i + 1);
    table[i][0] = static_cast<uint16_t>(BindingPropertyArena::kInlinePageSize / blockSize - 1);
    table[i][1] = static_cast<uint16_t>(BindingPagePool::kPageSize / blockSize - 1);
  }
  return table;
}();

/// A fresh page: every block from the first usable one on is free, in ascending order.
static void InitialisePage(BindingPropertyArena::PageHeader* page, uint16_t pageSize,
                           size_t blockSize) {
  auto first = static_cast<uint16_t>(BindingPropertyArena::FirstBlockIndex(blockSize));
  *page = {nullptr, nullptr, pageSize, 0, first, first};
}

BindingPropertyArena::PageHeader* BindingPropertyArena::NewPage(Pool& pool, size_t blockSize) {
  void* memory = BindingPagePool::Instance().TakePage();
  if (!memory) throw std::bad_alloc();
  ++pagesHeld_;
  auto* page = static_cast<PageHeader*>(memory);
  InitialisePage(page, BindingPagePool::kPageSize, blockSize);
  pool.current = page;
  return page;
}

void* BindingPropertyArena::Allocate(size_t size) {
  size_t blockSize = RoundUp(size);
  assert(blockSize <= kMaxBlock && "block too large for the arena");
  size_t index = blockSize / kGranularity - 1;
  Pool& pool = pools_[index];
  PageHeader* page = pool.current;
  if (!page) {
    if (!(initialisedPools_ & (1u << index))) {
      initialisedPools_ |= 1u << index;
      page = InlinePage(index);
      InitialisePage(page, kInlinePageSize, blockSize);
      pool.current = page;
    } else {
      page = NewPage(pool, blockSize);
    }
  }
  unsigned char* block = reinterpret_cast<unsigned char*>(page) + page->freeIndex * blockSize;
  if (page->freeIndex == page->untouched) {
    ++page->untouched;
    size_t last = kLastIndex[index][page->size == kInlinePageSize ? 0 : 1];
    page->freeIndex = page->untouched <= last ? page->untouched : 0;
  } else {
    page->freeIndex = LoadIndex(block);
  }
  ++page->used;
  VARN_UNPOISON(block, blockSize);
  if (page->freeIndex == 0) {
    // A full page moves to the full list; it returns to the front when a block is freed.
    pool.current = page->next;
    if (pool.current) pool.current->previous = nullptr;
    page->previous = nullptr;
    page->next = pool.full;
    if (pool.full) pool.full->previous = page;
    pool.full = page;
  }
  return block;
}

void BindingPropertyArena::Free(size_t size, void* block) {
  if (!block) return;
  size_t blockSize = RoundUp(size);
  size_t index = blockSize / kGranularity - 1;
  Pool& pool = pools_[index];
  auto* bytes = static_cast<unsigned char*>(block);
  PageHeader* inlinePage = InlinePage(index);
  bool isInline = bytes >= inlinePages_[index] && bytes < inlinePages_[index] + kInlinePageSize;
  PageHeader* page = isInline ? inlinePage
                              : reinterpret_cast<PageHeader*>(reinterpret_cast<uintptr_t>(block) &
                                                              ~(BindingPagePool::kPageSize - 1));
  if (page->freeIndex == 0) {
    if (page->previous) page->previous->next = page->next;
    else pool.full = page->next;
    if (page->next) page->next->previous = page->previous;
    page->previous = nullptr;
    page->next = pool.current;
    if (pool.current) pool.current->previous = page;
    pool.current = page;
  }
  StoreIndex(block, page->freeIndex);
  // The chain index stays readable; the rest of the block is off limits until reused.
  if (blockSize > 8) VARN_POISON(bytes + 8, blockSize - 8);
  auto offset = static_cast<uint32_t>(bytes - reinterpret_cast<unsigned char*>(page));
  page->freeIndex = static_cast<uint16_t>(offset / static_cast<uint32_t>(blockSize));
  --page->used;
  if (page->used != 0 || isInline) return;
  // An empty 4 KB page goes back to the page pool at once.
  if (page->previous) page->previous->next = page->next;
  if (page->next) page->next->previous = page->previous;
  if (pool.current == page) pool.current = page->next;
  --pagesHeld_;
  BindingPagePool::Instance().GiveBackPage(page);
}

// ---- texts ------------------------------------------------------------------

BindingText* BindingPropertyArena::NewText(std::string_view text) {
  if (text.empty()) return EmptyBindingText();
  if (text.size() > UINT32_MAX - sizeof(BindingText) - 1) throw std::length_error("text too long");
  size_t bytes = sizeof(BindingText) + text.size() + 1;
  void* block = bytes <= kMaxBlock ? Allocate(bytes) : AllocateTracked(bytes);
  auto* entry = new (block) BindingText{static_cast<uint32_t>(text.size())};
  std::memcpy(entry->Data(), text.data(), text.size());
  entry->Data()[text.size()] = '\0';
  return entry;
}

void BindingPropertyArena::FreeText(BindingText* text) {
  if (!text || text == EmptyBindingText()) return;
  size_t bytes = sizeof(BindingText) + text->size + 1;
  if (bytes <= kMaxBlock) return Free(bytes, text);
  FreeTracked(text);
}

}  // namespace Varn
