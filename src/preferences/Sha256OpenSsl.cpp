// Sha256OpenSsl.cpp - the SHA-256 digest from OpenSSL's libcrypto.
#include "preferences/Sha256.h"

#include <openssl/sha.h>

static_assert(Varn::Client::kSha256Size == SHA256_DIGEST_LENGTH);

namespace Varn::Client {

bool Sha256(std::string_view bytes, uint8_t (&digest)[kSha256Size]) noexcept {
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return true;
}

}  // namespace Varn::Client
