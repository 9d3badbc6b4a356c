// FromMsgPackFuzz.cpp - FromMsgPack over arbitrary bytes: never more consumed than
// given, and what it accepts writes out as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encodings/Json.h"
#include "encodings/MsgPack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t consumed = 0;
  Varn::BindingResult decoded = Varn::FromMsgPack(data, size, &consumed);
  if (consumed > size) std::abort();
  if (!decoded.IsOk()) return 0;
  if (!Varn::FromJson(Varn::ToJson(decoded.Value())).IsOk()) std::abort();
  return 0;
}
