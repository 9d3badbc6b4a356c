// DocumentDecoding.h - the stored form of a preference document read back as the plug-in
// reads a fetched one: base64 of a raw deflate stream, inflated whole within 32 MiB, and
// the SHA-256 of the plain text that the stored hash should match. The stand-in server
// measures each document with it when it stores one; the development core decodes one
// with it to show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Varn::Tools {

/// The most a stored document may inflate to: the plug-in's own limit for a fetch.
inline constexpr size_t kMaxDecodedBytes = size_t{32} << 20;

/// Why stored data did not decode. The numbers are kept in the server's database: a
/// new reason takes a new number, and none is ever renumbered.
enum class DecodeError {
  None = 0,
  NotBase64 = 1,     ///< a character outside the alphabet, misplaced padding, a dangling six bits
  NotDeflate = 2,    ///< the bytes are not a valid raw deflate stream
  EndsEarly = 3,     ///< the stream stops before its final block
  TrailingData = 4,  ///< bytes follow the end of the stream
  TooLarge = 5,      ///< the document inflates to more than the limit
};
inline constexpr int kLastDecodeError = 5;

/// The fixed English text of a decode error.
const char* DecodeErrorText(DecodeError error);

/// A stored document decoded whole, or the reason it was not.
struct DecodedDocument {
  DecodeError error = DecodeError::None;
  std::string text;    ///< the plain text when asked for and decoded; empty otherwise
  uint64_t size = 0;   ///< bytes of plain text; 0 unless decoded
  std::string sha256;  ///< 64 lowercase hexadecimal digits of the plain text; empty unless decoded
  bool IsOk() const { return error == DecodeError::None; }
};

/// Decodes `stored` as the plug-in does: blanks in the base64 are skipped, padding is
/// optional, an empty text stands for an empty document. With `keepText` false the plain
/// text is only measured and hashed, a chunk at a time, and never held whole. Whatever
/// fails, nothing of the document is returned: a part of one is never a success. Time
/// and memory stay within the size of `stored` and `limit`.
DecodedDocument DecodeStoredData(std::string_view stored, bool keepText, size_t limit = kMaxDecodedBytes);

/// What a stored document decodes to, without its text: worked out once when the server
/// stores the document, and kept beside it for listings.
struct DocumentFacts {
  DecodeError error = DecodeError::None;
  uint64_t decodedBytes = 0;  ///< bytes of plain text; 0 unless it decodes
  bool hashVerified = false;  ///< it decodes, and `hash` is the SHA-256 of its text
  bool IsOk() const { return error == DecodeError::None; }
  bool operator==(const DocumentFacts&) const = default;
};

/// Measures `stored` (DecodeStoredData without keeping the text) and checks `hash`
/// against it. Time stays within the size of `stored` and kMaxDecodedBytes; memory within
/// the size of `stored`.
DocumentFacts MeasureStoredData(std::string_view stored, std::string_view hash);

/// SHA-256 of `text` as 64 lowercase hexadecimal digits, as the plug-in hashes documents.
std::string Sha256Hex(std::string_view text);

}  // namespace Varn::Tools
