// DocumentEncoding.h - the server form of preference documents: raw deflate, and the
// SHA-256 hash of the plain text.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Varn::Client {

/// The most a fetched document may inflate to. A few hundred kilobytes of deflate can
/// stand for hundreds of megabytes, and the answer is held whole in the core's process.
inline constexpr size_t kMaxDocumentBytes = size_t{32} << 20;

/// Bytes taken from a limit by many threads at once, without a lock.
class ByteBudget {
 public:
  explicit constexpr ByteBudget(size_t limit) : limit_(limit) {}
  /// Takes `bytes` when they fit under the limit beside what is taken already.
  bool TryTake(size_t bytes) {
    size_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - taken) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t bytes) { taken_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t Taken() const { return taken_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> taken_{0};
};

/// The largest piece InflateInPieces writes.
inline constexpr size_t kInflatePieceBytes = size_t{1} << 20;

/// The inflated bytes that fetches may hold at once, beyond the first
/// kInflatePieceBytes of each: room for three documents at the limit while they
/// inflate. Each holds about twice its size at its peak (the document, then the
/// answer's copy for the core), and every concurrent request could otherwise add that
/// to the 32-bit client's process.
inline constexpr size_t kMaxInflatingBytes = 3 * kMaxDocumentBytes;

/// Why a raw stream did not inflate.
enum class InflateError {
  None,
  NotDeflate,    ///< the bytes are not a valid raw deflate stream
  EndsEarly,     ///< the stream stops before its final block (or the input is empty)
  TrailingData,  ///< bytes follow the end of the stream
  TooLarge,      ///< the document inflates to more than the limit
  NoRoom,        ///< the room for the next piece was refused
};

/// The fixed English text of an inflate error.
const char* InflateErrorText(InflateError error);

/// A whole inflated document, or the reason there is none.
struct InflatedDocument {
  std::string text;  ///< empty unless `error` is None
  InflateError error = InflateError::None;
  bool IsOk() const { return error == InflateError::None; }
};

/// A whole document inflated in pieces, or the reason there is none.
struct InflatedPieces {
  std::vector<std::string> pieces;  ///< empty unless `error` is None
  size_t size = 0;                  ///< the bytes of every piece together
  InflateError error = InflateError::None;
  bool IsOk() const { return error == InflateError::None; }
};

/// Raw inflate of `bytes` into at most `limit` bytes, in pieces of at most
/// kInflatePieceBytes: the document never sits in one growing block (whose growth holds
/// the old block beside the new one), so it can be copied to where it goes with no
/// more than itself beside it. `room`, when given, is asked before each piece for the
/// bytes that piece may hold; false stops with NoRoom. The errors are
/// those of DecompressSettings; nothing is logged, and a failure releases every piece.
InflatedPieces InflateInPieces(std::string_view bytes, size_t limit = kMaxDocumentBytes,
                               const std::function<bool(size_t)>& room = {});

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
