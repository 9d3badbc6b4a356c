// FromYamlFuzz.cpp - FromYaml over arbitrary text; what it accepts writes out as JSON
// that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encodings/Json.h"
#include "encodings/Yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Varn::BindingResult decoded = Varn::FromYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.IsOk()) return 0;
  if (!Varn::FromJson(Varn::ToJson(decoded.Value())).IsOk()) std::abort();
  return 0;
}
