// BindingArena.cpp - page pool, arenas carving blocks from chunks, texts.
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

// ---- arena ------------------------------------------------------------------

static_assert(sizeof(BindingPropertyArena) == BindingPropertyArena::kObjectSize, "the arena object is one small block");

namespace {

/// The header in front of a tracked heap block, padded so that the block keeps the
/// alignment of the heap.
constexpr size_t kTrackedHeader = (sizeof(BindingHeapPayload) + __STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1) &
                                  ~(size_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__} - 1);

void ReleaseTracked(BindingHeapPayload* header) { ::operator delete(header); }

/// Room at the start of a page for the link to the next page.
constexpr size_t kPageLink = BindingPropertyArena::kGranularity;

}  // namespace

BindingPropertyArena::BindingPropertyArena() : top_(firstChunk_), end_(firstChunk_ + sizeof(firstChunk_)) {
  heapPayloads_.next = heapPayloads_.previous = &heapPayloads_;
}

BindingPropertyArena::~BindingPropertyArena() {
  // A tree destroyed with its root is released in bulk, without visiting its nodes.
  for (BindingHeapPayload* p = heapPayloads_.next; p != &heapPayloads_;) {
    BindingHeapPayload* next = p->next;
    p->release(p);
    p = next;
  }
  if (!pages_) return;
  BindingPagePool& pagePool = BindingPagePool::Instance();
  for (void* page = pages_; page;) {
    void* next;
    std::memcpy(&next, page, sizeof(next));
    pagePool.GiveBackPage(page);
    page = next;
  }
}

void* BindingPropertyArena::Carve(size_t blockSize) noexcept {
  if (static_cast<size_t>(end_ - top_) < blockSize) {
    void* page = BindingPagePool::Instance().TakePage();
    if (!page) return nullptr;
    std::memcpy(page, &pages_, sizeof(pages_));
    pages_ = page;
    ++pagesHeld_;
    top_ = static_cast<unsigned char*>(page) + kPageLink;
    end_ = static_cast<unsigned char*>(page) + BindingPagePool::kPageSize;
  }
  void* block = top_;
  top_ += blockSize;
  return block;
}

void* BindingPropertyArena::AllocateBlock(size_t size) {
  if (size > kMaxBlock) return AllocateTracked(size);
  size_t blockSize = BlockSize(size);
  if (freeLists_) {
    void*& head = freeLists_[ClassOf(blockSize)];
    if (void* block = head) {
      VARN_UNPOISON(block, blockSize);
      std::memcpy(&head, block, sizeof(head));
      return block;
    }
  }
  void* block = Carve(blockSize);
  if (!block) throw std::bad_alloc();
  return block;
}

void BindingPropertyArena::Free(size_t size, void* block) noexcept {
  if (!block) return;
  if (size > kMaxBlock) return FreeTracked(block);
  size_t blockSize = BlockSize(size);
  if (static_cast<unsigned char*>(block) + blockSize == top_) {
    top_ = static_cast<unsigned char*>(block);  // the last block carved: carved again next
    return;
  }
  if (!freeLists_) {
    // The list heads are carved on the first free: a tree that only grows has none.
    freeLists_ = static_cast<void**>(Carve(BlockSize(kClassCount * sizeof(void*))));
    if (!freeLists_) return;  // no page for them: the block waits for the tree's death
    std::memset(freeLists_, 0, kClassCount * sizeof(void*));
  }
  void*& head = freeLists_[ClassOf(blockSize)];
  std::memcpy(block, &head, sizeof(head));
  head = block;
  VARN_POISON(static_cast<unsigned char*>(block) + sizeof(void*), blockSize - sizeof(void*));
}

bool BindingPropertyArena::Extend(void* block, size_t size, size_t newSize) noexcept {
  if (size > kMaxBlock || newSize > kMaxBlock) return false;
  auto* start = static_cast<unsigned char*>(block);
  size_t blockSize = BlockSize(size), grown = BlockSize(newSize);
  if (start + blockSize != top_ || static_cast<size_t>(end_ - start) < grown) return false;
  top_ = start + grown;
  return true;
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

void* BindingPropertyArena::AllocateTracked(size_t size) {
  if (size > SIZE_MAX - kTrackedHeader) throw std::bad_alloc();
  auto* header = new (::operator new(kTrackedHeader + size)) BindingHeapPayload();
  header->release = &ReleaseTracked;
  Track(header);
  return reinterpret_cast<unsigned char*>(header) + kTrackedHeader;
}

void BindingPropertyArena::FreeTracked(void* block) noexcept {
  if (!block) return;
  auto* header = reinterpret_cast<BindingHeapPayload*>(static_cast<unsigned char*>(block) - kTrackedHeader);
  Untrack(header);
  ::operator delete(header);
}

// ---- texts ------------------------------------------------------------------

BindingText* BindingPropertyArena::NewLongText(std::string_view text) {
  BindingText* entry = NewTextOfSize(text.size());
  if (!text.empty()) std::memcpy(entry->Data(), text.data(), text.size());
  return entry;
}

BindingText* BindingPropertyArena::NewTextOfSize(size_t size) {
  if (size == 0) return EmptyBindingText();
  if (size > UINT32_MAX - sizeof(BindingText) - 1) throw std::length_error("text too long");
  void* block = Allocate(sizeof(BindingText) + size + 1);
  auto* entry = new (block) BindingText{static_cast<uint32_t>(size)};
  entry->Data()[size] = '\0';
  return entry;
}

}  // namespace Varn
