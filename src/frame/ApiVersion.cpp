// ApiVersion.cpp - version text and compatibility.
#include "frame/ApiVersion.h"

#include <cstring>

namespace Varn::Client {

std::string ApiVersion::Text() const {
  // Three uint32_t values of at most 10 digits, two dots and the terminator fill exactly 33 bytes.
  char numbers[33];
  FormatTo(numbers, sizeof(numbers), "%1.%2.%3", major, minor, patch);
  std::string text = numbers;
  if (!preRelease.empty()) text += "-" + preRelease;
  if (!build.empty()) text += "+" + build;
  return text;
}

// The first number that differs decides: for plug-in 18.1.5, core 18.2.0 passes and 18.1.4 fails.
// preRelease and build are not compared.
bool IsCompatibleCore(const ApiVersion& core, const ApiVersion& plugin) {
  if (core.major != plugin.major) return false;
  if (core.minor != plugin.minor) return core.minor > plugin.minor;
  return core.patch >= plugin.patch;
}

}  // namespace Varn::Client

const char* Varn::TextRenderer<Varn::Client::ApiVersion>::Render(
    const Varn::Client::ApiVersion& version, char* scratch, size_t capacity) {
  std::string text = version.Text();
  // Text that doesn't fit is cut, leaving a byte for the terminator.
  size_t length = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(scratch, text.data(), length);
  scratch[length] = '\0';
  return scratch;
}
