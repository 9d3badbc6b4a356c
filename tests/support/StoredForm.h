// StoredForm.h - documents in the form the plug-in stores them (base64 of raw deflate),
// made here with zlib and OpenSSL so that the tests do not share the decoder's code.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace Varn::DevCore::Testing {

/// Raw deflate of `text`, whole.
inline std::string RawDeflate(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

/// Padded standard base64 of `bytes`.
inline std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

/// `text` as the plug-in sends it to the server to be stored.
inline std::string StoredForm(std::string_view text) { return Base64(RawDeflate(text)); }

}  // namespace Varn::DevCore::Testing
