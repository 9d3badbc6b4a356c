// Sha256Cng.cpp - the SHA-256 digest from Windows' CNG (bcrypt.dll).
#include "preferences/Sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

namespace Varn::Client {
namespace {

/// The algorithm provider, opened on the first digest and kept while the library stays
/// loaded: opening it is the costly step. (The ready-made pseudo-handles of newer Windows
/// versions are not in MinGW's headers.) Closed as the library unloads, or each load
/// would leave one open provider behind in the process. Null when CNG refused it.
class AlgorithmProvider {
 public:
  AlgorithmProvider() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      handle_ = nullptr;
  }
  ~AlgorithmProvider() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  AlgorithmProvider(const AlgorithmProvider&) = delete;
  AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
  BCRYPT_ALG_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE Provider() {
  static const AlgorithmProvider provider;
  return provider.Get();
}

}  // namespace

bool Sha256(std::string_view bytes, uint8_t (&digest)[kSha256Size]) noexcept {
  std::memset(digest, 0, sizeof(digest));
  BCRYPT_ALG_HANDLE provider = Provider();
  if (!provider) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return false;
  // BCryptHashData takes a 32-bit length: feed longer inputs in pieces.
  bool ok = true;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    ULONG piece = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), piece, 0));
    data += piece;
    left -= piece;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, kSha256Size, 0));
  BCryptDestroyHash(hash);
  if (!ok) std::memset(digest, 0, sizeof(digest));
  return ok;
}

}  // namespace Varn::Client
