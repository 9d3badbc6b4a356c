// BoundedJson.h - JSON from outside the tools parsed without recursion, its nesting bounded.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string_view>

namespace Varn::Tools {

/// Deepest nesting of arrays and objects a body from outside may have. Writing a parsed
/// document out (Accept) and the values made from it recurse once per level.
inline constexpr size_t kMaxJsonNesting = 512;

enum class JsonParseResult { Ok, NotJson, TooDeep };

/// Parses all of `text` into `document` with RapidJSON's iterative parser: the recursive
/// one takes a stack frame per level, and 200 KB of "[" overflow a thread's stack. Nesting
/// deeper than kMaxJsonNesting is TooDeep, found in a first pass that stops at the first
/// level too many. On a failure `document` is left null.
JsonParseResult ParseBoundedJson(std::string_view text, rapidjson::Document& document);

}  // namespace Varn::Tools
