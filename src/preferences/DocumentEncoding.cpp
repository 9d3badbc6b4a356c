// DocumentEncoding.cpp - zlib raw streams and the SHA-256 text of a document.
#include "preferences/DocumentEncoding.h"

#include <zlib.h>

#include <algorithm>

#include "diagnostics/Log.h"
#include "preferences/Sha256.h"

namespace Varn::Client {
namespace {

constexpr int kRawWindowBits = -15;

Bytef* InputOf(std::string_view bytes) {
  // zlib's input pointer is not const-qualified; it never writes through it.
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

/// Runs deflate (Z_FINISH) over the whole input, appending each chunk to `out`. True
/// when the stream ended properly.
template <typename Step>
bool RunStream(z_stream& stream, std::string& out, size_t chunkSize, Step step) {
  std::string chunk(chunkSize, '\0');
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    int code = step();
    if (code < 0 || code == Z_NEED_DICT) return false;  // that call's output is discarded
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (code == Z_STREAM_END) return true;
  }
}

}  // namespace

std::string CompressSettings(std::string_view text) {
  std::string out;
  z_stream stream{};
  stream.next_in = InputOf(text);
  stream.avail_in = static_cast<uInt>(text.size());
  bool ok = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  if (ok) {
    ok = RunStream(stream, out, compressBound(static_cast<uLong>(text.size())),
                   [&] { return deflate(&stream, Z_FINISH); });
    deflateEnd(&stream);
  }
  if (!ok)
    Log(kLogError, kGroupDbg, "%s", "pex-player-preferences: Failed to compress settings local settings file");
  return out;
}

const char* InflateErrorText(InflateError error) {
  switch (error) {
    case InflateError::None: return "No error";
    case InflateError::NotDeflate: return "it is not a raw deflate stream";
    case InflateError::EndsEarly: return "the stream ends early";
    case InflateError::TrailingData: return "bytes follow the end of the stream";
    case InflateError::TooLarge: return "it inflates to more than the largest document allowed";
    case InflateError::NoRoom: return "the room it needs was refused";
  }
  return "unknown error";
}

InflatedPieces InflateInPieces(std::string_view bytes, size_t limit, const std::function<bool(size_t)>& room) {
  InflatedPieces document;
  z_stream stream{};
  stream.next_in = InputOf(bytes);
  stream.avail_in = static_cast<uInt>(bytes.size());
  if (inflateInit2(&stream, kRawWindowBits) != Z_OK) {
    document.error = InflateError::NotDeflate;
    return document;
  }
  // Pieces grow from a guess at the document's size up to their largest. The room of
  // all of them stops one byte past the limit: that byte tells a document of exactly
  // `limit` bytes from a larger one.
  size_t pieceSize = std::min(kInflatePieceBytes, std::max<size_t>(bytes.size() * 4, 4096));
  for (;;) {
    size_t capacity = std::min(pieceSize, limit + 1 - document.size);
    if (room && !room(capacity)) {
      document.error = InflateError::NoRoom;
      break;
    }
    std::string& piece = document.pieces.emplace_back(capacity, '\0');
    int code = Z_OK;
    size_t produced = 0;
    while (code == Z_OK && produced < capacity) {
      stream.next_out = reinterpret_cast<Bytef*>(piece.data() + produced);
      stream.avail_out = static_cast<uInt>(capacity - produced);
      code = inflate(&stream, Z_NO_FLUSH);
      produced = capacity - stream.avail_out;
    }
    piece.resize(produced);
    document.size += produced;
    if (document.size > limit) {
      document.error = InflateError::TooLarge;
      break;
    }
    if (code == Z_STREAM_END) {
      if (stream.avail_in != 0) document.error = InflateError::TrailingData;
      if (piece.empty()) document.pieces.pop_back();
      break;
    }
    if (code == Z_BUF_ERROR) {  // no progress possible: the input ran out before the end
      document.error = InflateError::EndsEarly;
      break;
    }
    if (code != Z_OK) {
      document.error = InflateError::NotDeflate;
      break;
    }
    pieceSize = std::min(kInflatePieceBytes, pieceSize * 2);
  }
  inflateEnd(&stream);
  if (!document.IsOk()) {
    std::vector<std::string>().swap(document.pieces);  // a failed document's memory goes back at once
    document.size = 0;
  }
  return document;
}

InflatedDocument DecompressSettings(std::string_view bytes, size_t limit) {
  InflatedDocument document;
  InflatedPieces pieces = InflateInPieces(bytes, limit);
  document.error = pieces.error;
  if (!document.IsOk()) {
    Log(kLogError, kGroupDbg, "%s", "pex-player-preferences: Failed to decompress settings from server");
    return document;
  }
  document.text.reserve(pieces.size);
  for (std::string& piece : pieces.pieces) {
    document.text += piece;
    std::string().swap(piece);
  }
  return document;
}

std::string Sha256Hex(std::string_view text) {
  uint8_t digest[kSha256Size];
  // A refused digest leaves zeros: the server then finds a mismatching hash, never text
  // hashed wrongly.
  (void)Sha256(text, digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * kSha256Size, '\0');
  for (size_t i = 0; i < kSha256Size; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace Varn::Client
