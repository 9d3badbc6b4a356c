// DecodeLimits.h - limits shared by every decoder of the project.
#pragma once

#include <cstddef>

namespace Varn {

/// Deepest nesting of arrays/objects (collections/structures) a decoder accepts.
/// Decoding, copying, walking and destroying values recurse once per level, so a
/// document nested deeper than this is refused instead of exhausting the stack.
inline constexpr size_t kMaxNestingDepth = 512;

/// The message of a document refused for its nesting.
inline constexpr const char* kNestingTooDeepMessage = "The document is nested more than 512 levels deep.";

}  // namespace Varn
