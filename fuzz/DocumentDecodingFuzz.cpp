// DocumentDecodingFuzz.cpp - a stored document's data decoded as the development core
// reads it and the stand-in server measures it: whole or not at all, the two ways agree,
// and the size, text and hash of a success belong together.
//
// Input: the first byte picks the limit (its value times 4 KiB, 0 for the real 32 MiB);
// the rest is the stored text, base64 of raw deflate when it is meant to decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DocumentDecoding.h"

namespace {

using namespace Varn::Tools;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t limit = data[0] == 0 ? kMaxDecodedBytes : size_t{data[0]} * 4096;
  std::string_view stored(reinterpret_cast<const char*>(data) + 1, size - 1);

  DecodedDocument kept = DecodeStoredData(stored, true, limit);
  DecodedDocument measured = DecodeStoredData(stored, false, limit);
  Check(kept.error == measured.error);
  if (!kept.IsOk()) {
    // Nothing of a failed document is handed out.
    Check(kept.text.empty() && kept.size == 0 && kept.sha256.empty());
    Check(measured.text.empty() && measured.size == 0 && measured.sha256.empty());
    Check(DecodeErrorText(kept.error)[0] != '\0');
    return 0;
  }
  Check(kept.size <= limit && kept.size == kept.text.size());
  Check(measured.text.empty() && measured.size == kept.size);
  Check(kept.sha256.size() == 64 && kept.sha256 == measured.sha256 && kept.sha256 == Sha256Hex(kept.text));
  // The server's facts say the same, and check the hash against the text's own.
  if (limit == kMaxDecodedBytes) {
    DocumentFacts facts = MeasureStoredData(stored, kept.sha256);
    Check(facts.IsOk() && facts.decodedBytes == kept.size && facts.hashVerified);
    Check(!MeasureStoredData(stored, "not the hash").hashVerified);
  }
  return 0;
}
