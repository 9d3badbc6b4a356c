// Json.cpp - JsonWriter (a value tree written as JSON text) and BindingJsonReader (a
// RapidJSON handler building the value tree directly).
#include "encodings/Json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "binding/Base64.h"
#include "diagnostics/Format.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

// ---- writing --------------------------------------------------------------------

/// What a byte of a string becomes: 0 as it is, 'u' a \u00XX escape, any other letter
/// that letter after a backslash. The same escapes as RapidJSON's writers: control
/// characters, the quote and the backslash; "/" and bytes from 0x7f stay as they are.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

/// Writes a value tree as JSON, compact or indented by four spaces, in the exact form
/// of RapidJSON's Writer and PrettyWriter, whose number conversions it uses. Output goes
/// through a cursor held in a register: the library's writers load and store their
/// buffer's end for every character, which stalls each byte on the one before.
class JsonWriter {
 public:
  JsonWriter(const BindingRegistry* registry, std::string_view newline) : registry_(registry), newline_(newline) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void Write(const BindingProperty& value) {
    if (newline_.empty()) Value<false>(value, 0);
    else Value<true>(value, 0);
  }
  std::string Text() const { return std::string(data_, size_); }

 private:
  template <bool kIndented>
  void Value(const BindingProperty& value, size_t depth) {
    using Type = BindingProperty::Type;
    switch (value.GetType()) {
      case Type::Empty: return Literal("null");
      case Type::Bool: return value.GetBool() ? Literal("true") : Literal("false");
      case Type::Signed: return Commit(rapidjson::internal::i64toa(value.GetInt64(), Room(kNumberRoom)));
      case Type::Unsigned: return Commit(rapidjson::internal::u64toa(value.GetUint64(), Room(kNumberRoom)));
      case Type::Float: {
        // JSON has no form for them; null keeps the document readable.
        double real = value.GetDouble();
        if (!std::isfinite(real)) return Literal("null");
        return Commit(rapidjson::internal::dtoa(real, Room(kNumberRoom)));
      }
      case Type::String: return Quoted(value.GetString());
      case Type::Blob: {
        const std::vector<uint8_t>& bytes = value.GetBlob();
        return Quoted(Base64Encode(bytes.data(), bytes.size()));
      }
      case Type::Enum: {
        const BindingEnumValue& e = value.GetEnum();
        const char* name = registry_ && e.type ? registry_->EnumeratorName(*e.type, e.value) : nullptr;
        if (name) return Quoted(name);
        return Commit(rapidjson::internal::i64toa(e.value, Room(kNumberRoom)));
      }
      case Type::Collection: {
        Put('[');
        bool first = true;
        for (const BindingProperty& element : value) {
          if (!first) Put(',');
          first = false;
          if constexpr (kIndented) Indent(depth + 1);
          Value<kIndented>(element, depth + 1);
        }
        if (kIndented && !first) Indent(depth);
        return Put(']');
      }
      case Type::Structure: {
        Put('{');
        bool first = true;
        for (const auto& member : value.Members()) {
          if (!first) Put(',');
          first = false;
          if constexpr (kIndented) Indent(depth + 1);
          Quoted(member.key);
          if constexpr (kIndented) Literal(": ");
          else Put(':');
          Value<kIndented>(member.value, depth + 1);
        }
        if (kIndented && !first) Indent(depth);
        return Put('}');
      }
    }
  }

  void Quoted(std::string_view text) {
    if (text.size() > kQuotedPiece) return QuotedInPieces(text);
    char* out = Room(2 + text.size() * 6);  // every byte escaped at worst
    *out++ = '"';
    out = Escaped(out, text);
    *out++ = '"';
    Commit(out);
  }
  /// A long text asks for its worst case a piece at a time: all at once, a 64 MB text
  /// would take 384 MB however few of its bytes need escaping. Kept out of line, so
  /// that the short case stays in line in Value.
  [[gnu::noinline]] void QuotedInPieces(std::string_view text) {
    Put('"');
    for (size_t at = 0; at < text.size(); at += kQuotedPiece) {
      std::string_view piece = text.substr(at, kQuotedPiece);
      Commit(Escaped(Room(piece.size() * 6), piece));
    }
    Put('"');
  }
  /// Writes `text` escaped at `out`, which has room for six bytes per byte of it.
  [[gnu::always_inline]] static char* Escaped(char* out, std::string_view text) {
    for (char c : text) {
      char escape = kEscapes[static_cast<unsigned char>(c)];
      if (!escape) {
        *out++ = c;
        continue;
      }
      *out++ = '\\';
      *out++ = escape;
      if (escape == 'u') {
        static constexpr char kHex[] = "0123456789ABCDEF";
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[static_cast<unsigned char>(c) >> 4];
        *out++ = kHex[c & 0xF];
      }
    }
    return out;
  }
  /// A line end, then four spaces per open container.
  void Indent(size_t depth) {
    if (depth > (SIZE_MAX - newline_.size()) / 4) throw std::length_error("nesting too deep to write");
    char* out = Room(newline_.size() + depth * 4);
    std::memcpy(out, newline_.data(), newline_.size());
    out += newline_.size();
    std::memset(out, ' ', depth * 4);
    Commit(out + depth * 4);
  }
  template <size_t N>
  void Literal(const char (&text)[N]) {
    std::memcpy(Room(N - 1), text, N - 1);
    size_ += N - 1;
  }
  void Put(char c) {
    *Room(1) = c;
    ++size_;
  }

  /// Room for `bytes` more at the end of the output.
  char* Room(size_t bytes) {
    if (capacity_ - size_ < bytes) Grow(bytes);
    return data_ + size_;
  }
  void Commit(char* end) { size_ = static_cast<size_t>(end - data_); }
  void Grow(size_t bytes) {
    if (bytes > SIZE_MAX / 2 - size_) throw std::length_error("document too large to write");
    size_t capacity = std::max(capacity_ * 2, size_ + bytes);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(grown.get(), data_, size_);
    heap_ = std::move(grown);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  static constexpr size_t kNumberRoom = 25;  // the longest number the conversions write
  static constexpr size_t kQuotedPiece = 4096;
  const BindingRegistry* registry_;
  std::string_view newline_;
  // A small answer is written without a heap block of its own.
  char inline_[1024];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof(inline_);
};

// ---- reading --------------------------------------------------------------------

/// Builds the tree from reader events, through the tree builder: members and elements
/// are gathered until their container closes.
class BindingJsonReader {
 public:
  /// `mayHoldNul`: whether the document has an escape that decodes to NUL; when it has
  /// none, no text needs to be searched for one.
  BindingJsonReader(BindingProperty& root, bool mayHoldNul) : builder_(root), mayHoldNul_(mayHoldNul) {}

  bool Null() {
    builder_.Null();
    return true;
  }
  bool Bool(bool value) {
    builder_.Bool(value);
    return true;
  }
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Uint64(value); }
  bool Int64(int64_t value) {
    builder_.Int64(value);
    return true;
  }
  bool Uint64(uint64_t value) {
    builder_.Uint64(value);
    return true;
  }
  bool Double(double value) {
    builder_.Double(value);
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }  // not produced by default parsing
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (mayHoldNul_ && HoldsNul(text, length)) return RefuseNul();
    builder_.String(std::string_view(text, length));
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
  JsonWriter writer(registry, newline ? newline : "");
  writer.Write(value);
  return writer.Text();
}

BindingResult ToJsonRecord(const BindingProperty* converted, const char* typeName, const BindingRegistry& registry,
                           const char* newline) {
  if (!converted)
    return BindingResult::Error(Format("Failed to convert type \"%1\" to BindingProperty for serialization", typeName));
  BindingResult result;
  result.Value().SetString(ToJson(*converted, &registry, newline));
  return result;
}

namespace {

/// Whether the text holds "\u0000". The library's search for a backslash runs
/// vectorised and suits a text whose escapes lie far apart; where they lie close
/// together, its search for the whole escape, several times slower on sparse text, is
/// the faster and takes over.
bool MayEscapeNul(const char* text) {
  constexpr size_t kDense = 256;  // bytes per escape, on average, below which they are close
  size_t seen = 0;
  for (const char* at = std::strchr(text, '\\'); at; at = std::strchr(at + 1, '\\')) {
    if (std::strncmp(at + 1, "u0000", 5) == 0) return true;
    if (++seen % 64 == 0 && static_cast<size_t>(at - text) < seen * kDense)
      return std::strstr(at + 1, "\\u0000") != nullptr;
  }
  return false;
}

}  // namespace

BindingResult FromJson(const char* text) {
  BindingResult result;
  if (!text) text = "";
  // The text ends at its first NUL byte, so a decoded NUL can only come from the escape
  // "\u0000". One vectorised search of the document for its backslashes (a match inside
  // an escaped backslash only costs the per-text check) spares a byte loop over every text.
  BindingJsonReader handler(result.Value(), MayEscapeNul(text));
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
