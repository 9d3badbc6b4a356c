// BindingPropertyInternal.h - helpers shared by the files that implement values:
// growing an array inside an arena.
#pragma once

#include <cstring>

#include "binding/BindingProperty.h"

namespace Varn::Detail {

/// An array of `bytes` grown to `grownBytes`: in place when it is the arena's last
/// block or a chunk of its own with room, else moved by its bytes (values and members
/// hold no pointers to themselves).
inline void* GrowArray(BindingPropertyArena& arena, void* data, size_t bytes, size_t grownBytes) {
  if (data && arena.Extend(data, bytes, grownBytes)) return data;
  void* grown = arena.Allocate(grownBytes);
  if (data) {
    std::memcpy(grown, data, bytes);
    arena.Free(bytes, data);
  }
  return grown;
}

}  // namespace Varn::Detail
