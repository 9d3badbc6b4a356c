// DocumentEncoding.h - the server form of preference documents: raw deflate, and the
// SHA-256 hash of the plain text.
#pragma once

#include <string>
#include <string_view>

namespace Varn::Client {

/// Raw deflate (no zlib or gzip wrapper) of `text`. On failure the failure is logged
/// and whatever was produced so far (possibly nothing) is returned.
std::string CompressSettings(std::string_view text);

/// Raw inflate of `bytes`. On failure (including a truncated or empty stream) the
/// failure is logged and the bytes inflated so far are returned.
std::string DecompressSettings(std::string_view bytes);

/// SHA-256 of the bytes of `text` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace Varn::Client
