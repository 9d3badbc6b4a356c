// StaticType.h - process-wide identity of native types: an FNV-1a hash of a text that
// the compiler writes for the type, and the "#%08X" name built from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "binding/BindingArena.h"

namespace Varn {

/// Identity of one native type; built once on first use, never freed.
struct StaticTypeInfo {
  uint32_t hash;
  const char* name;  ///< "#%08X" of the hash, or a readable signature for messages
};

namespace StaticType {

/// The compiler's signature of this function, which spells out T: stable for a type
/// within the program and distinct between types.
template <typename T>
constexpr std::string_view Signature() {
  return __PRETTY_FUNCTION__;
}

/// FNV-1a of the signature text.
template <typename T>
uint32_t HashCode() {
  static const uint32_t hash = Fnv1a32(Signature<T>());
  return hash;
}

/// A readable spelling of T for conversion messages (the signature text).
template <typename T>
const char* Name() {
  return __PRETTY_FUNCTION__;
}

namespace Detail {
struct NamedInfo {
  StaticTypeInfo info;
  char text[10];
  explicit NamedInfo(uint32_t hash) : info{hash, text} { std::snprintf(text, sizeof(text), "#%08X", hash); }
};
}  // namespace Detail

/// The identity record of T, named "#%08X".
template <typename T>
const StaticTypeInfo& Info() {
  static const Detail::NamedInfo record(HashCode<T>());
  return record.info;
}

/// The identity of T with its readable name, for messages.
template <typename T>
const StaticTypeInfo& ReadableInfo() {
  static const StaticTypeInfo record{HashCode<T>(), Name<T>()};
  return record;
}

}  // namespace StaticType
}  // namespace Varn
