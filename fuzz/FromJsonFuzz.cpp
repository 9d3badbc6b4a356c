// FromJsonFuzz.cpp - FromJson over arbitrary bytes; what it accepts must write back to
// JSON that it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "encodings/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Varn::BindingResult parsed = Varn::FromJson(text);
  if (!parsed.IsOk()) return 0;
  std::string compact = Varn::ToJson(parsed.Value());
  std::string indented = Varn::ToJson(parsed.Value(), nullptr, "\r\n");
  if (!Varn::FromJson(compact).IsOk() || !Varn::FromJson(indented).IsOk()) std::abort();
  return 0;
}
