// ServerLimits.cpp - the limits by name: one table of the members, read by the setting
// and by the printing, so that a new limit is named once.
#include "ServerLimits.h"

#include <charconv>
#include <cstdint>

namespace Varn::Tools::Http {
namespace {

// Exactly one of the two member pointers is set in each entry; the null one tells SetLimit and
// DescribeLimits which kind of limit it is.
struct LimitField {
  const char* name;
  size_t Limits::*count;
  std::chrono::milliseconds Limits::*duration;
};

// DescribeLimits prints in this order. Names match exactly, case included.
constexpr LimitField kLimitFields[] = {
    {"maxHeaderBytes", &Limits::maxHeaderBytes, nullptr},
    {"headerDeadline", nullptr, &Limits::headerDeadline},
    {"idleTimeout", nullptr, &Limits::idleTimeout},
    {"bodyDeadline", nullptr, &Limits::bodyDeadline},
    {"writeDeadline", nullptr, &Limits::writeDeadline},
    {"handshakeDeadline", nullptr, &Limits::handshakeDeadline},
    {"maxHandshakes", &Limits::maxHandshakes, nullptr},
    {"maxConnections", &Limits::maxConnections, nullptr},
    {"workers", &Limits::workers, nullptr},
    {"maxStreams", &Limits::maxStreams, nullptr},
};

}  // namespace

bool SetLimit(Limits& limits, std::string_view name, std::string_view value, std::string* error) {
  for (const LimitField& field : kLimitFields) {
    if (name != field.name) continue;
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars takes no sign or leading space and stops at the first character that is not a
    // digit, so the end check is what refuses "10s", and an empty value fails with an error code.
    // Zero and anything above 2^40 are refused too, all before limits is touched.
    if (ec != std::errc() || end != value.data() + value.size() || number == 0 || number > (uint64_t{1} << 40)) {
      *error = "the limit " + std::string(name) + " takes a positive whole number, not \"" + std::string(value) + "\"";
      return false;
    }
    if (field.count) {
      limits.*field.count = static_cast<size_t>(number);
    } else {
      limits.*field.duration = std::chrono::milliseconds(number);
    }
    return true;
  }
  *error = "no limit is called \"" + std::string(name) + "\"";
  return false;
}

bool SetLimitAssignment(Limits& limits, std::string_view assignment, std::string* error) {
  // The first '=' splits: "workers=8=9" gives the value "8=9", which SetLimit then refuses.
  size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) {
    *error = "a limit is set as NAME=VALUE, not \"" + std::string(assignment) + "\"";
    return false;
  }
  return SetLimit(limits, assignment.substr(0, equals), assignment.substr(equals + 1), error);
}

std::string DescribeLimits(const Limits& limits) {
  std::string text;
  for (const LimitField& field : kLimitFields) {
    text += field.name;
    text += '=';
    text += field.count ? std::to_string(limits.*field.count) : std::to_string((limits.*field.duration).count());
    // A duration prints as "idleTimeout=30000 (ms)"; SetLimit takes the number alone, without that
    // suffix.
    text += field.count ? "\n" : " (ms)\n";
  }
  return text;
}

}  // namespace Varn::Tools::Http
