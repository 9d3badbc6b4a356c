// Sha256.h - the one SHA-256 digest of the library, from the platform's cryptography:
// OpenSSL on Linux, CNG (bcrypt) on Windows.
#pragma once

#include <cstdint>
#include <string_view>

namespace Varn::Client {

constexpr size_t kSha256Size = 32;

/// Writes the SHA-256 digest of `bytes` to `digest`. False, with `digest` zeroed, when
/// the platform's provider refuses (in practice never).
[[nodiscard]] bool Sha256(std::string_view bytes, uint8_t (&digest)[kSha256Size]) noexcept;

}  // namespace Varn::Client
