// DocumentDecoding.cpp - base64, raw inflate in chunks and SHA-256 of stored documents.
#include "DocumentDecoding.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace Varn::Tools {
namespace {

constexpr int kRawWindowBits = -15;
constexpr size_t kChunk = 64 * 1024;
// zlib counts its input in uInt: a larger input goes in pieces.
constexpr size_t kMaxFeed = size_t{1} << 30;

int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The plug-in's rules: blanks are skipped, at most two "=" and only at the end, where
// they must complete the last group; without them a group of two or three is fine.
bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  size_t sextets = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (++padding > 2) return false;
      continue;
    }
    int value = Sextet(static_cast<unsigned char>(c));
    if (padding != 0 || value < 0) return false;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++sextets % 4 == 0) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>((group >> 8) & 0xff));
      out->push_back(static_cast<char>(group & 0xff));
      group = 0;
    }
  }
  size_t rest = sextets % 4;
  if (rest == 1) return false;  // six bits cannot make a byte
  if (padding != 0 && rest + padding != 4) return false;
  if (rest == 2) out->push_back(static_cast<char>(group >> 4));
  if (rest == 3) {
    out->push_back(static_cast<char>(group >> 10));
    out->push_back(static_cast<char>((group >> 2) & 0xff));
  }
  return true;
}

std::string Hex(const unsigned char* digest, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * size, '\0');
  for (unsigned i = 0; i < size; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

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
    return Hex(digest, size);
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
    if (!DecodeBase64(stored, &bytes)) {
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
