// RandomSecret.cpp - the tools' secrets, drawn from OpenSSL's generator.
#include "TextCodecs.h"

#include <openssl/rand.h>

namespace Varn::Tools {

std::optional<std::string> RandomSecret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return HexText(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace Varn::Tools
