// BindingArena.cpp - page pool, arenas carving blocks from chunks, texts.
#include "binding/BindingArena.h"

#include <algorithm>
#include <utility>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

#include "diagnostics/MemoryCounters.h"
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
// Without the sanitizer the macros do nothing, but the casts still use both arguments, so callers
// get no unused-variable warnings.
#define VARN_POISON(address, size) ((void)(address), (void)(size))
#define VARN_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace Varn {

// ---- page pool --------------------------------------------------------------

std::atomic<std::atomic<uint32_t>*> BindingPagePool::map_[BindingPagePool::kTopSize];

BindingPagePool& BindingPagePool::Instance() {
  // The pool is leaked on purpose: a tree destroyed during static teardown can still give its
  // pages back.
  static BindingPagePool* pool = new BindingPagePool();
  return *pool;
}

bool BindingPagePool::SetEntries(void* base, size_t count, uint32_t entry) {
  uintptr_t first = reinterpret_cast<uintptr_t>(base) >> kRegionShift;
  for (size_t i = 0; i < count; ++i) {
    uintptr_t region = first + i;
    size_t top = region >> kLeafBits;
    if (top >= kTopSize) return false;
    std::atomic<uint32_t>* leaf = map_[top].load(std::memory_order_relaxed);
    if (!leaf) {
      if (entry == 0) continue;
      // Leaves come zeroed from the system and stay for the process's life.
      void* block = Platform::AllocateRegion(kLeafSize * sizeof(uint32_t), kRegionSize);
      if (!block) return false;
      leaf = new (block) std::atomic<uint32_t>[kLeafSize];
      map_[top].store(leaf, std::memory_order_release);
    }
    leaf[region & (kLeafSize - 1)].store(entry, std::memory_order_relaxed);
  }
  return true;
}

void BindingPagePool::Link(Region* region) {
  if (region->listed) return;
  Region*& head = withFree_[region->shift - kSmallestChunkShift];
  region->listed = true;
  region->previous = nullptr;
  region->next = head;
  if (head) head->previous = region;
  head = region;
}

void BindingPagePool::Unlink(Region* region) {
  if (!region->listed) return;
  region->listed = false;
  if (region->previous) region->previous->next = region->next;
  else withFree_[region->shift - kSmallestChunkShift] = region->next;
  if (region->next) region->next->previous = region->previous;
}

void* BindingPagePool::TakeChunk(unsigned shift) {
  if (shift < kSmallestChunkShift || shift > kLargestChunkShift) return nullptr;
  std::lock_guard guard(mutex_);
  Region* region = withFree_[shift - kSmallestChunkShift];
  if (!region) {
    if (!retained_.empty()) {
      region = retained_.back();
      retained_.pop_back();
    } else {
      void* base = Platform::AllocateRegion(kRegionSize, kRegionSize);
      if (!base) return nullptr;
      if (spareRegions_.empty()) {
        region = new Region;
      } else {
        region = spareRegions_.back();
        spareRegions_.pop_back();
      }
      region->base = base;
      region->listed = false;
      if (spareNodes_.empty()) {
        regions_.emplace(reinterpret_cast<uintptr_t>(base), region);
      } else {
        RegionMap::node_type node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.key() = reinterpret_cast<uintptr_t>(base);
        node.mapped() = region;
        regions_.insert(std::move(node));
      }
    }
    region->shift = static_cast<uint8_t>(shift);
    size_t chunks = kRegionSize >> shift;
    region->freeMask = chunks == 64 ? ~uint64_t{0} : (uint64_t{1} << chunks) - 1;
    if (!SetEntries(region->base, 1, shift)) {
      ReleaseRegion(region);
      return nullptr;
    }
    Link(region);
  }
  // Lowest first, so that a region fills from its start.
  unsigned index = static_cast<unsigned>(std::countr_zero(region->freeMask));
  region->freeMask &= region->freeMask - 1;
  if (region->freeMask == 0) Unlink(region);
  void* chunk = static_cast<char*>(region->base) + (size_t{index} << shift);
  VARN_UNPOISON(chunk, size_t{1} << shift);
  CountRegionTaken(size_t{1} << shift);
  return chunk;
}

void BindingPagePool::GiveBackChunk(void* chunk) {
  std::lock_guard guard(mutex_);
  auto found = regions_.find(RegionOf(chunk));
  assert(found != regions_.end() && "chunk does not belong to the pool");
  if (found == regions_.end()) return;
  Region* region = found->second;
  size_t offset = static_cast<size_t>(static_cast<char*>(chunk) - static_cast<char*>(region->base));
  VARN_POISON(chunk, size_t{1} << region->shift);
  CountRegionReleased(size_t{1} << region->shift);
  region->freeMask |= uint64_t{1} << (offset >> region->shift);
  Link(region);
  size_t chunks = kRegionSize >> region->shift;
  if (region->freeMask != (chunks == 64 ? ~uint64_t{0} : (uint64_t{1} << chunks) - 1)) return;
  // The whole region is free: kept for reuse up to the limit, else back to the system.
  Unlink(region);
  SetEntries(region->base, 1, 0);
  retained_.push_back(region);
  TrimRetained();
}

void* BindingPagePool::TakeSpan(size_t bytes) {
  if (bytes > SIZE_MAX - kRegionSize) return nullptr;
  size_t count = (bytes + kRegionSize - 1) / kRegionSize;
  void* base = nullptr;
  {
    std::lock_guard guard(mutex_);
    if (spareSpan_ && spareSpanRegions_ == count) {
      base = spareSpan_;
      spareSpan_ = nullptr;
      spareSpanRegions_ = 0;
      spanRegions_ -= count;  // counted again below
      VARN_UNPOISON(base, count * kRegionSize);
    }
  }
  if (!base) base = Platform::AllocateRegion(count * kRegionSize, kRegionSize);
  if (!base) return nullptr;
  {
    std::lock_guard guard(mutex_);
    uint32_t entry = kSpanEntry | static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) >> kRegionShift);
    if (!SetEntries(base, count, entry)) {
      SetEntries(base, count, 0);
      Platform::ReleaseRegion(base, count * kRegionSize);
      return nullptr;
    }
    spanRegions_ += count;
  }
  CountRegionTaken(count * kRegionSize);
  return base;
}

void BindingPagePool::GiveBackSpan(void* span, size_t bytes) {
  size_t count = (bytes + kRegionSize - 1) / kRegionSize;
  CountRegionReleased(count * kRegionSize);
  void* released = span;
  size_t releasedRegions = count;
  {
    std::lock_guard guard(mutex_);
    SetEntries(span, count, 0);
    VARN_POISON(span, count * kRegionSize);
    if (count <= kSpareSpanRegions && retainLimit_ != 0) {
      // The new spare takes the place of the old one, which goes back to the system.
      std::swap(released, spareSpan_);
      std::swap(releasedRegions, spareSpanRegions_);
    } else {
      spanRegions_ -= count;
    }
    if (released != span) spanRegions_ -= releasedRegions;
  }
  if (released) {
    VARN_UNPOISON(released, releasedRegions * kRegionSize);
    Platform::ReleaseRegion(released, releasedRegions * kRegionSize);
  }
}

void BindingPagePool::ReleaseRegion(Region* region) {
  spareNodes_.push_back(regions_.extract(reinterpret_cast<uintptr_t>(region->base)));
  VARN_UNPOISON(region->base, kRegionSize);  // the address range may be mapped again by anyone
  Platform::ReleaseRegion(region->base, kRegionSize);
  spareRegions_.push_back(region);
}

void BindingPagePool::TrimRetained() {
  while (retained_.size() > retainLimit_) {
    ReleaseRegion(retained_.front());
    retained_.erase(retained_.begin());
  }
}

void BindingPagePool::SetRetainedRegions(size_t count) {
  void* span = nullptr;
  size_t spanBytes = 0;
  {
    std::lock_guard guard(mutex_);
    retainLimit_ = count;
    TrimRetained();
    if (count == 0 && spareSpan_) {
      span = spareSpan_;
      spanBytes = spareSpanRegions_ * kRegionSize;
      spanRegions_ -= spareSpanRegions_;
      spareSpan_ = nullptr;
      spareSpanRegions_ = 0;
    }
  }
  if (span) {
    VARN_UNPOISON(span, spanBytes);
    Platform::ReleaseRegion(span, spanBytes);
  }
}

BindingPagePool::Counters BindingPagePool::GetCounters() {
  std::lock_guard guard(mutex_);
  size_t freeBytes = retained_.size() * kRegionSize;
  for (const Region* head : withFree_)
    for (const Region* region = head; region; region = region->next)
      freeBytes += static_cast<size_t>(std::popcount(region->freeMask)) << region->shift;
  size_t regions = regions_.size() + spanRegions_;
  return {regions, regions * kPagesPerRegion, freeBytes / kPageSize, retained_.size(), regions * kRegionSize, freeBytes};
}

bool BindingPagePool::IsMapped(const void* page) {
  std::lock_guard guard(mutex_);
  return regions_.count(RegionOf(page)) != 0;
}

// ---- arena ------------------------------------------------------------------

static_assert(sizeof(BindingPropertyArena) <= BindingPropertyArena::kObjectSize / 8,
              "the arena object leaves most of its chunk to blocks");
static_assert(size_t{1} << BindingPagePool::kSmallestChunkShift == BindingPropertyArena::kObjectSize);

namespace {

/// Room at the start of a chunk for its header and the link to the next chunk.
constexpr size_t kChunkLink = 2 * sizeof(void*) <= BindingPropertyArena::kGranularity
                                  ? BindingPropertyArena::kGranularity
                                  : 2 * BindingPropertyArena::kGranularity;

}  // namespace

BindingPropertyArena* BindingPropertyArena::Create() {
  void* chunk = BindingPagePool::Instance().TakeChunk(BindingPagePool::kSmallestChunkShift);
  if (!chunk) throw std::bad_alloc();
  return new (chunk) BindingPropertyArena();
}

void BindingPropertyArena::Destroy(BindingPropertyArena* arena) noexcept {
  if (!arena) return;
  arena->~BindingPropertyArena();
  BindingPagePool::Instance().GiveBackChunk(arena);
}

BindingPropertyArena::BindingPropertyArena()
    : header_{this},
      top_(reinterpret_cast<unsigned char*>(this) + ((sizeof(*this) + kGranularity - 1) & ~(kGranularity - 1))),
      end_(reinterpret_cast<unsigned char*>(this) + kObjectSize),
      headerBytes_(static_cast<size_t>(top_ - reinterpret_cast<unsigned char*>(this))) {
  heapPayloads_.next = heapPayloads_.previous = &heapPayloads_;
}

BindingPropertyArena::~BindingPropertyArena() {
  // A tree destroyed with its root is released in bulk, without visiting its nodes.
  for (BindingHeapPayload* p = heapPayloads_.next; p != &heapPayloads_;) {
    BindingHeapPayload* next = p->next;
    p->release(p);
    p = next;
  }
  BindingPagePool& pool = BindingPagePool::Instance();
  for (OwnBlock* own = ownBlocks_; own;) {
    OwnBlock* next = own->next;
    if (own->capacity > BindingPagePool::kRegionSize / 2) pool.GiveBackSpan(own, own->capacity);
    else pool.GiveBackChunk(own);
    own = next;
  }
  for (void* chunk = chunks_; chunk;) {
    void* next;
    std::memcpy(&next, static_cast<char*>(chunk) + sizeof(void*), sizeof(next));
    pool.GiveBackChunk(chunk);
    chunk = next;
  }
}

void* BindingPropertyArena::Carve(size_t blockSize) noexcept {
  if (static_cast<size_t>(end_ - top_) >= blockSize) {
    void* block = top_;
    top_ += blockSize;
    return block;
  }
  if (static_cast<size_t>(spareEnd_ - spareTop_) >= blockSize) {
    void* block = spareTop_;
    spareTop_ += blockSize;
    return block;
  }
  unsigned shift = nextShift_;
  while ((size_t{1} << shift) - kChunkLink < blockSize) ++shift;
  void* chunk = BindingPagePool::Instance().TakeChunk(shift);
  if (!chunk) return nullptr;
  BindingChunkHeader header{this};
  std::memcpy(chunk, &header, sizeof(header));
  std::memcpy(static_cast<char*>(chunk) + sizeof(void*), &chunks_, sizeof(chunks_));
  chunks_ = chunk;
  ++pagesHeld_;
  bytesHeld_ += size_t{1} << shift;
  headerBytes_ += kChunkLink;
  // A small tree grows by a small chunk; a growing one by two pages at a time.
  if (nextShift_ < 13) ++nextShift_;
  auto* block = static_cast<unsigned char*>(chunk) + kChunkLink;
  unsigned char* newTop = block + blockSize;
  unsigned char* newEnd = static_cast<unsigned char*>(chunk) + (size_t{1} << shift);
  // Of the chunk being carved, the one aside and the new one, the roomiest is carved in
  // line and the next waits aside; the rest of the third is left.
  if (spareEnd_ - spareTop_ > end_ - top_) {
    std::swap(spareTop_, top_);
    std::swap(spareEnd_, end_);
  }
  if (newEnd - newTop >= end_ - top_) {
    spareTop_ = top_;
    spareEnd_ = end_;
    top_ = newTop;
    end_ = newEnd;
  } else if (newEnd - newTop > spareEnd_ - spareTop_) {
    spareTop_ = newTop;
    spareEnd_ = newEnd;
  }
  return block;
}

void* BindingPropertyArena::AllocateBlock(size_t size) {
  if (size > kMaxBlock) return AllocateOwn(size);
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

void* BindingPropertyArena::AllocateOwn(size_t size) {
  if (size > SIZE_MAX - BindingPagePool::kRegionSize - kOwnHeader) throw std::bad_alloc();
  size_t total = kOwnHeader + size;
  BindingPagePool& pool = BindingPagePool::Instance();
  void* chunk;
  size_t capacity;
  if (total <= (size_t{1} << BindingPagePool::kLargestChunkShift)) {
    unsigned shift = static_cast<unsigned>(std::bit_width(total - 1));
    capacity = size_t{1} << shift;
    chunk = pool.TakeChunk(shift);
  } else {
    capacity = (total + BindingPagePool::kRegionSize - 1) & ~(BindingPagePool::kRegionSize - 1);
    chunk = pool.TakeSpan(capacity);
  }
  if (!chunk) throw std::bad_alloc();
  auto* own = new (chunk) OwnBlock{{this}, ownBlocks_, nullptr, capacity, capacity - total};
  ownRoom_ += own->room;
  headerBytes_ += kOwnHeader;
  if (ownBlocks_) ownBlocks_->previous = own;
  ownBlocks_ = own;
  ++pagesHeld_;
  bytesHeld_ += capacity;
  return static_cast<unsigned char*>(chunk) + kOwnHeader;
}

void BindingPropertyArena::FreeOwn(void* block) noexcept {
  auto* own = reinterpret_cast<OwnBlock*>(static_cast<unsigned char*>(block) - kOwnHeader);
  if (own->previous) own->previous->next = own->next;
  else ownBlocks_ = own->next;
  if (own->next) own->next->previous = own->previous;
  --pagesHeld_;
  bytesHeld_ -= own->capacity;
  ownRoom_ -= own->room;
  headerBytes_ -= kOwnHeader;
  BindingPagePool& pool = BindingPagePool::Instance();
  if (own->capacity > BindingPagePool::kRegionSize / 2) pool.GiveBackSpan(own, own->capacity);
  else pool.GiveBackChunk(own);
}

void BindingPropertyArena::Free(size_t size, void* block) noexcept {
  if (!block) return;
  if (size > kMaxBlock) return FreeOwn(block);
  size_t blockSize = BlockSize(size);
  if (static_cast<unsigned char*>(block) + blockSize == top_) {
    top_ = static_cast<unsigned char*>(block);  // the last block carved: carved again next
    return;
  }
  if (!freeLists_) {
    // The list heads are carved on the first free: a tree that only grows has none.
    freeLists_ = static_cast<void**>(Carve(BlockSize(kClassCount * sizeof(void*))));
    if (!freeLists_) return;  // no chunk for them: the block waits for the tree's death
    std::memset(freeLists_, 0, kClassCount * sizeof(void*));
  }
  void*& head = freeLists_[ClassOf(blockSize)];
  std::memcpy(block, &head, sizeof(head));
  head = block;
  VARN_POISON(static_cast<unsigned char*>(block) + sizeof(void*), blockSize - sizeof(void*));
}

bool BindingPropertyArena::Extend(void* block, size_t size, size_t newSize) noexcept {
  if (size > kMaxBlock) {
    auto* own = reinterpret_cast<OwnBlock*>(static_cast<unsigned char*>(block) - kOwnHeader);
    if (newSize > own->capacity - kOwnHeader) return false;
    ownRoom_ -= own->room;
    own->room = own->capacity - kOwnHeader - newSize;
    ownRoom_ += own->room;
  headerBytes_ += kOwnHeader;
    return true;
  }
  if (newSize > kMaxBlock) return false;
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

// The payload must be on the list, and its own links are left stale, so it cannot be untracked
// twice.
void BindingPropertyArena::Untrack(BindingHeapPayload* payload) {
  payload->previous->next = payload->next;
  payload->next->previous = payload->previous;
}

// ---- texts ------------------------------------------------------------------

namespace {

void ReleaseHeapBytes(BindingHeapPayload* header) { CountingFree(header); }

}  // namespace

char* BindingPropertyArena::NewHeapBytes(size_t size) {
  if (size > SIZE_MAX - kHeapBytesHeader - 1) throw std::bad_alloc();
  void* block = CountingAllocate(kHeapBytesHeader + size + 1);
  if (!block) throw std::bad_alloc();
  auto* header = new (block) HeapBytes();
  header->release = &ReleaseHeapBytes;
  header->arena = this;
  Track(header);
  char* bytes = static_cast<char*>(block) + kHeapBytesHeader;
  bytes[size] = '\0';
  return bytes;
}

void BindingPropertyArena::FreeHeapBytes(char* bytes) noexcept {
  auto* header = reinterpret_cast<HeapBytes*>(bytes - kHeapBytesHeader);
  Untrack(header);
  CountingFree(header);
}

BindingText* BindingPropertyArena::NewLongText(std::string_view text) {
  if (text.empty()) return EmptyBindingText();
  // Keeps header, bytes and terminator together within 32 bits, so the cast of the size below
  // loses nothing.
  if (text.size() > UINT32_MAX - sizeof(BindingText) - 1) throw std::length_error("text too long");
  // FreeText computes this same sum, which leads a long text back to the tracked heap path.
  void* block = Allocate(sizeof(BindingText) + text.size() + 1);
  auto* entry = new (block) BindingText{static_cast<uint32_t>(text.size())};
  std::memcpy(entry->Data(), text.data(), text.size());
  entry->Data()[text.size()] = '\0';
  return entry;
}

}  // namespace Varn
