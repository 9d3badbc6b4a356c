// Base64.h - the standard base64 alphabet with "=" padding, and its stopping decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Varn {

/// RFC 4648 text of `length` bytes: no line breaks, "=" padding.
std::string Base64Encode(const void* bytes, size_t length);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

/// Decodes until the first "=" or the first character outside the alphabet; the rest of
/// the text is ignored, so decoding never fails. A final group of k characters (1 to 3)
/// gives k - 1 bytes.
std::string Base64Decode(std::string_view text);

/// Decodes a whole base64 text or nothing: spaces, tabs, CRs and LFs anywhere are
/// skipped (line-broken text decodes as one line); at most two "=" may end it. Any other
/// character, a character after the padding, wrong padding or a lone final character
/// gives false and leaves `out` empty.
[[nodiscard]] bool Base64DecodeWhole(std::string_view text, std::string& out);

}  // namespace Varn
