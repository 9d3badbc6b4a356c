// BindingArena.h - the memory of value trees: a process-wide pool of chunks carved from
// 64 KB regions, per-tree arenas of blocks inside those chunks, and the texts of trees.
//
// A value inside a tree does not carry its arena: every block of an arena lies in a
// chunk of the pool, and the pool finds the arena of any address inside one of its
// chunks (ArenaOf) from a map of regions and the chunk's first word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Varn {

class BindingPropertyArena;

/// FNV-1a over the bytes of `text` (basis 0x811c9dc5, prime 16777619).
constexpr uint32_t Fnv1a32(std::string_view text) {
  uint32_t hash = 0x811c9dc5u;
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

/// A text with its length in front: its length, its bytes and a terminating zero, in one
/// block of the tree's arena. Member keys too long to sit in their member use one; string
/// values keep their length in the value and their block holds only bytes and the zero.
/// The shared empty text (EmptyBindingText) belongs to no arena.
struct BindingText {
  uint32_t size;
  const char* Data() const { return reinterpret_cast<const char*>(this + 1); }
  char* Data() { return reinterpret_cast<char*>(this + 1); }
  std::string_view View() const { return {Data(), size}; }
};

namespace Detail {
// Never destroyed: values may still point at it while statics are torn down.
alignas(BindingText) inline unsigned char emptyTextStorage[sizeof(BindingText) + 1] = {};
}  // namespace Detail
inline BindingText* EmptyBindingText() { return reinterpret_cast<BindingText*>(Detail::emptyTextStorage); }

/// Every chunk of the pool starts with this word: the arena the chunk belongs to.
struct BindingChunkHeader {
  BindingPropertyArena* arena;
};

/// The process-wide source of chunks. Regions of 64 KB come from the operating system;
/// each serves chunks of one size (1 KB to 32 KB, a power of two) until all of them are
/// free again. A block larger than that is a span of whole regions of its own. An
/// empty region is kept for reuse while the reserve of empty regions is below its limit,
/// and goes back to the system otherwise. The chunks and spans handed out count in the
/// library's memory counters as blocks of their size, as heap blocks do. Thread-safe;
/// ArenaOf takes no lock.
class BindingPagePool {
 public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kRegionSize = 0x10000;
  static constexpr size_t kPagesPerRegion = kRegionSize / kPageSize;
  static constexpr unsigned kRegionShift = 16;
  static constexpr unsigned kSmallestChunkShift = 10;  ///< 1 KB
  static constexpr unsigned kLargestChunkShift = 15;   ///< 32 KB; larger blocks take spans

  /// Created on first use and never destroyed.
  static BindingPagePool& Instance();

  /// A chunk of 2^shift bytes, aligned to its size; null when the operating system
  /// refuses a region.
  void* TakeChunk(unsigned shift);
  void GiveBackChunk(void* chunk);
  /// A 4 KB chunk.
  void* TakePage() { return TakeChunk(12); }
  void GiveBackPage(void* page) { GiveBackChunk(page); }
  /// Whole regions for one block of `bytes`, aligned to a region; null when refused.
  void* TakeSpan(size_t bytes);
  void GiveBackSpan(void* span, size_t bytes);

  /// The arena whose chunk holds `address`; null for memory outside the pool's chunks.
  /// Lock-free: the chunk was handed out, with its map entry written, before any value
  /// in it could be reached.
  static BindingPropertyArena* ArenaOf(const void* address) {
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    uintptr_t region = at >> kRegionShift;
    // Above the map lies no region of ours (an address the system hands out only on request).
    if ((region >> kLeafBits) >= kTopSize) return nullptr;
    std::atomic<uint32_t>* leaf = map_[region >> kLeafBits].load(std::memory_order_acquire);
    if (!leaf) return nullptr;
    uint32_t entry = leaf[region & (kLeafSize - 1)].load(std::memory_order_relaxed);
    if (entry == 0) return nullptr;
    uintptr_t chunk = entry & kSpanEntry ? uintptr_t{entry & ~kSpanEntry} << kRegionShift
                                         : at & ~((uintptr_t{1} << entry) - 1);
    return reinterpret_cast<const BindingChunkHeader*>(chunk)->arena;
  }

  /// Empty regions kept for reuse instead of going back to the operating system at once.
  /// Fresh pages cost a page fault each on first touch, which dwarfs building a small
  /// tree; 0 releases every region as soon as its last chunk comes back, and the spare
  /// span too.
  void SetRetainedRegions(size_t count);
  static constexpr size_t kDefaultRetainedRegions = 256;

  struct Counters {
    size_t regions;      ///< regions held from the operating system, retained ones and spans included
    size_t mappedPages;  ///< the regions' size in 4 KB pages
    size_t freePages;    ///< free chunks' size in 4 KB pages, rounded down
    size_t retained;     ///< empty regions kept for reuse
    size_t mappedBytes;  ///< the regions' size
    size_t freeBytes;    ///< free chunks' size
  };
  Counters GetCounters();
  /// True when `page` belongs to a region the pool holds.
  bool IsMapped(const void* page);

 private:
  BindingPagePool() = default;
  /// One 64 KB region serving chunks of one size. Records and map nodes are recycled,
  /// so that taking and releasing regions costs no heap traffic beyond the system calls.
  struct Region {
    void* base;
    uint64_t freeMask;  // a bit per chunk, set when free
    uint8_t shift;
    bool listed;
    Region* previous;  // regions of the same size with a free chunk
    Region* next;
  };
  static constexpr unsigned kClasses = kLargestChunkShift - kSmallestChunkShift + 1;
  static constexpr uint32_t kSpanEntry = 0x80000000u;
  // The map from region numbers to entries: a chunk's shift, or kSpanEntry with the
  // region number of the span's start. Two levels, so that a 64-bit address space costs
  // only the leaves that hold regions.
  static constexpr unsigned kLeafBits = 16;
  static constexpr size_t kLeafSize = size_t{1} << kLeafBits;
  static constexpr unsigned kAddressBits = sizeof(void*) == 8 ? 47 : 32;
  static constexpr size_t kTopSize = size_t{1} << (kAddressBits - kRegionShift - kLeafBits);
  static std::atomic<std::atomic<uint32_t>*> map_[kTopSize];

  using RegionMap = std::unordered_map<uintptr_t, Region*>;
  static uintptr_t RegionOf(const void* address) {
    return reinterpret_cast<uintptr_t>(address) & ~(uintptr_t{kRegionSize} - 1);
  }
  /// Writes the map entries of `count` regions from `base`; false when the address lies
  /// outside the map or a leaf cannot be had.
  bool SetEntries(void* base, size_t count, uint32_t entry);
  void Link(Region* region);
  void Unlink(Region* region);
  void ReleaseRegion(Region* region);
  void TrimRetained();

  std::mutex mutex_;
  RegionMap regions_;  // region base -> record: finds the record of any of its chunks
  Region* withFree_[kClasses] = {};
  std::vector<Region*> spareRegions_;
  std::vector<RegionMap::node_type> spareNodes_;
  std::vector<Region*> retained_;  // empty regions, still mapped, serving no size
  size_t retainLimit_ = kDefaultRetainedRegions;
  size_t spanRegions_ = 0;
  // The last span given back, up to kSpareSpanRegions, kept mapped for the next span of
  // its size: a document decoded again and again would otherwise fault in its largest
  // array's pages every time.
  static constexpr size_t kSpareSpanRegions = 16;
  void* spareSpan_ = nullptr;
  size_t spareSpanRegions_ = 0;
};

/// A payload of a tree that owns general-heap memory (a blob's bytes). The arena keeps
/// them on a list so that a dying tree is released without a walk.
struct BindingHeapPayload {
  BindingHeapPayload* next = nullptr;
  BindingHeapPayload* previous = nullptr;
  void (*release)(BindingHeapPayload* payload) = nullptr;  ///< frees the heap memory only
};

/// Blocks and texts for one value tree. Used by one thread at a time; takes no lock.
/// The arena object is the start of its first chunk, 1 KB of the pool, so that a small
/// tree occupies one block; blocks are carved one after the other from it and then from
/// further chunks (2 KB, 4 KB, then 8 KB each). A block that does not fit the chunk being
/// carved goes to a new one, and the chunk left with less room stays aside for the next
/// block that fits it, so that a large block wastes little of the chunk before it. A
/// freed block waits on a list of its size class for the next block of that class. A
/// block above kMaxBlock is a chunk or span of its own, given back when freed.
/// Everything goes back when the tree dies.
class BindingPropertyArena {
 public:
  /// Every block is a multiple of this, aligned to it.
  static constexpr size_t kGranularity = 8;
  /// The largest block carved from the shared chunks: a page less its header.
  static constexpr size_t kMaxBlock = 4080;
  /// The first chunk, which begins with the arena object.
  static constexpr size_t kObjectSize = 1024;

  /// A new arena in a chunk of its own; throws std::bad_alloc when none can be had.
  static BindingPropertyArena* Create();
  /// Releases everything the tree still holds at once: heap payloads, chunks.
  static void Destroy(BindingPropertyArena* arena) noexcept;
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
  /// Grows the block in place to `newSize` when it is the last one carved and its chunk
  /// has room, or when it is a chunk of its own with room; false otherwise (nothing
  /// changes).
  bool Extend(void* block, size_t size, size_t newSize) noexcept;

  /// A copy of `text` in this arena, with its length in front; the shared empty text for "".
  BindingText* NewText(std::string_view text) {
    if (text.empty() || text.size() > kMaxBlock) return NewLongText(text);
    auto* entry = new (Allocate(sizeof(BindingText) + text.size() + 1)) BindingText{static_cast<uint32_t>(text.size())};
    CopyText(entry->Data(), text.data(), text.size());
    entry->Data()[text.size()] = '\0';
    return entry;
  }
  /// Gives back a text from NewText (the shared empty text is left alone).
  void FreeText(BindingText* text) noexcept {
    if (text && text != EmptyBindingText()) Free(sizeof(BindingText) + text->size + 1, text);
  }
  /// `size` bytes and a terminating zero, for the caller to fill; size is at least 1.
  /// Bytes too many for a shared chunk are a block of the heap of their own, which the
  /// heap can reuse at once when they go.
  char* NewBytes(size_t size) {
    if (size >= kMaxBlock) return NewHeapBytes(size);
    auto* bytes = static_cast<char*>(Allocate(size + 1));
    bytes[size] = '\0';
    return bytes;
  }
  /// A copy of `text` and a terminating zero; `text` is not empty.
  char* CopyBytes(std::string_view text) {
    char* bytes = NewBytes(text.size());
    CopyText(bytes, text.data(), text.size());
    return bytes;
  }
  /// Gives back bytes from NewBytes or CopyBytes.
  void FreeBytes(char* bytes, size_t size) noexcept {
    if (size >= kMaxBlock) return FreeHeapBytes(bytes);
    Free(size + 1, bytes);
  }
  /// The arena of bytes from NewBytes or CopyBytes.
  static BindingPropertyArena* ArenaOfBytes(const char* bytes, size_t size) {
    if (size >= kMaxBlock) return reinterpret_cast<const HeapBytes*>(bytes - kHeapBytesHeader)->arena;
    return BindingPagePool::ArenaOf(bytes);
  }

  /// Heap payloads of the tree, listed for release when the tree dies.
  void Track(BindingHeapPayload* payload);
  void Untrack(BindingHeapPayload* payload);
  /// Chunks taken from the pool beyond the first, own blocks' chunks and spans included,
  /// and not yet given back.
  size_t PagesHeld() const { return pagesHeld_; }
  /// Bytes of the chunks and spans the tree holds, the first chunk included.
  size_t BytesHeld() const { return bytesHeld_; }
  /// What the tree's blocks took, with the ends of chunks they left unused: BytesHeld less
  /// the room still free in the chunks being carved and past own blocks, and less the
  /// chunks' headers and this object.
  size_t BytesUsed() const {
    return bytesHeld_ - static_cast<size_t>(end_ - top_) - static_cast<size_t>(spareEnd_ - spareTop_) - ownRoom_ -
           headerBytes_;
  }
  /// The size class of a block: `size` rounded up to its class.
  static size_t BlockSize(size_t size) {
    if (size <= 256) return size ? (size + kGranularity - 1) & ~(kGranularity - 1) : kGranularity;
    return (size + 63) & ~size_t{63};
  }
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

 private:
  BindingPropertyArena();
  ~BindingPropertyArena();
  static constexpr size_t kClassCount = 92;  // 8 to 256 by 8, then 320 to 4096 by 64
  static size_t ClassOf(size_t blockSize) {
    return blockSize <= 256 ? blockSize / kGranularity - 1 : 31 + (blockSize - 256) / 64;
  }
  /// The header in front of bytes on the heap: listed with the heap payloads, and naming
  /// the arena, which the pool's map cannot tell for heap memory.
  struct HeapBytes : BindingHeapPayload {
    BindingPropertyArena* arena;
  };
  static constexpr size_t kHeapBytesHeader = (sizeof(HeapBytes) + 7) & ~size_t{7};
  char* NewHeapBytes(size_t size);
  void FreeHeapBytes(char* bytes) noexcept;
  /// A block above kMaxBlock, in a chunk or span of its own, listed for release.
  struct OwnBlock {
    BindingChunkHeader header;
    OwnBlock* next;
    OwnBlock* previous;
    size_t capacity;  ///< bytes of the chunk or span, this header included
    size_t room;      ///< bytes past the block
  };
  static constexpr size_t kOwnHeader = (sizeof(OwnBlock) + 15) & ~size_t{15};
  /// Allocate past its in-line case: a freed block of the class, a new chunk, an own block.
  void* AllocateBlock(size_t size);
  void* AllocateOwn(size_t size);
  void FreeOwn(void* block) noexcept;
  /// NewText of the empty text and of texts too long for a block.
  BindingText* NewLongText(std::string_view text);
  /// Carves a block of a class size, taking a chunk when the current one is spent; null
  /// when no chunk is available.
  void* Carve(size_t blockSize) noexcept;

  BindingChunkHeader header_;  // the first chunk's first word: this arena
  unsigned char* top_;
  unsigned char* end_;
  unsigned char* spareTop_ = nullptr;  // the chunk set aside, carved when a block fits it
  unsigned char* spareEnd_ = nullptr;
  void* chunks_ = nullptr;  // chunks carved after the first, chained through their second word
  size_t pagesHeld_ = 0;
  size_t bytesHeld_ = kObjectSize;
  size_t ownRoom_ = 0;
  size_t headerBytes_;
  unsigned nextShift_ = 11;
  void** freeLists_ = nullptr;  // kClassCount heads, carved on the first Free
  OwnBlock* ownBlocks_ = nullptr;
  BindingHeapPayload heapPayloads_;  // sentinel of a circular list
};

}  // namespace Varn
