// CountingNew.cpp - routes the global operator new/delete of the module through the
// counting allocator, so containers and objects of the library are counted too.
//
// Linked only into the plug-in module and programs that measure it: inside the
// module these definitions stay private (hidden, local in the version script).
#include <cstdlib>
#include <new>

#include "diagnostics/MemoryCounters.h"

namespace {

// Asks for one byte when the size is zero, because operator new must return a non-null pointer
// even then. A null from CountingAllocate can therefore only mean failure, and it becomes
// std::bad_alloc.
void* AllocateOrThrow(std::size_t size) {
  if (void* block = Varn::CountingAllocate(size ? size : 1)) return block;
  throw std::bad_alloc();
}

// align_val_t is a scoped enum, so the alignment needs an explicit cast before it reaches the
// allocator as a plain number.
void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  if (void* block = Varn::CountingAllocateAligned(size, static_cast<std::size_t>(alignment)))
    return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
// Calls the allocator directly instead of AllocateOrThrow: the function is noexcept, so a throw
// would end the program, while the caller expects null on failure.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Varn::CountingAllocate(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Varn::CountingAllocate(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
// As with the unaligned nothrow forms, a failed allocation comes back as null.
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Varn::CountingAllocateAligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Varn::CountingAllocateAligned(size, static_cast<std::size_t>(alignment));
}

// Allocation and release must stay paired: blocks from CountingAllocate return through
// CountingFree, and those from CountingAllocateAligned through CountingFreeAligned. The compiler
// picks the overload by the type's alignment.
void operator delete(void* block) noexcept { Varn::CountingFree(block); }
void operator delete[](void* block) noexcept { Varn::CountingFree(block); }
// The size the compiler passes is ignored; the block pointer alone goes to CountingFree.
void operator delete(void* block, std::size_t) noexcept { Varn::CountingFree(block); }
void operator delete[](void* block, std::size_t) noexcept { Varn::CountingFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Varn::CountingFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Varn::CountingFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { Varn::CountingFreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Varn::CountingFreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  Varn::CountingFreeAligned(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  Varn::CountingFreeAligned(block);
}
// Runs when a constructor throws after an aligned nothrow new, so the block still goes back
// through the aligned release.
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Varn::CountingFreeAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Varn::CountingFreeAligned(block);
}
