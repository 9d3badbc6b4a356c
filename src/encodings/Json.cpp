// Json.cpp - WriteJson (a value fed to RapidJSON's writers) and
// BindingJsonReader (a RapidJSON handler building the value tree directly).
#include "encodings/Json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "binding/Base64.h"
#include "diagnostics/Format.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

// ---- writing --------------------------------------------------------------------

/// Writes a value through one of RapidJSON's writers, recursing directly rather than
/// through the virtual visitor: writing is a hot path of every answer.
template <typename Writer>
void WriteJson(Writer& writer, const BindingProperty& value, const BindingRegistry* registry) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty: writer.Null(); return;
    case Type::Bool: writer.Bool(value.GetBool()); return;
    case Type::Signed: writer.Int64(value.GetInt64()); return;
    case Type::Unsigned: writer.Uint64(value.GetUint64()); return;
    case Type::Float: {
      // JSON has no form for them; null keeps the document readable.
      double real = value.GetDouble();
      if (std::isfinite(real)) writer.Double(real);
      else writer.Null();
      return;
    }
    case Type::String: {
      std::string_view text = value.GetString();
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return;
    }
    case Type::Blob: {
      const std::vector<uint8_t>& bytes = value.GetBlob();
      std::string text = Base64Encode(bytes.data(), bytes.size());
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return;
    }
    case Type::Enum: {
      const BindingEnumValue& e = value.GetEnum();
      const char* name = registry && e.type ? registry->EnumeratorName(*e.type, e.value) : nullptr;
      if (name) writer.String(name);
      else writer.Int64(e.value);
      return;
    }
    case Type::Collection:
      writer.StartArray();
      for (const BindingProperty& element : value) WriteJson(writer, element, registry);
      writer.EndArray();
      return;
    case Type::Structure:
      writer.StartObject();
      for (const auto& member : value.Members()) {
        writer.Key(member.key.data(), static_cast<rapidjson::SizeType>(member.key.size()));
        WriteJson(writer, member.value, registry);
      }
      writer.EndObject();
      return;
  }
}

void ReplaceLineEnds(std::string& text, const char* newline) {
  std::string replaced;
  replaced.reserve(text.size() + text.size() / 8);
  size_t start = 0;
  for (size_t found = text.find('\n'); found != std::string::npos; found = text.find('\n', start)) {
    replaced.append(text, start, found - start);
    replaced.append(newline);
    start = found + 1;
  }
  replaced.append(text, start, std::string::npos);
  text.swap(replaced);
}

// ---- reading --------------------------------------------------------------------

/// Builds the tree from reader events, through the tree builder: members and elements
/// are gathered until their container closes.
class BindingJsonReader {
 public:
  /// `mayHoldNul`: whether the document has an escape that decodes to NUL; when it has
  /// none, no text needs to be searched for one.
  BindingJsonReader(BindingProperty& root, bool mayHoldNul) : builder_(root), mayHoldNul_(mayHoldNul) {}

  bool Null() {
    builder_.Value();
    return true;
  }
  bool Bool(bool value) {
    builder_.Value().SetBool(value);
    return true;
  }
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Uint64(value); }
  bool Int64(int64_t value) {
    builder_.Value().SetInt64(value);
    return true;
  }
  bool Uint64(uint64_t value) {
    builder_.Value().SetUint64(value);
    return true;
  }
  bool Double(double value) {
    builder_.Value().SetDouble(value);
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }  // not produced by default parsing
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (mayHoldNul_ && HoldsNul(text, length)) return RefuseNul();
    builder_.Value().SetString(std::string_view(text, length));
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (mayHoldNul_ && HoldsNul(text, length)) return RefuseNul();
    builder_.Key(std::string_view(text, length));
    return true;
  }
  bool StartObject() {
    if (!NestingAllowed(builder_.Depth() + 1)) return Refuse();
    builder_.StartStructure();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    builder_.End();
    return true;
  }
  bool StartArray() {
    if (!NestingAllowed(builder_.Depth() + 1)) return Refuse();
    builder_.StartCollection();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    builder_.End();
    return true;
  }

  bool TooDeep() const { return tooDeep_; }
  bool HoldsNulText() const { return holdsNul_; }

 private:
  static bool HoldsNul(const char* text, rapidjson::SizeType length) {
    // Texts are short: a plain loop beats a library call here.
    for (rapidjson::SizeType n = 0; n < length; ++n)
      if (text[n] == '\0') return true;
    return false;
  }
  bool RefuseNul() {
    holdsNul_ = true;
    return false;
  }
  bool Refuse() {
    tooDeep_ = true;
    return false;
  }

  BindingTreeBuilder builder_;
  bool mayHoldNul_;
  bool tooDeep_ = false;
  bool holdsNul_ = false;
};

JsonError FromRapidJson(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorNone: return JsonError::None;
    case rapidjson::kParseErrorDocumentEmpty: return JsonError::DocumentEmpty;
    case rapidjson::kParseErrorDocumentRootNotSingular: return JsonError::DocumentRootNotSingular;
    case rapidjson::kParseErrorValueInvalid: return JsonError::ValueInvalid;
    case rapidjson::kParseErrorObjectMissName: return JsonError::ObjectMissName;
    case rapidjson::kParseErrorObjectMissColon: return JsonError::ObjectMissColon;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return JsonError::ObjectMissCommaOrCurlyBracket;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return JsonError::ArrayMissCommaOrSquareBracket;
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return JsonError::StringUnicodeEscapeInvalidHex;
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return JsonError::StringUnicodeSurrogateInvalid;
    case rapidjson::kParseErrorStringEscapeInvalid: return JsonError::StringEscapeInvalid;
    case rapidjson::kParseErrorStringMissQuotationMark: return JsonError::StringMissQuotationMark;
    case rapidjson::kParseErrorStringInvalidEncoding: return JsonError::StringInvalidEncoding;
    case rapidjson::kParseErrorNumberTooBig: return JsonError::NumberTooBig;
    case rapidjson::kParseErrorNumberMissFraction: return JsonError::NumberMissFraction;
    case rapidjson::kParseErrorNumberMissExponent: return JsonError::NumberMissExponent;
    case rapidjson::kParseErrorTermination: return JsonError::Termination;
    case rapidjson::kParseErrorUnspecificSyntaxError: return JsonError::UnspecificSyntaxError;
  }
  return JsonError::UnspecificSyntaxError;
}

}  // namespace

const char* JsonErrorText(JsonError error) {
  switch (error) {
    case JsonError::None: return "No error.";
    case JsonError::DocumentEmpty: return "The document is empty.";
    case JsonError::DocumentRootNotSingular: return "The document root must not follow by other values.";
    case JsonError::ValueInvalid: return "Invalid value.";
    case JsonError::ObjectMissName: return "Missing a name for object member.";
    case JsonError::ObjectMissColon: return "Missing a colon after a name of object member.";
    case JsonError::ObjectMissCommaOrCurlyBracket: return "Missing a comma or '}' after an object member.";
    case JsonError::ArrayMissCommaOrSquareBracket: return "Missing a comma or ']' after an array element.";
    case JsonError::StringUnicodeEscapeInvalidHex: return "Incorrect hex digit after \\u escape in string.";
    case JsonError::StringUnicodeSurrogateInvalid: return "The surrogate pair in string is invalid.";
    case JsonError::StringEscapeInvalid: return "Invalid escape character in string.";
    case JsonError::StringMissQuotationMark: return "Missing a closing quotation mark in string.";
    case JsonError::StringInvalidEncoding: return "Invalid encoding in string.";
    case JsonError::NumberTooBig: return "Number too big to be stored in double.";
    case JsonError::NumberMissFraction: return "Miss fraction part in number.";
    case JsonError::NumberMissExponent: return "Miss exponent in number.";
    case JsonError::Termination: return "Terminate parsing due to Handler error.";
    case JsonError::UnspecificSyntaxError: return "Unspecific syntax error.";
    case JsonError::NestingTooDeep: return kNestingTooDeepMessage;
    case JsonError::TextHoldsNul: return "A text holds a NUL character.";
  }
  return "Unknown error.";
}

std::string ToJson(const BindingProperty& value, const BindingRegistry* registry, const char* newline) {
  if (value.IsEmpty()) return {};
  rapidjson::StringBuffer buffer;
  if (!newline || !*newline) {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WriteJson(writer, value, registry);
    return std::string(buffer.GetString(), buffer.GetSize());
  }
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  WriteJson(writer, value, registry);
  std::string text(buffer.GetString(), buffer.GetSize());
  if (std::strcmp(newline, "\n") != 0) ReplaceLineEnds(text, newline);
  return text;
}

BindingResult ToJsonRecord(const BindingProperty* converted, const char* typeName, const BindingRegistry& registry,
                           const char* newline) {
  if (!converted)
    return BindingResult::Error(Format("Failed to convert type \"%1\" to BindingProperty for serialization", typeName));
  BindingResult result;
  result.Value().SetString(ToJson(*converted, &registry, newline));
  return result;
}

BindingResult FromJson(const char* text) {
  BindingResult result;
  if (!text) text = "";
  // The text ends at its first NUL byte, so a decoded NUL can only come from the escape
  // "\u0000". One vectorised search of the document (a match inside an escaped
  // backslash only costs the per-text check) spares a byte loop over every text.
  BindingJsonReader handler(result.Value(), std::strstr(text, "\\u0000") != nullptr);
  // The reader would create its stack's allocator on the heap when given none.
  rapidjson::CrtAllocator stackAllocator;
  rapidjson::Reader reader(&stackAllocator);
  rapidjson::StringStream stream(text);
  rapidjson::ParseResult parsed = reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
  if (!parsed.IsError()) return result;
  if (parsed.Code() == rapidjson::kParseErrorDocumentEmpty) {
    result.ResetToSuccess();
    return result;
  }
  JsonError error = handler.TooDeep()        ? JsonError::NestingTooDeep
                    : handler.HoldsNulText() ? JsonError::TextHoldsNul
                                             : FromRapidJson(parsed.Code());
  result.SetError(Format("Error: %1 at offset %2.", JsonErrorText(error), static_cast<uint64_t>(parsed.Offset())));
  return result;
}

}  // namespace Varn
