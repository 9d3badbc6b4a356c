// ApiVersion.h - semantic versions of the plug-in API and their compatibility rule.
#pragma once

#include <cstdint>
#include <string>

#include "abi/PluginApiVersion.h"
#include "diagnostics/Format.h"

namespace Varn::Client {

struct ApiVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string preRelease;
  std::string build;

  /// "18.0.0", then "-" and the pre-release and "+" and the build when present.
  std::string Text() const;
};

/// The plug-in API this build speaks (abi/PluginApiVersion.h).
inline const ApiVersion kPluginApiVersion{kPluginApiMajor, kPluginApiMinor, kPluginApiPatch, {}, {}};

/// A core is compatible when its major equals ours and its (minor, patch) is not lower.
bool IsCompatibleCore(const ApiVersion& core, const ApiVersion& plugin);

}  // namespace Varn::Client

template <>
struct Varn::TextRenderer<Varn::Client::ApiVersion> {
  static const char* Render(const Varn::Client::ApiVersion& version, char* scratch, size_t capacity);
};
