// BindingConversion.cpp - the built-in rules between native shapes and values, with
// their fixed messages.
#include "binding/BindingConversion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "binding/Base64.h"
#include "diagnostics/Format.h"

namespace Varn::Conversion {
namespace {

using Type = BindingProperty::Type;

const char* KindName(const BindingProperty& value) { return BindingProperty::TypeName(value.GetType()); }

struct SignedRange {
  int64_t min, max;
};
// Int64 shares the default branch with any kind that isn't a narrower signed integer, so a wrong
// kind passed here widens the check to 64 bits instead of failing.
SignedRange RangeOf(BindingTypeKind kind) {
  switch (kind) {
    case BindingTypeKind::Int8: return {INT8_MIN, INT8_MAX};
    case BindingTypeKind::Int16: return {INT16_MIN, INT16_MAX};
    case BindingTypeKind::Int32: return {INT32_MIN, INT32_MAX};
    default: return {INT64_MIN, INT64_MAX};
  }
}

uint64_t UnsignedMax(BindingTypeKind kind) {
  switch (kind) {
    case BindingTypeKind::Uint8: return UINT8_MAX;
    case BindingTypeKind::Uint16: return UINT16_MAX;
    case BindingTypeKind::Uint32: return UINT32_MAX;
    default: return UINT64_MAX;
  }
}

void FailRequired(BindingResult& result, std::string_view name) {
  result.SetError(Format("A value for '%1' is required.", name));
}

// The value is a template parameter so the message can show what the rule had in hand: an integer,
// a double or the original text. Like the other Fail helpers it returns void, so a rule can report
// and leave in one `return`.
template <typename Number>
void FailOutOfRange(BindingResult& result, const Number& value, std::string_view name, const char* typeName) {
  result.SetError(Format("Value %1 for '%2' of type %3 is out of range", value, name, typeName));
}

void FailFormat(BindingResult& result, std::string_view text, std::string_view name, const char* typeName) {
  result.SetError(Format("Value %1 for '%2' of type %3 is in an incorrect format", text, name, typeName));
}

void FailInvalidType(BindingResult& result, std::string_view name, const char* typeName,
                     const BindingProperty& source) {
  result.SetError(Format("Couldn't assign value to '%1' of type %2 because the input is of an invalid type %3.",
                         name, typeName, KindName(source)));
}

// Format wins over Range: ParseWhole looks at leftover characters before errno, so a 30-digit
// number followed by "x" is a format failure, not an overflow.
enum class Parse { Ok, Format, Range };

/// strtoll / strtoull / strtod over the whole text: leftovers are a format failure.
/// `text` is followed by a zero byte (a value's text always is).
template <typename Number, typename Parser>
Parse ParseWhole(std::string_view text, Number& out, Parser parser) {
  const char* begin = text.data();
  char* end = nullptr;
  // The strto functions set errno on overflow but don't reset it on success, so an ERANGE left by
  // earlier code would turn a good number into a range failure.
  errno = 0;
  out = parser(begin, &end);
  // Comparing with the text's end catches trailing characters and embedded zero bytes alike: "12 "
  // and "12ab" both stop after two characters and fail. Leading white space passes, because the
  // strto functions skip it themselves.
  if (end != begin + text.size()) return Parse::Format;
  return errno == ERANGE ? Parse::Range : Parse::Ok;
}

// Base 0 lets the prefix choose the base: "0x1F" gives 31, "010" is octal and gives 8, "10" gives
// 10. ParseUnsigned follows the same rule.
Parse ParseSigned(std::string_view text, int64_t& out) {
  return ParseWhole(text, out, [](const char* s, char** e) { return std::strtoll(s, e, 0); });
}

Parse ParseUnsigned(std::string_view text, uint64_t& out) {
  Parse parse = ParseWhole(text, out, [](const char* s, char** e) { return std::strtoull(s, e, 0); });
  if (parse != Parse::Ok) return parse;
  // strtoull negates "-1" into a huge number; a sign is out of range for unsigned targets.
  size_t first = text.find_first_not_of(" \t\n\v\f\r");
  // White space is skipped first because strtoull accepts it, so "  -5" is caught as well as "-5".
  // "-0" also counts as out of range, although its value would fit.
  return first != std::string_view::npos && text[first] == '-' ? Parse::Range : Parse::Ok;
}

Parse ParseReal(std::string_view text, double& out) {
  return ParseWhole(text, out, [](const char* s, char** e) { return std::strtod(s, e); });
}

bool IsBase64Text(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

/// Stores an enumerator in 1, 2 or 4 bytes (truncated) or 8 bytes (sign-extended).
void StoreEnum(void* storage, size_t size, int32_t value) {
  // memcpy is used because `storage` points at an enum, not at an object of these integer types. A
  // size other than 1, 2, 4 or 8 leaves the storage as it was.
  switch (size) {
    case 1: { auto v = static_cast<int8_t>(value); std::memcpy(storage, &v, 1); break; }
    case 2: { auto v = static_cast<int16_t>(value); std::memcpy(storage, &v, 2); break; }
    case 4: std::memcpy(storage, &value, 4); break;
    case 8: { int64_t v = value; std::memcpy(storage, &v, 8); break; }
    default: break;
  }
}

/// Narrow enums widen as their underlying type says: an unsigned 8-bit enumerator 200
/// stays 200 instead of turning into -56.
int32_t LoadEnum(const void* storage, size_t size, bool isSigned) {
  switch (size) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, storage, 1);
      // Both arms promote to int, so the choice survives the conditional: the byte 0xC8 gives -56
      // through int8_t and 200 as it stands.
      return isSigned ? static_cast<int8_t>(v) : v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, storage, 2);
      return isSigned ? static_cast<int16_t>(v) : v;
    }
    case 4: { int32_t v; std::memcpy(&v, storage, 4); return v; }
    case 8: { int64_t v; std::memcpy(&v, storage, 8); return static_cast<int32_t>(v); }
    default: return 0;
  }
}

}  // namespace

// A result that has already failed ends here without a new message, so the earlier error stays the
// one reported. Rules that reset their output do so before this call.
bool RequireValue(BindingResult& result, const BindingProperty& source, std::string_view name) {
  if (!result.IsOk()) return false;
  if (!source.IsEmpty()) return true;
  FailRequired(result, name);
  return false;
}

void AssignBool(BindingResult& result, bool& out, const BindingProperty& source, std::string_view name) {
  out = false;
  if (!RequireValue(result, source, name)) return;
  switch (source.GetType()) {
    case Type::Bool:
      out = source.GetBool();
      return;
    case Type::String: {
      std::string_view text = source.GetString();
      // Matching is exact and case-sensitive, so "True" is a format error. Numbers don't get this
      // far: a Signed 1 is refused as an invalid type, though the text "1" is accepted.
      if (text == "true" || text == "1") {
        out = true;
      } else if (text != "false" && text != "0") {
        result.SetError(Format(
            "Value %1 for '%2' of type bool is in an incorrect format. Options are \"true\", \"false\", \"1\", \"0\".",
            text, name));
      }
      return;
    }
    default:
      result.SetError(Format("Couldn't assign value to '%1' of type bool because the input is of an invalid type %2.",
                             name, KindName(source)));
  }
}

void AssignSigned(BindingResult& result, int64_t& out, const BindingProperty& source, std::string_view name,
                  BindingTypeKind kind, const char* typeName) {
  out = 0;
  if (!RequireValue(result, source, name)) return;
  if (!typeName) typeName = BindingTypeKindName(kind);
  SignedRange range = RangeOf(kind);
  switch (source.GetType()) {
    case Type::Signed: {
      int64_t v = source.GetInt64();
      if (v < range.min || v > range.max) return FailOutOfRange(result, v, name, typeName);
      out = v;
      return;
    }
    case Type::Unsigned: {
      uint64_t v = source.GetUint64();
      // The limit is cast up to unsigned rather than the value down to signed: 2^63 as int64_t
      // would be negative and slip under the limit.
      if (v > static_cast<uint64_t>(range.max)) return FailOutOfRange(result, v, name, typeName);
      out = static_cast<int64_t>(v);
      return;
    }
    case Type::Float: {
      double d = source.GetDouble();
      // For Int64 the limit 2^63-1 isn't representable as a double and rounds up to 2^63, so `<=`
      // alone would let 2^63 through to a cast with undefined behaviour; the strict test stops it.
      // For narrower kinds the limits are exact.
      bool inRange = !std::isnan(d) && d >= static_cast<double>(range.min) && d <= static_cast<double>(range.max) &&
                     d < 9223372036854775808.0;
      if (!inRange) return FailOutOfRange(result, d, name, typeName);
      // The cast drops the fraction towards zero, so 3.9 gives 3 and -3.9 gives -3. The range was
      // tested on the untruncated number, so 127.5 is already refused for Int8.
      out = static_cast<int64_t>(d);
      return;
    }
    case Type::String: {
      std::string_view text = source.GetString();
      int64_t v = 0;
      Parse parse = ParseSigned(text, v);
      if (parse == Parse::Format) return FailFormat(result, text, name, typeName);
      if (parse == Parse::Range || v < range.min || v > range.max) return FailOutOfRange(result, text, name, typeName);
      out = v;
      return;
    }
    case Type::Enum: {
      int32_t v = source.GetEnum().value;
      if (v < range.min || v > range.max) return FailOutOfRange(result, v, name, typeName);
      out = v;
      return;
    }
    default:
      FailInvalidType(result, name, typeName, source);
  }
}

void AssignUnsigned(BindingResult& result, uint64_t& out, const BindingProperty& source, std::string_view name,
                    BindingTypeKind kind, const char* typeName) {
  out = 0;
  if (!RequireValue(result, source, name)) return;
  if (!typeName) typeName = BindingTypeKindName(kind);
  uint64_t max = UnsignedMax(kind);
  switch (source.GetType()) {
    case Type::Signed: {
      int64_t v = source.GetInt64();
      // The sign is tested before the cast, since -1 as uint64_t is 2^64-1 and would pass for
      // Uint64.
      if (v < 0 || static_cast<uint64_t>(v) > max) return FailOutOfRange(result, v, name, typeName);
      out = static_cast<uint64_t>(v);
      return;
    }
    case Type::Unsigned: {
      uint64_t v = source.GetUint64();
      if (v > max) return FailOutOfRange(result, v, name, typeName);
      out = v;
      return;
    }
    case Type::Float: {
      double d = source.GetDouble();
      // As in AssignSigned, 2^64-1 rounds up to 2^64 as a double, so the strict test is what stops
      // 2^64. A value such as -0.5 is refused even though it would truncate to 0.
      bool inRange = !std::isnan(d) && d >= 0 && d <= static_cast<double>(max) && d < 18446744073709551616.0;
      if (!inRange) return FailOutOfRange(result, d, name, typeName);
      out = static_cast<uint64_t>(d);
      return;
    }
    case Type::String: {
      std::string_view text = source.GetString();
      uint64_t v = 0;
      Parse parse = ParseUnsigned(text, v);
      if (parse == Parse::Format) return FailFormat(result, text, name, typeName);
      if (parse == Parse::Range || v > max) return FailOutOfRange(result, text, name, typeName);
      out = v;
      return;
    }
    case Type::Enum: {
      int32_t v = source.GetEnum().value;
      if (v < 0 || static_cast<uint64_t>(v) > max) return FailOutOfRange(result, v, name, typeName);
      out = static_cast<uint64_t>(v);
      return;
    }
    default:
      FailInvalidType(result, name, typeName, source);
  }
}

void AssignReal(BindingResult& result, double& out, const BindingProperty& source, std::string_view name,
                BindingTypeKind kind, const char* typeName) {
  out = 0.0;
  if (!RequireValue(result, source, name)) return;
  if (!typeName) typeName = BindingTypeKindName(kind);
  // The Float limit is the largest finite float written as a double, which keeps the caller's
  // later cast to float in range. 1e39 is refused for Float and accepted for Double.
  double max = kind == BindingTypeKind::Float ? 3.4028234663852886e38 : std::numeric_limits<double>::max();
  // Infinity lies beyond either limit and is refused, whether it comes as a number or as the text
  // "inf".
  auto outside = [max](double d) { return d < -max || d > max; };  // NaN is not outside
  switch (source.GetType()) {
    case Type::Float: {
      double d = source.GetDouble();
      if (outside(d)) return FailOutOfRange(result, d, name, typeName);
      out = d;
      return;
    }
    // Integers and enumerators need no range test, as even 2^64 is far below the Float limit. They
    // can lose precision: 2^53+1 becomes 2^53.
    case Type::Signed: out = static_cast<double>(source.GetInt64()); return;
    case Type::Unsigned: out = static_cast<double>(source.GetUint64()); return;
    case Type::Enum: out = source.GetEnum().value; return;
    case Type::String: {
      std::string_view text = source.GetString();
      double d = 0;
      Parse parse = ParseReal(text, d);
      if (parse == Parse::Format) return FailFormat(result, text, name, typeName);
      if (parse == Parse::Range || outside(d)) return FailOutOfRange(result, text, name, typeName);
      out = d;
      return;
    }
    default:
      FailInvalidType(result, name, typeName, source);
  }
}

void AssignText(BindingResult& result, std::string& out, const BindingProperty& source, std::string_view name,
                const BindingRegistry& registry) {
  out.clear();
  if (!RequireValue(result, source, name)) return;
  switch (source.GetType()) {
    case Type::String:
      out = source.GetString();
      return;
    case Type::Enum: {
      const BindingEnumValue& value = source.GetEnum();
      // The name comes from the type carried by the source value, since a text target has no enum
      // type of its own. A number without a name there is an error; it isn't written out as
      // digits.
      const char* enumerator = value.type ? registry.EnumeratorName(*value.type, value.value) : nullptr;
      if (!enumerator) {
        result.SetError(Format("%1 is not a valid enumeration value for '%2'.", value.value, name));
        return;
      }
      out = enumerator;
      return;
    }
    default:
      result.SetError(Format("Couldn't assign value to '%1' because the input is not a string.", name));
  }
}

void AssignObject(BindingResult& result, BindingProperty& out, const BindingProperty& source) {
  // There is no presence check, so an Empty source is taken over as Empty and counts as success.
  // Clearing comes first, so `out` and `source` must be different objects.
  out.Clear();
  if (result.IsOk()) out = source;
}

void AssignBlob(BindingResult& result, std::vector<uint8_t>& out, const BindingProperty& source,
                std::string_view name) {
  out.clear();
  if (!RequireValue(result, source, name)) return;
  switch (source.GetType()) {
    case Type::Blob:
      out = source.GetBlob();
      return;
    case Type::String: {
      std::string_view text = source.GetString();
      // Only the alphabet is tested here, with '=' accepted at any position: "YQ==" passes, while
      // "YQ_-" fails on the underscore.
      if (!IsBase64Text(text)) {
        result.SetError(Format(
            "Couldn't assign string value to '%1' of type blob because the input has invalid base64 characters.",
            name));
        return;
      }
      std::string bytes = Base64Decode(text);
      out.assign(bytes.begin(), bytes.end());
      return;
    }
    default:
      result.SetError(Format("Couldn't assign value to '%1' of type blob because the input is not a blob.", name));
  }
}

void AssignEnum(BindingResult& result, void* storage, size_t nativeSize, const BindingProperty& source,
                std::string_view name, const BindingTypeDescriptor* type, const char* typeName) {
  // The registered size has priority over the caller's, and it serves both the zeroing and the
  // final store. A failure therefore leaves 0 in the storage, whether or not 0 is an enumerator.
  size_t size = type ? type->size : nativeSize;
  StoreEnum(storage, size, 0);
  if (!RequireValue(result, source, name)) return;
  const char* enumName = type ? type->name.c_str() : typeName;
  // Without a descriptor no number counts as an enumerator, so each non-Empty source for an
  // unregistered enum ends in an error; `typeName` then only words the message.
  auto isEnumerator = [type](int32_t value) { return type && BindingRegistry::IsEnumerator(*type, value); };
  auto failValue = [&](const auto& shown) {
    result.SetError(Format("%1 is not a valid %2 enumeration value for '%3'.", shown, enumName, name));
  };
  int32_t value = 0;
  switch (source.GetType()) {
    case Type::Signed:
    case Type::Unsigned:
    {
      uint64_t bits = source.GetType() == Type::Signed ? static_cast<uint64_t>(source.GetInt64()) : source.GetUint64();
      // Because the reduction comes before the lookup, an unsigned 4294967295 matches an
      // enumerator of -1. On failure the message prints the full 64-bit source, not the reduced
      // number.
      value = static_cast<int32_t>(static_cast<uint32_t>(bits));  // the low 32 bits
      if (!isEnumerator(value)) {
        if (source.GetType() == Type::Signed) return failValue(source.GetInt64());
        return failValue(source.GetUint64());
      }
      break;
    }
    case Type::String: {
      std::string_view text = source.GetString();
      if (type) {
        auto found = type->enumerators.find(std::string(text));
        if (found != type->enumerators.end()) {
          value = found->second.value;
          break;
        }
      }
      // Not a name: a number naming an enumerator; any failure is the enumeration message.
      int64_t number = 0;
      // The cast keeps the low 32 bits, as for numeric sources: "4294967298" is looked up as 2.
      if (ParseSigned(text, number) != Parse::Ok || !isEnumerator(static_cast<int32_t>(number)))
        return failValue(text);
      value = static_cast<int32_t>(number);
      break;
    }
    case Type::Enum:
      value = source.GetEnum().value;
      if (!isEnumerator(value)) return failValue(value);
      break;
    default:
      result.SetError(Format("Couldn't assign value to '%1' of enum type because the input is of an invalid type %2.",
                             name, KindName(source)));
      return;
  }
  StoreEnum(storage, size, value);
}

void AssignStruct(BindingResult& result, void* storage, const BindingProperty& source, std::string_view name,
                  const BindingTypeDescriptor* type, const BindingRegistry& registry) {
  // The storage isn't reset here, so it must already hold a constructed object. Fields without a
  // member keep the values they had, and fields written before a failure stay changed.
  if (!result.IsOk()) return;
  if (!type) {
    result.SetError(Format(
        "Couldn't assign value to '%1' because the input is an unregistered structure or not a structure at all.",
        name));
    return;
  }
  if (source.GetType() != Type::Structure) {
    result.SetError(Format("Couldn't assign value to '%1' of type %2 because the input not a structure.", name,
                           type->name));
    return;
  }
  auto* record = static_cast<unsigned char*>(storage);
  for (const BindingFieldDescriptor& field : type->fields) {
    if (!result.IsOk()) return;
    const BindingProperty& member = source.Member(field.name);
    if (member.IsEmpty()) {
      // A member that is present but Empty is treated like a missing one. After the error,
      // `continue` leads to the check at the top of the loop, which ends the call.
      if (field.flags & kFieldRequired) {
        result.SetError(Format(
            "Couldn't assign value to '%1' of type %2 because the input structure doesn't have required field '%3'.",
            name, type->name, field.name));
      }
      continue;
    }
    // The converter knows the field's C++ type; this code only supplies its address.
    // `field.type.type` is the descriptor kept with the field, which nested structs and enums
    // need.
    field.converter->ToNative(result, record + field.offset, member, field.name, field.type.type, registry);
  }
}

bool CheckVectorSource(BindingResult& result, const BindingProperty& source, std::string_view name, bool ofBool) {
  if (!result.IsOk()) return false;
  if (source.GetType() == Type::Collection) return true;
  // A bool vector reports an Empty source as a missing value; for other element types Empty falls
  // through to the message about the collection.
  if (ofBool && source.IsEmpty()) {
    FailRequired(result, name);
    return false;
  }
  result.SetError(Format("Couldn't assign value to '%1' of type vector because the input not a collection.", name));
  return false;
}

bool CheckMapSource(BindingResult& result, const BindingProperty& source, std::string_view name) {
  if (!result.IsOk()) return false;
  if (source.GetType() == Type::Structure) return true;
  result.SetError(Format("Couldn't assign value to '%1' of type map because the input not a structure.", name));
  return false;
}

void ReadEnum(BindingResult& result, const void* storage, size_t nativeSize, bool isSigned,
              const BindingTypeDescriptor* type, const StaticTypeInfo& fallbackInfo) {
  if (!result.IsOk()) return;
  size_t size = type ? type->size : nativeSize;
  // AssignText dereferences the stored type pointer later, so `fallbackInfo` has to outlive the
  // value.
  result.Value().SetEnum({LoadEnum(storage, size, isSigned), type ? type->info : &fallbackInfo});
}

void ReadStruct(BindingResult& result, const void* storage, const BindingTypeDescriptor* type,
                const BindingRegistry& registry) {
  if (!result.IsOk()) return;
  if (!type) {
    result.SetError("Couldn't convert native value because it's an unregistered structure.");
    return;
  }
  const auto* record = static_cast<const unsigned char*>(storage);
  BindingProperty& out = result.Value();
  out.MakeStructure();
  for (const BindingFieldDescriptor& field : type->fields) {
    // Each field gets its own result because a converter writes to the root value of the result it
    // is given; passing `result` would overwrite the structure being built.
    BindingResult converted;
    field.converter->FromNative(converted, record + field.offset, field.type.type, registry);
    if (!converted.IsOk()) {
      result.SetError(converted.GetError());
      return;
    }
    // The test is made on the converted value, not on the native bytes. When such a structure is
    // assigned back, AssignStruct finds no member and leaves the target's field alone, or fails if
    // the field is also required.
    if ((field.flags & kFieldOmitDefault) && converted.Value().IsDefault()) continue;
    out.MemberRef(field.name) = std::move(converted.Value());
  }
}

}  // namespace Varn::Conversion
