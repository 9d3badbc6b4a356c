// FromYamlFuzz.cpp - FromYaml over arbitrary text; what it accepts writes out as JSON
// that reads back, and its tree stays within the bound that aliases are held to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encodings/Json.h"
#include "encodings/Yaml.h"

namespace {

/// Nodes plus the bytes of every text and member key, as the alias budget counts them.
size_t Cost(const Varn::BindingProperty& value) {
  using Type = Varn::BindingProperty::Type;
  size_t cost = 1;
  switch (value.GetType()) {
    case Type::String: return cost + value.GetString().size();
    case Type::Blob: return cost + value.GetBlob().size();
    case Type::Collection:
      for (const Varn::BindingProperty& element : value) cost += Cost(element);
      return cost;
    case Type::Structure:
      for (const auto& member : value.Members()) cost += member.key.size() + Cost(member.value);
      return cost;
    default: return cost;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Varn::BindingResult decoded = Varn::FromYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.IsOk()) return 0;
  // What the text spells out takes a byte of it per node or byte (twice that, with
  // room to spare), and aliases add at most their budget.
  size_t budget = std::max(Varn::kMinAliasNodes, size * Varn::kAliasNodesPerByte);
  if (Cost(decoded.Value()) > 2 * size + budget + 16) std::abort();
  if (!Varn::FromJson(Varn::ToJson(decoded.Value())).IsOk()) std::abort();
  return 0;
}
