// Format.cpp - placeholder parsing and the format functions of the built-in types.
#include "diagnostics/Format.h"

#include <cstdio>
#include <cstring>

namespace Varn {
namespace {

constexpr size_t kSpecLimit = 60;  // a format spec text reaching this length is malformed

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// One parsed placeholder: its format spec text and the arguments it refers to
/// (1-based; 0 means none).
struct Placeholder {
  char spec[64];
  size_t length = 0;
  size_t argument = 0;
  size_t widthArgument = 0;
  size_t precisionArgument = 0;

  bool Append(char c) {
    spec[length++] = c;
    spec[length] = '\0';
    return length < kSpecLimit;
  }
};

/// True when `c` can follow a width in a printf format spec, so that digits naming a
/// missing argument read as a width instead ("%5d", "%5.2f", "%5s").
bool ContinuesSpecification(char c) {
  return c != '\0' && std::strchr(".hlLjtzdiouxXcsfFeEgGaA", c) != nullptr;
}

/// Reads a run of decimal digits, saturating instead of overflowing.
size_t ReadNumber(const char*& p) {
  size_t n = 0;
  for (; IsDigit(*p); ++p) n = n > 100000000 ? n : n * 10 + static_cast<size_t>(*p - '0');
  return n;
}

/// Width or precision: "*" (from "N$" or the next sequential argument) or digits.
bool ParseField(const char*& p, Placeholder& ph, size_t& next, size_t& fromArgument) {
  if (*p == '*') {
    if (!ph.Append('*')) return false;
    ++p;
    const char* digits = p;
    size_t n = ReadNumber(p);
    if (p != digits && *p == '$') {
      ++p;
      if (n == 0) return false;  // names no argument: stops like a number beyond the count
      fromArgument = n;
    } else {
      fromArgument = next++;  // any digits read here are dropped
    }
    return true;
  }
  if (*p == '-') ++p;
  while (IsDigit(*p))
    if (!ph.Append(*p++)) return false;
  return true;
}

/// Parses the placeholder at `p` (standing on "%"); leaves `p` after it.
bool ParsePlaceholder(const char*& p, size_t count, size_t& next, Placeholder& ph) {
  ph.Append('%');
  ++p;
  // Argument number: "%N" alone or "%N$..."; a number beyond the count is a width.
  if (*p >= '1' && *p <= '9') {
    const char* digits = p;
    size_t n = ReadNumber(p);
    if (n <= count) {
      ph.argument = n;
      if (*p != '$') return true;
      ++p;
    } else if (ContinuesSpecification(*p)) {
      p = digits;  // "%5d" with fewer than five arguments: the digits are a width
    } else {
      return false;  // "%3" naming a missing argument
    }
  }
  // Flags.
  while (*p && std::strchr("-+ #0", *p))
    if (!ph.Append(*p++)) return false;
  // Width.
  if (!ParseField(p, ph, next, ph.widthArgument)) return false;
  // Precision.
  if (*p == '.') {
    if (!ph.Append(*p++)) return false;
    if (!ParseField(p, ph, next, ph.precisionArgument)) return false;
  }
  // Length modifier.
  if (*p && std::strchr("Ljtz", *p)) {
    if (!ph.Append(*p++)) return false;
  } else if (*p == 'h' || *p == 'l') {
    char letter = *p;
    if (!ph.Append(*p++)) return false;
    if (*p == letter && !ph.Append(*p++)) return false;
  }
  // Conversion.
  if (*p && !ph.Append(*p++)) return false;
  if (!ph.argument) ph.argument = next++;
  return true;
}

/// The placeholder's format spec taken apart: flags, width and precision (with
/// their "*"), the length modifier the caller wrote, and the conversion chosen for
/// the argument's type.
struct SpecParts {
  char body[64];
  char length[3];
  char conversion;
  bool bare;  // the placeholder was "%" alone
};

SpecParts Split(FormatSpec& spec, const char* allowed, const char* defaultLength) {
  spec.allowed = allowed;
  spec.defaultLength = defaultLength;
  SpecParts parts{};
  size_t end = spec.specLength;
  parts.bare = end <= 1;
  if (parts.bare) {
    parts.conversion = spec.allowed[0];
    std::strncpy(parts.length, spec.defaultLength, sizeof(parts.length) - 1);
  } else {
    char last = spec.spec[--end];
    parts.conversion = std::strchr(spec.allowed, last) ? last : spec.allowed[0];
    size_t lengthStart = end;
    while (lengthStart > 1 && std::strchr("hlLjtz", spec.spec[lengthStart - 1])) --lengthStart;
    std::memcpy(parts.length, spec.spec + lengthStart, end - lengthStart > 2 ? 2 : end - lengthStart);
    end = lengthStart;
  }
  std::memcpy(parts.body, spec.spec, end);
  parts.body[end] = '\0';
  spec.conversion = parts.conversion;
  return parts;
}

/// Runs the runtime's snprintf with the "*" values first; reports the whole remaining
/// space when the text was cut, so the walk ends there.
template <typename V>
size_t Print(FormatSpec& spec, const char* printfSpec, V value) {
  if (spec.remaining == 0) return 0;
  int n;
  switch (spec.starCount) {
    case 0: n = std::snprintf(spec.out, spec.remaining, printfSpec, value); break;
    case 1: n = std::snprintf(spec.out, spec.remaining, printfSpec, spec.stars[0], value); break;
    default:
      n = std::snprintf(spec.out, spec.remaining, printfSpec, spec.stars[0], spec.stars[1], value);
      break;
  }
  if (n < 0) return 0;
  if (static_cast<size_t>(n) >= spec.remaining) return spec.remaining - 1;
  return static_cast<size_t>(n);
}

/// Bits of the integer a length modifier names (hh, h, none, l, ll, j, z, t).
unsigned LengthBits(const char* length) {
  switch (length[0]) {
    case 'h': return length[1] == 'h' ? 8 : 16;
    case 'l': return length[1] == 'l' ? 64 : sizeof(long) * 8;
    case 'L': case 'j': return 64;
    case 'z': case 't': return sizeof(size_t) * 8;
    default: return 32;
  }
}

/// Integers reach printf as 64-bit values, first narrowed the way the written length
/// modifier would narrow them; a modifier never makes printf read a different type
/// than the one passed.
size_t FormatInteger(FormatSpec& spec, uint64_t bits, const char* allowed,
                     const char* defaultLength) {
  SpecParts parts = Split(spec, allowed, defaultLength);
  if (parts.conversion == 'n') return 0;
  char printfSpec[72];
  if (parts.conversion == 'c') {
    std::snprintf(printfSpec, sizeof(printfSpec), "%sc", parts.body);
    return Print(spec, printfSpec, static_cast<int>(bits));
  }
  unsigned width = LengthBits(parts.length);
  uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  uint64_t value = bits & mask;
  bool signedConversion = parts.conversion == 'd' || parts.conversion == 'i';
  if (signedConversion && width < 64 && (value >> (width - 1)) & 1) value |= ~mask;
  std::snprintf(printfSpec, sizeof(printfSpec), "%sll%c", parts.body, parts.conversion);
  if (signedConversion) return Print(spec, printfSpec, static_cast<long long>(value));
  return Print(spec, printfSpec, static_cast<unsigned long long>(value));
}

template <typename T>
const T& Argument(const FormatSpec& spec) {
  return *static_cast<const T*>(spec.argument);
}

}  // namespace

namespace FormatDetail {

constexpr const char* kSignedConversions = "dciouxX";
constexpr const char* kUnsignedConversions = "ucdioxX";

size_t FormatSigned32(FormatSpec& spec) {
  auto widened = static_cast<int64_t>(Argument<int32_t>(spec));
  return FormatInteger(spec, static_cast<uint64_t>(widened), kSignedConversions, "");
}
size_t FormatUnsigned32(FormatSpec& spec) {
  return FormatInteger(spec, Argument<uint32_t>(spec), kUnsignedConversions, "");
}
size_t FormatSigned64(FormatSpec& spec) {
  return FormatInteger(spec, static_cast<uint64_t>(Argument<int64_t>(spec)), kSignedConversions,
                       "ll");
}
size_t FormatUnsigned64(FormatSpec& spec) {
  return FormatInteger(spec, Argument<uint64_t>(spec), kUnsignedConversions, "ll");
}
size_t FormatCharacter(FormatSpec& spec) {
  auto widened = static_cast<int64_t>(static_cast<signed char>(Argument<char>(spec)));
  return FormatInteger(spec, static_cast<uint64_t>(widened), "cdiouxX", "");
}

size_t FormatDouble(FormatSpec& spec) {
  SpecParts parts = Split(spec, "gaefGAEF", "");
  if (parts.conversion == 'n') return 0;
  char printfSpec[72];
  std::snprintf(printfSpec, sizeof(printfSpec), "%s%c", parts.body, parts.conversion);
  return Print(spec, printfSpec, Argument<double>(spec));
}

size_t FormatRenderedText(FormatSpec& spec, const char* text) {
  SpecParts parts = Split(spec, "s", "");
  if (parts.conversion == 'n') return 0;
  char printfSpec[72];
  // Length modifiers are dropped: "%ls" would read a wide string.
  std::snprintf(printfSpec, sizeof(printfSpec), "%ss", parts.body);
  return Print(spec, printfSpec, text ? text : "(null)");
}

size_t FormatTextPointer(FormatSpec& spec) {
  return FormatRenderedText(spec, Argument<const char*>(spec));
}
size_t FormatTextInline(FormatSpec& spec) {
  return FormatRenderedText(spec, static_cast<const char*>(spec.argument));
}
size_t FormatOwnedString(FormatSpec& spec) {
  return FormatRenderedText(spec, Argument<std::string>(spec).c_str());
}
size_t FormatStringView(FormatSpec& spec) {
  const std::string_view& view = Argument<std::string_view>(spec);
  char scratch[kFormatBufferSize];
  size_t length = view.size() < sizeof(scratch) - 1 ? view.size() : sizeof(scratch) - 1;
  std::memcpy(scratch, view.data(), length);
  scratch[length] = '\0';
  return FormatRenderedText(spec, scratch);
}

int32_t Signed32ToInt(const void* argument) { return *static_cast<const int32_t*>(argument); }
int32_t Unsigned32ToInt(const void* argument) {
  return static_cast<int32_t>(*static_cast<const uint32_t*>(argument));
}
int32_t Signed64ToInt(const void* argument) {
  return static_cast<int32_t>(*static_cast<const int64_t*>(argument));
}
int32_t Unsigned64ToInt(const void* argument) {
  return static_cast<int32_t>(*static_cast<const uint64_t*>(argument));
}
int32_t CharacterToInt(const void* argument) {
  return static_cast<signed char>(*static_cast<const char*>(argument));
}

}  // namespace FormatDetail

size_t FormatToBuffer(char* out, size_t capacity, const char* text,
                      const ArgumentFormatter* table, const void* const* args, size_t count) {
  if (!out || capacity == 0) return 0;
  const size_t end = capacity - 1;  // the last byte is kept for the NUL
  size_t position = 0;
  size_t next = 1;
  const char* p = text ? text : "";
  while (*p && position < end) {
    if (*p != '%') {
      out[position++] = *p++;
      continue;
    }
    if (p[1] == '%') {
      out[position++] = '%';
      p += 2;
      continue;
    }
    Placeholder ph;
    if (!ParsePlaceholder(p, count, next, ph)) break;
    if (ph.argument > count) break;

    FormatSpec spec{};
    auto takeStar = [&](size_t number) {
      if (number == 0 || number > count || !table[number - 1].mayGiveStar) return false;
      spec.stars[spec.starCount++] = table[number - 1].toInt(args[number - 1]);
      return true;
    };
    if (ph.widthArgument && !takeStar(ph.widthArgument)) break;
    if (ph.precisionArgument && !takeStar(ph.precisionArgument)) break;

    const ArgumentFormatter& entry = table[ph.argument - 1];
    spec.out = out + position;
    spec.written = position;
    spec.remaining = capacity - position;
    spec.spec = ph.spec;
    spec.specLength = ph.length;
    spec.argument = args[ph.argument - 1];
    position += entry.format(spec);
  }
  size_t terminator = position < end ? position : end;
  out[terminator] = '\0';
  return terminator;
}

}  // namespace Varn
