// DecodeLimits.h - limits shared by every decoder of the project.
#pragma once

#include <cstddef>

// The limit as a literal, so that the message below is spelled from the same number.
#define VARN_MAX_NESTING_DEPTH 512
#define VARN_NESTING_TEXT(depth) #depth
#define VARN_NESTING_TEXT_OF(depth) VARN_NESTING_TEXT(depth)

namespace Varn {

/// Deepest nesting of arrays/objects (collections/structures) a decoder accepts.
/// Decoding, copying, walking and destroying values recurse once per level, so a
/// document nested deeper than this is refused instead of exhausting the stack.
inline constexpr size_t kMaxNestingDepth = VARN_MAX_NESTING_DEPTH;

/// The one check of every decoder: true when containers nested `levels` deep (the one
/// being opened included) may be decoded.
constexpr bool NestingAllowed(size_t levels) { return levels <= kMaxNestingDepth; }

/// The message of a document refused for its nesting.
inline constexpr const char* kNestingTooDeepMessage =
    "The document is nested more than " VARN_NESTING_TEXT_OF(VARN_MAX_NESTING_DEPTH) " levels deep.";

}  // namespace Varn
