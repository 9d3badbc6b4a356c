// BindingArena.h - the memory of value trees: a process-wide pool of 4 KB pages carved
// from 64 KB regions, per-tree arenas of fixed-size blocks, and the texts of trees.
#pragma once

#include <cstddef>
#include <cstdint>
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
BindingText* EmptyBindingText();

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

class BindingPropertyArena;

/// A payload of a tree that owns general-heap memory (an element array, a blob's bytes).
/// The arena keeps them on a list so that a dying tree is released without a walk.
struct BindingHeapPayload {
  BindingHeapPayload* next = nullptr;
  BindingHeapPayload* previous = nullptr;
  void (*release)(BindingHeapPayload* payload) = nullptr;  ///< frees the heap memory only
};

/// Standard allocator over an arena: blocks up to the arena's largest block come from
/// the arena, larger ones from the general heap, tracked by the arena so that a tree
/// released in bulk frees them too (member-map nodes are the largest block on 64-bit
/// builds: one more field would send every node there).
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(BindingPropertyArena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena_) {}

  T* allocate(size_t n);
  void deallocate(T* block, size_t n) noexcept;
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) { return a.arena_ == b.arena_; }
  BindingPropertyArena* Arena() const { return arena_; }

 private:
  template <typename U>
  friend class ArenaAllocator;
  static constexpr bool FromArena(size_t bytes);
  BindingPropertyArena* arena_;
};

/// Fixed-size blocks and texts for one value tree. Used by one thread at a
/// time; takes no lock. Blocks of up to kMaxBlock bytes come from 18 size-class pools,
/// each starting with a small inline page so that small trees take no page at all.
class BindingPropertyArena {
 public:
  static constexpr size_t kMaxBlock = 72;
  /// 144 bytes on 32-bit builds; scaled with the pointer size so that a 64-bit build
  /// keeps the same number of (larger) nodes inline.
  static constexpr size_t kInlinePageSize = 144 * (sizeof(void*) / 4);
  /// Block sizes are multiples of this, which keeps blocks aligned for pointers.
  static constexpr size_t kGranularity = sizeof(void*) > 4 ? 8 : 4;
  /// One pool per block size: 18 pools of 4 to 72 bytes on 32-bit builds, 9 of 8 to 72
  /// bytes on 64-bit builds.
  static constexpr size_t kPoolCount = kMaxBlock / kGranularity;

  BindingPropertyArena();
  /// Releases everything the tree still holds at once: heap payloads, texts, pages.
  ~BindingPropertyArena();
  BindingPropertyArena(const BindingPropertyArena&) = delete;
  BindingPropertyArena& operator=(const BindingPropertyArena&) = delete;

  /// A block of at most kMaxBlock bytes; throws std::bad_alloc when no page is available.
  void* Allocate(size_t size);
  /// Returns a block; `size` is the size it was allocated with.
  void Free(size_t size, void* block);
  /// A block of any size from the general heap, aligned for any type up to the default
  /// new alignment, listed with the heap payloads: the arena's death frees it.
  void* AllocateTracked(size_t size);
  /// Frees a block from AllocateTracked before the arena dies.
  void FreeTracked(void* block);

  /// A copy of `text` in this arena; the shared empty text for "".
  BindingText* NewText(std::string_view text);
  /// Gives back a text from NewText (the shared empty text is left alone).
  void FreeText(BindingText* text);

  /// Heap payloads of the tree, listed for release when the tree dies.
  void Track(BindingHeapPayload* payload);
  void Untrack(BindingHeapPayload* payload);
  /// Pages taken from the page pool and not yet given back.
  size_t PagesHeld() const { return pagesHeld_; }
  /// Free-chain of a pool's inline page, for inspection: first and last usable index.
  static size_t FirstBlockIndex(size_t blockSize);
  static size_t LastBlockIndex(size_t pageSize, size_t blockSize) { return pageSize / blockSize - 1; }

  /// Size of a page header: blocks before FirstBlockIndex never hold data.
  static size_t PageHeaderSize();

 private:
  template <typename T>
  friend class ArenaAllocator;

 public:
  struct PageHeader;

 private:
  struct Pool {
    PageHeader* current;  // pages with a free block, first to serve; or null
    PageHeader* full;     // full pages, so that a dying tree finds every page
  };
  PageHeader* NewPage(Pool& pool, size_t blockSize);

  PageHeader* InlinePage(size_t pool) { return reinterpret_cast<PageHeader*>(inlinePages_[pool]); }
  // Pool heads side by side, and each pool's inline page, live in the arena object.
  Pool pools_[kPoolCount] = {};
  uint32_t initialisedPools_ = 0;  // bit i: pool i's inline page is set up
  alignas(8) unsigned char inlinePages_[kPoolCount][kInlinePageSize];
  size_t pagesHeld_ = 0;
  BindingHeapPayload heapPayloads_;  // sentinel of a circular list
};

template <typename T>
constexpr bool ArenaAllocator<T>::FromArena(size_t bytes) {
  return bytes <= BindingPropertyArena::kMaxBlock && alignof(T) <= BindingPropertyArena::kGranularity;
}

template <typename T>
T* ArenaAllocator<T>::allocate(size_t n) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not supported");
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
  size_t bytes = n * sizeof(T);
  if (FromArena(bytes)) return static_cast<T*>(arena_->Allocate(bytes));
  return static_cast<T*>(arena_->AllocateTracked(bytes));
}

template <typename T>
void ArenaAllocator<T>::deallocate(T* block, size_t n) noexcept {
  size_t bytes = n * sizeof(T);
  if (FromArena(bytes)) return arena_->Free(bytes, block);
  arena_->FreeTracked(block);
}

}  // namespace Varn
