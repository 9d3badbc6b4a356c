// DocumentEncoding.cpp - zlib raw streams and the SHA-256 text of a document.
#include "preferences/DocumentEncoding.h"

#include <zlib.h>

#include "diagnostics/Log.h"
#include "preferences/Sha256.h"

namespace Varn::Client {
namespace {

constexpr int kRawWindowBits = -15;
constexpr size_t kInflateChunk = 1 << 20;

Bytef* InputOf(std::string_view bytes) {
  // zlib's input pointer is not const-qualified; it never writes through it.
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

/// Runs deflate (Z_FINISH) or inflate (Z_NO_FLUSH) over the whole input, appending each
/// chunk to `out`. True when the stream ended properly.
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

std::string DecompressSettings(std::string_view bytes) {
  std::string out;
  z_stream stream{};
  stream.next_in = InputOf(bytes);
  stream.avail_in = static_cast<uInt>(bytes.size());
  bool ok = inflateInit2(&stream, kRawWindowBits) == Z_OK;
  if (ok) {
    ok = RunStream(stream, out, kInflateChunk, [&] { return inflate(&stream, Z_NO_FLUSH); });
    inflateEnd(&stream);
  }
  if (!ok) Log(kLogError, kGroupDbg, "%s", "pex-player-preferences: Failed to decompress settings from server");
  return out;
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
