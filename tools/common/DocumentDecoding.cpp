// DocumentDecoding.cpp - stored documents out of base64, raw inflate in chunks, SHA-256.
#include "DocumentDecoding.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "TextCodecs.h"

namespace Varn::Tools {
namespace {

constexpr int kRawWindowBits = -15;
constexpr size_t kChunk = 64 * 1024;
// zlib counts its input in uInt: a larger input goes in pieces.
constexpr size_t kMaxFeed = size_t{1} << 30;

/// SHA-256 fed a piece at a time.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Add(const void* data, size_t size) { ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1; }
  /// The hexadecimal digest; empty when OpenSSL refused a step, which then matches no hash.
  std::string Finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return {};
    return HexText(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  bool ok_ = false;
};

/// Inflates `bytes` a chunk at a time into the digest (and `text` when given), counting
/// the plain bytes in *size.
DecodeError Inflate(std::string_view bytes, size_t limit, Digest& digest, std::string* text, uint64_t* size) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawWindowBits) != Z_OK) return DecodeError::NotDeflate;
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk]);
  size_t fed = 0;
  DecodeError error = DecodeError::None;
  for (;;) {
    if (stream.avail_in == 0 && fed < bytes.size()) {
      size_t piece = std::min(bytes.size() - fed, kMaxFeed);
      // zlib's input pointer is not const-qualified; it never writes through it.
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    stream.next_out = chunk.get();
    stream.avail_out = static_cast<uInt>(kChunk);
    int code = inflate(&stream, Z_NO_FLUSH);
    size_t produced = kChunk - stream.avail_out;
    *size += produced;
    // One byte past the limit is enough to know: the rest is never inflated.
    if (*size > limit) {
      error = DecodeError::TooLarge;
      break;
    }
    digest.Add(chunk.get(), produced);
    if (text) text->append(reinterpret_cast<const char*>(chunk.get()), produced);
    if (code == Z_STREAM_END) {
      if (stream.avail_in != 0 || fed < bytes.size()) error = DecodeError::TrailingData;
      break;
    }
    if (code == Z_BUF_ERROR) {  // no progress possible: the input ran out before the end
      error = DecodeError::EndsEarly;
      break;
    }
    if (code != Z_OK) {
      error = DecodeError::NotDeflate;
      break;
    }
  }
  inflateEnd(&stream);
  return error;
}

}  // namespace

const char* DecodeErrorText(DecodeError error) {
  switch (error) {
    case DecodeError::None: return "No error";
    case DecodeError::NotBase64: return "the stored data is not valid base64";
    case DecodeError::NotDeflate: return "the stored data is not a raw deflate stream";
    case DecodeError::EndsEarly: return "the stored deflate stream ends early";
    case DecodeError::TrailingData: return "bytes follow the end of the stored deflate stream";
    case DecodeError::TooLarge: return "the stored data inflates to more than 32 MiB";
  }
  return "unknown error";
}

DecodedDocument DecodeStoredData(std::string_view stored, bool keepText, size_t limit) {
  DecodedDocument document;
  Digest digest;
  // The plug-in hands an empty text out as it stands: an empty document.
  if (!stored.empty()) {
    std::string bytes;
    // The plug-in's rules: blanks skipped, the padding optional.
    if (!Base64Decode(stored, Base64Rules::Lenient, &bytes)) {
      document.error = DecodeError::NotBase64;
      return document;
    }
    document.error = Inflate(bytes, limit, digest, keepText ? &document.text : nullptr, &document.size);
    if (!document.IsOk()) {
      std::string().swap(document.text);  // a failed document's memory goes back at once
      document.size = 0;
      return document;
    }
  }
  document.sha256 = digest.Finish();
  return document;
}

DocumentFacts MeasureStoredData(std::string_view stored, std::string_view hash) {
  DecodedDocument decoded = DecodeStoredData(stored, false);
  return {decoded.error, decoded.size, decoded.IsOk() && decoded.sha256 == hash};
}

std::string Sha256Hex(std::string_view text) {
  Digest digest;
  digest.Add(text.data(), text.size());
  return digest.Finish();
}

}  // namespace Varn::Tools
