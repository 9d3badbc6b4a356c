// Json.h - the JSON text form of values: RapidJSON's reader, and a writer of our own on
// its number conversions.
#pragma once

#include <string>
#include <string_view>

#include "binding/BindingConversion.h"
#include "binding/BindingProperty.h"
#include "binding/BindingResult.h"

namespace Varn {

/// Compact JSON when `newline` is null or empty; otherwise indented by four spaces with
/// `newline` as the line end. An Empty top-level value gives "". Enums are written by
/// name when `registry` knows one, else as numbers; blobs as base64 strings; NaN and
/// infinities as null.
std::string ToJson(const BindingProperty& value, const BindingRegistry* registry = nullptr,
                   const char* newline = nullptr);

/// A registered record as JSON: success holds the text as a String value; failure the
/// message "Failed to convert type "<name>" to BindingProperty for serialization".
BindingResult ToJsonRecord(const BindingProperty* converted, const char* typeName,
                           const BindingRegistry& registry, const char* newline);
template <typename T>
BindingResult ToJson(const T& record, const BindingRegistry& registry, const char* newline = nullptr) {
  BindingResult converted = FromNative(record, registry);
  return ToJsonRecord(converted.IsOk() ? &converted.Value() : nullptr, StaticType::Name<T>(), registry, newline);
}

/// Decodes strict JSON up to the first NUL byte. An empty or blank text gives an Empty
/// value; errors give "Error: <text> at offset <offset>.". A string or key whose escapes
/// decode to a NUL character is refused: texts leave the plug-in NUL-terminated, so it
/// would arrive cut.
BindingResult FromJson(const char* text);
inline BindingResult FromJson(const std::string& text) { return FromJson(text.c_str()); }

/// The fixed English text of a JSON decoding error (as reported by the reader).
enum class JsonError {
  None,
  DocumentEmpty,
  DocumentRootNotSingular,
  ValueInvalid,
  ObjectMissName,
  ObjectMissColon,
  ObjectMissCommaOrCurlyBracket,
  ArrayMissCommaOrSquareBracket,
  StringUnicodeEscapeInvalidHex,
  StringUnicodeSurrogateInvalid,
  StringEscapeInvalid,
  StringMissQuotationMark,
  StringInvalidEncoding,
  NumberTooBig,
  NumberMissFraction,
  NumberMissExponent,
  Termination,
  UnspecificSyntaxError,
  NestingTooDeep,
  TextHoldsNul,
};
const char* JsonErrorText(JsonError error);

}  // namespace Varn
