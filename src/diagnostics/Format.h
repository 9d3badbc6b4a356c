// Format.h - the %N placeholder formatter behind every message, URL and version text.
//
// "%2 %1" picks arguments by number; "%1$05d" adds a printf format spec that is
// checked against what the argument's type allows; "%s" and friends take arguments in
// order. Each argument type contributes one static ArgumentFormatter entry, so a call
// site costs a table pointer and an array of erased argument pointers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace Varn {

/// What an argument's format function receives for one placeholder.
struct FormatSpec {
  char* out;                  ///< where the argument's text goes
  size_t written;             ///< characters produced before this placeholder
  size_t remaining;           ///< bytes left in the buffer, the NUL's included
  const char* spec;           ///< printf-style text beginning with "%", at most 59 characters
  size_t specLength;
  const char* allowed;        ///< conversions the type accepts; the first is its default
  char conversion;            ///< chosen while formatting
  const char* defaultLength;  ///< length modifier used when the placeholder is bare
  const void* argument;
  int32_t stars[2];           ///< width, then precision, as taken from "*" arguments
  int starCount;
};

using FormatFn = size_t (*)(FormatSpec& spec);
using ToIntFn = int32_t (*)(const void* argument);

/// One entry per argument type: a static table of these describes a call's arguments.
struct ArgumentFormatter {
  FormatFn format;
  ToIntFn toInt;      ///< null when the type cannot supply a "*" width or precision
  bool mayGiveStar;
};

/// Formats `text` into `out`, never writing more than `capacity` bytes. The output is
/// NUL-terminated whenever capacity > 0. Returns the characters placed, without the NUL.
/// A malformed placeholder or a reference to a missing argument ends the output there.
size_t FormatToBuffer(char* out, size_t capacity, const char* text,
                      const ArgumentFormatter* table, const void* const* args, size_t count);

/// Largest message Format produces; longer output is cut.
inline constexpr size_t kFormatBufferSize = 4096;

/// Specialise for a type that formats as text: Render writes its text form into
/// `scratch` (NUL-terminated, cut at the capacity) and returns it.
template <typename T>
struct TextRenderer;

template <typename T>
concept RenderableAsText = requires(const T& value, char* scratch, size_t capacity) {
  { TextRenderer<T>::Render(value, scratch, capacity) } -> std::convertible_to<const char*>;
};

namespace FormatDetail {

// Format functions of the built-in argument types (defined in Format.cpp).
size_t FormatSigned32(FormatSpec& spec);
size_t FormatUnsigned32(FormatSpec& spec);
size_t FormatSigned64(FormatSpec& spec);
size_t FormatUnsigned64(FormatSpec& spec);
size_t FormatCharacter(FormatSpec& spec);
size_t FormatDouble(FormatSpec& spec);
size_t FormatTextPointer(FormatSpec& spec);   // argument is const char* const*
size_t FormatTextInline(FormatSpec& spec);    // argument is the characters themselves
size_t FormatOwnedString(FormatSpec& spec);   // argument is const std::string*
size_t FormatStringView(FormatSpec& spec);    // argument is const std::string_view*
int32_t Signed32ToInt(const void* argument);
int32_t Unsigned32ToInt(const void* argument);
int32_t Signed64ToInt(const void* argument);
int32_t Unsigned64ToInt(const void* argument);
int32_t CharacterToInt(const void* argument);

inline constexpr ArgumentFormatter kSigned32{&FormatSigned32, &Signed32ToInt, true};
inline constexpr ArgumentFormatter kUnsigned32{&FormatUnsigned32, &Unsigned32ToInt, true};
inline constexpr ArgumentFormatter kSigned64{&FormatSigned64, &Signed64ToInt, true};
inline constexpr ArgumentFormatter kUnsigned64{&FormatUnsigned64, &Unsigned64ToInt, true};
inline constexpr ArgumentFormatter kCharacter{&FormatCharacter, &CharacterToInt, true};
inline constexpr ArgumentFormatter kDouble{&FormatDouble, nullptr, false};
inline constexpr ArgumentFormatter kTextPointer{&FormatTextPointer, nullptr, false};
inline constexpr ArgumentFormatter kTextInline{&FormatTextInline, nullptr, false};
inline constexpr ArgumentFormatter kOwnedString{&FormatOwnedString, nullptr, false};
inline constexpr ArgumentFormatter kStringView{&FormatStringView, nullptr, false};

/// Formats an already rendered text with the placeholder's "%s" format spec.
size_t FormatRenderedText(FormatSpec& spec, const char* text);

template <typename T>
size_t FormatViaRenderer(FormatSpec& spec) {
  char scratch[kFormatBufferSize];
  const char* text = TextRenderer<T>::Render(*static_cast<const T*>(spec.argument), scratch,
                                             sizeof(scratch));
  return FormatRenderedText(spec, text);
}

template <typename T>
constexpr ArgumentFormatter EntryFor() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    return kCharacter;
  } else if constexpr (std::is_same_v<U, bool>) {
    static_assert(!std::is_same_v<U, bool>, "format a bool as an integer or a word");
    return kSigned32;
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) <= 4)
      return std::is_signed_v<U> ? kSigned32 : kUnsigned32;
    else
      return std::is_signed_v<U> ? kSigned64 : kUnsigned64;
  } else if constexpr (std::is_enum_v<U>) {
    return EntryFor<std::underlying_type_t<U>>();
  } else if constexpr (std::is_floating_point_v<U>) {
    static_assert(sizeof(U) <= sizeof(double), "long double is not a format argument");
    return kDouble;
  } else if constexpr (std::is_array_v<U>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>);
    return kTextInline;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return kTextPointer;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return kOwnedString;
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return kStringView;
  } else {
    static_assert(RenderableAsText<U>, "no formatter for this argument type");
    return ArgumentFormatter{&FormatViaRenderer<U>, nullptr, false};
  }
}

/// The integer type of an integer or enum argument; T itself for other types.
template <typename T>
using IntegerOf = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;

/// Integers narrower than 32 bits, and enums on them, other than char and bool.
template <typename T>
concept NarrowInteger = std::is_integral_v<IntegerOf<T>> && sizeof(T) < 4 &&
                        !std::is_same_v<IntegerOf<T>, char> && !std::is_same_v<IntegerOf<T>, bool>;

// Arguments are widened so that their formatters read a whole value in place: float to
// double, narrow integers (and enums on them) to 32 bits of the same signedness.
template <typename T>
  requires(!NarrowInteger<T>)
const T& Widen(const T& value) {
  return value;
}
template <NarrowInteger T>
auto Widen(T value) {
  using Wide = std::conditional_t<std::is_signed_v<IntegerOf<T>>, int32_t, uint32_t>;
  return static_cast<Wide>(value);
}
inline double Widen(float value) { return value; }

template <typename... Args>
size_t FormatErased(char* out, size_t capacity, const char* text, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatToBuffer(out, capacity, text, nullptr, nullptr, 0);
  } else {
    static constexpr ArgumentFormatter kTable[] = {EntryFor<Args>()...};
    const void* pointers[] = {static_cast<const void*>(&args)...};
    return FormatToBuffer(out, capacity, text, kTable, pointers, sizeof...(Args));
  }
}

}  // namespace FormatDetail

/// Formats into a caller's buffer; see FormatToBuffer for the guarantees.
template <typename... Args>
size_t FormatTo(char* out, size_t capacity, const char* text, const Args&... args) {
  return FormatDetail::FormatErased(out, capacity, text, FormatDetail::Widen(args)...);
}

/// Formats into an owned string, cut at kFormatBufferSize - 1 characters.
template <typename... Args>
std::string Format(const char* text, const Args&... args) {
  char buffer[kFormatBufferSize];
  size_t length = FormatTo(buffer, sizeof(buffer), text, args...);
  return std::string(buffer, length);
}

}  // namespace Varn
