// DocumentEncoding.h - the server form of preference documents: raw deflate, and the
// SHA-256 hash of the plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Varn::Client {

/// The most a fetched document may inflate to. A few hundred kilobytes of deflate can
/// stand for hundreds of megabytes, and the answer is held whole in the core's process.
inline constexpr size_t kMaxDocumentBytes = size_t{32} << 20;

/// Why a raw stream did not inflate.
enum class InflateError {
  None,
  NotDeflate,    ///< the bytes are not a valid raw deflate stream
  EndsEarly,     ///< the stream stops before its final block (or the input is empty)
  TrailingData,  ///< bytes follow the end of the stream
  TooLarge,      ///< the document inflates to more than the limit
};

/// The fixed English text of an inflate error.
const char* InflateErrorText(InflateError error);

/// A whole inflated document, or the reason there is none.
struct InflatedDocument {
  std::string text;  ///< empty unless `error` is None
  InflateError error = InflateError::None;
  bool IsOk() const { return error == InflateError::None; }
};

/// Raw deflate (no zlib or gzip wrapper) of `text`. On failure the failure is logged
/// and whatever was produced so far (possibly nothing) is returned.
std::string CompressSettings(std::string_view text);

/// Raw inflate of `bytes` into at most `limit` bytes. A stream that is not deflate,
/// ends early, is followed by other bytes or inflates beyond `limit` is a failure: it
/// is logged, nothing of the document is returned and its memory is released.
InflatedDocument DecompressSettings(std::string_view bytes, size_t limit = kMaxDocumentBytes);

/// SHA-256 of the bytes of `text` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace Varn::Client
