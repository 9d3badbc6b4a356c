// BindingArena.h - the memory of value trees: a process-wide pool of 4 KB pages carved
// from 64 KB regions, per-tree arenas of fixed-size blocks, and the texts of trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Varn {

/// FNV-1a over the bytes of `text` (basis 0x811c9dc5, prime 16777619).
constexpr uint32_t Fnv1a32(std::string_view text) {
  uint32_t hash = 0x811c9dc5u;
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

/// A text of one tree: its length, its bytes and a terminating zero, in one block of the
/// tree's arena. Each string value and each member key has its own; nothing is shared
/// or counted. The shared empty text (EmptyBindingText) belongs to no arena.
struct BindingText {
  uint32_t size;
  const char* Data() const { return reinterpret_cast<const char*>(this + 1); }
  char* Data() { return reinterpret_cast<char*>(this + 1); }
  std::string_view View() const { return {Data(), size}; }
};

namespace Detail {
// Never destroyed: values may still point at it while statics are torn down. Inline,
// so that the decoders' per-key checks against it need no call.
alignas(BindingText) inline unsigned char emptyTextStorage[sizeof(BindingText) + 1] = {};
}  // namespace Detail
inline BindingText* EmptyBindingText() { return reinterpret_cast<BindingText*>(Detail::emptyTextStorage); }

/// The process-wide source of 4 KB pages. Regions of 64 KB come from the operating
/// system; a region whose pages are all free is kept for reuse while the reserve of
/// empty regions is below its limit, and goes back to the system otherwise. Thread-safe.
class BindingPagePool {
 public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kRegionSize = 0x10000;
  static constexpr size_t kPagesPerRegion = kRegionSize / kPageSize;

  /// Created on first use and never destroyed.
  static BindingPagePool& Instance();

  /// A page, 4096-aligned; null when the operating system refuses a region.
  void* TakePage();
  void GiveBackPage(void* page);

  /// Empty regions kept for reuse instead of going back to the operating system at once.
  /// Fresh pages cost a page fault each on first touch, which dwarfs building a small
  /// tree; 0 releases every region as soon as its last page comes back.
  void SetRetainedRegions(size_t count);
  static constexpr size_t kDefaultRetainedRegions = 256;

  struct Counters {
    size_t regions;      ///< regions held from the operating system, retained ones included
    size_t mappedPages;  ///< entries of the page-to-region map
    size_t freePages;    ///< pages ready to hand out
    size_t retained;     ///< empty regions kept for reuse
  };
  Counters GetCounters();
  /// True when `page` belongs to a region the pool holds.
  bool IsMapped(const void* page);

 private:
  BindingPagePool() = default;
  /// One 64 KB region. Records and map nodes are recycled, so that taking and releasing
  /// regions costs no heap traffic beyond the system calls.
  struct Chunk {
    void* freePages[kPagesPerRegion];
    size_t freeCount;
    void* base;
    Chunk* previousWithFree;  // list of chunks that have a free page, in insertion order
    Chunk* nextWithFree;
    bool hasFree;
  };
  using RegionMap = std::unordered_map<uintptr_t, Chunk*>;
  static uintptr_t RegionOf(const void* page) {
    return reinterpret_cast<uintptr_t>(page) & ~(uintptr_t{kRegionSize} - 1);
  }
  void LinkWithFree(Chunk* chunk);
  void UnlinkWithFree(Chunk* chunk);
  void ReleaseRegion(Chunk* chunk);
  void TrimRetained();

  std::mutex mutex_;
  RegionMap regions_;  // region base -> chunk: finds the chunk of any of its pages
  Chunk* firstWithFree_ = nullptr;
  Chunk* lastWithFree_ = nullptr;
  std::vector<Chunk*> spareChunks_;
  std::vector<RegionMap::node_type> spareNodes_;
  std::vector<Chunk*> retained_;  // empty regions, still mapped, not on the free list
  size_t retainLimit_ = kDefaultRetainedRegions;
};

/// A payload of a tree that owns general-heap memory (a blob's bytes, a large block).
/// The arena keeps them on a list so that a dying tree is released without a walk.
struct BindingHeapPayload {
  BindingHeapPayload* next = nullptr;
  BindingHeapPayload* previous = nullptr;
  void (*release)(BindingHeapPayload* payload) = nullptr;  ///< frees the heap memory only
};

/// Blocks and texts for one value tree. Used by one thread at a time; takes no lock.
/// Blocks are carved one after the other, first from a chunk inside the arena object
/// (so that a small tree lives in one heap block), then from 4 KB pages of the page
/// pool. A freed block waits on a list of its size class for the next block of that
/// class; pages go back when the tree dies. Blocks above kMaxBlock come from the heap,
/// listed so that the tree's death frees them too.
class BindingPropertyArena {
 public:
  /// Every block is a multiple of this, aligned to it.
  static constexpr size_t kGranularity = 8;
  static constexpr size_t kMaxBlock = 1024;
  /// The arena object with its first chunk: what a small tree occupies. With the
  /// heap's own 8-byte header the block stays within 1 KB.
  static constexpr size_t kObjectSize = 1016;

  BindingPropertyArena();
  /// Releases everything the tree still holds at once: heap blocks, pages.
  ~BindingPropertyArena();
  BindingPropertyArena(const BindingPropertyArena&) = delete;
  BindingPropertyArena& operator=(const BindingPropertyArena&) = delete;

  /// A block of `size` bytes; throws std::bad_alloc when no memory is available.
  void* Allocate(size_t size) {
    // Blocks are carved in line, one after the other, while the chunk has room and no
    // freed block of the size waits for reuse (a tree being built has freed nothing).
    if (size <= kMaxBlock) {
      size_t blockSize = BlockSize(size);
      if ((!freeLists_ || !freeLists_[ClassOf(blockSize)]) && static_cast<size_t>(end_ - top_) >= blockSize) {
        void* block = top_;
        top_ += blockSize;
        return block;
      }
    }
    return AllocateBlock(size);
  }
  /// Returns a block; `size` is the size it was allocated (or last extended) with.
  void Free(size_t size, void* block) noexcept;
  /// Grows the block in place to `newSize` when it is the last one carved and its
  /// chunk has room; false otherwise (nothing changes).
  bool Extend(void* block, size_t size, size_t newSize) noexcept;
  /// A block of any size from the general heap, aligned for any type up to the default
  /// new alignment, listed with the heap payloads: the arena's death frees it.
  void* AllocateTracked(size_t size);
  /// Frees a block from AllocateTracked before the arena dies.
  void FreeTracked(void* block) noexcept;

  /// A copy of `text` in this arena; the shared empty text for "".
  BindingText* NewText(std::string_view text) {
    if (text.empty() || text.size() > kMaxBlock) return NewLongText(text);
    auto* entry = new (Allocate(sizeof(BindingText) + text.size() + 1)) BindingText{static_cast<uint32_t>(text.size())};
    CopyText(entry->Data(), text.data(), text.size());
    entry->Data()[text.size()] = '\0';
    return entry;
  }
  /// A text of `size` bytes in this arena for the caller to fill, zero-terminated; the
  /// shared empty text for 0.
  BindingText* NewTextOfSize(size_t size);
  /// Gives back a text from NewText (the shared empty text is left alone).
  void FreeText(BindingText* text) noexcept {
    if (text && text != EmptyBindingText()) Free(sizeof(BindingText) + text->size + 1, text);
  }

  /// Heap payloads of the tree, listed for release when the tree dies.
  void Track(BindingHeapPayload* payload);
  void Untrack(BindingHeapPayload* payload);
  /// Pages taken from the page pool and not yet given back.
  size_t PagesHeld() const { return pagesHeld_; }
  /// The size class of a block: `size` rounded up to its class.
  static size_t BlockSize(size_t size) {
    if (size <= 256) return size ? (size + kGranularity - 1) & ~(kGranularity - 1) : kGranularity;
    return (size + 63) & ~size_t{63};
  }

 private:
  static constexpr size_t kClassCount = 44;  // 8 to 256 by 8, then 320 to 1024 by 64
  static size_t ClassOf(size_t blockSize) {
    return blockSize <= 256 ? blockSize / kGranularity - 1 : 31 + (blockSize - 256) / 64;
  }
  /// Allocate past its in-line case: a freed block of the class, a new page, the heap.
  void* AllocateBlock(size_t size);
  /// NewText of the empty text and of texts too long for a block.
  BindingText* NewLongText(std::string_view text);
  /// memcpy of `size` bytes, at least one. Most keys and texts are short: up to 16 bytes
  /// they are copied in two overlapping words, which costs less than the library call.
  static void CopyText(char* to, const char* from, size_t size) {
    if (size > 16) {
      std::memcpy(to, from, size);
    } else if (size >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + size - 4, &tail, 4);
    } else {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  }
  /// Carves a block of a class size, taking a page when the chunk is spent; null
  /// when no page is available.
  void* Carve(size_t blockSize) noexcept;

  unsigned char* top_;
  unsigned char* end_;
  void* pages_ = nullptr;  // pages taken, chained through their first word
  size_t pagesHeld_ = 0;
  void** freeLists_ = nullptr;  // kClassCount heads, carved on the first Free
  BindingHeapPayload heapPayloads_;  // sentinel of a circular list
  static constexpr size_t kHeaderSize =
      2 * sizeof(void*) + sizeof(void*) + sizeof(size_t) + sizeof(void*) + sizeof(BindingHeapPayload);
  alignas(kGranularity) unsigned char firstChunk_[(kObjectSize - kHeaderSize) / kGranularity * kGranularity];
};

}  // namespace Varn
