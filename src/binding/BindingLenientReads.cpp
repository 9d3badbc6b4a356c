// BindingLenientReads.cpp - reads that convert between kinds instead of failing.
#include "binding/BindingProperty.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "binding/Base64.h"

namespace Varn {

// Converts a value of whatever kind to a bool, an integer or text by switching on its stored type
// and reading it through the getter for that type. The three functions share no state and leave
// the value as it is. Kinds with no sensible reading give false, the caller's fallback or empty
// text.
bool AsBool(const BindingProperty& value) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty: return false;
    case Type::Bool: return value.GetBool();
    case Type::Signed: return value.GetInt64() != 0;
    case Type::Unsigned: return value.GetUint64() != 0;
    case Type::Float: return value.GetDouble() != 0.0;
    // The match is exact: "TRUE", "yes" and "2" are all false.
    case Type::String: return value.GetString() == "true" || value.GetString() == "1";
    case Type::Blob:
    case Type::Collection:
    case Type::Structure: return value.Size() != 0;
    case Type::Enum: return value.GetEnum().value != 0;
  }
  return false;
}

int64_t AsInt64(const BindingProperty& value, int64_t fallback) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty:
    case Type::Blob:
    case Type::Collection:
    case Type::Structure: return fallback;
    case Type::Bool: return value.GetBool() ? 1 : 0;
    case Type::Signed: return value.GetInt64();
    // The bits are kept, so the largest uint64_t reads as -1.
    case Type::Unsigned: return static_cast<int64_t>(value.GetUint64());
    case Type::Float: {
      // Truncated toward zero; out-of-range doubles saturate instead of being undefined.
      double d = value.GetDouble();
      // NaN fails both comparisons below and would reach the cast, which is undefined for it.
      if (std::isnan(d)) return 0;
      // The bound is 2^63, which a double holds exactly; INT64_MAX would round up to it. -2^63
      // itself fits an int64_t, so the lower test is strict.
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d < -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    // Base 0 reads "0x1F" as 31 and "010" as 8. Parsing stops at the first character that does not
    // fit: "12xy" gives 12, and "xy" gives 0, not the fallback.
    case Type::String: return std::strtoll(value.GetString().data(), nullptr, 0);  // zero-terminated
    case Type::Enum: return value.GetEnum().value;
  }
  return fallback;
}

std::string AsText(const BindingProperty& value) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty:
    case Type::Collection:
    case Type::Structure: return {};
    case Type::Bool: return value.GetBool() ? "true" : "false";
    case Type::Signed: return std::to_string(value.GetInt64());
    case Type::Unsigned: return std::to_string(value.GetUint64());
    case Type::Float: {
      // With a sign, the point, six decimals and the closing zero, that makes 318 bytes at most.
      char buffer[512];  // "%f" of the largest double has 309 digits before the point
      std::snprintf(buffer, sizeof(buffer), "%f", value.GetDouble());
      return buffer;
    }
    case Type::String: return std::string(value.GetString());
    case Type::Blob: return Base64Encode(value.GetBlob().data(), value.GetBlob().size());
    case Type::Enum: return std::to_string(value.GetEnum().value);
  }
  return {};
}

}  // namespace Varn
