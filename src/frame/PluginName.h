// PluginName.h - plug-in types and the names derived from them.
#pragma once

#include <string>

#include "diagnostics/Format.h"

namespace Varn::Client {

/// A kind of plug-in; its text form is the name, ":" and the detail (empty for both kinds).
struct PluginType {
  const char* name;
  const char* detail;
};
inline constexpr PluginType kBackendPlugin{"backend", ""};
inline constexpr PluginType kFrontendPlugin{"frontend", ""};

struct PluginName {
  std::string fullName;   ///< "zup-be-pex-player-preferences"
  std::string shortName;  ///< "pex-player-preferences"
  PluginType type{kBackendPlugin};
};

/// "zup-be-" or "zup-fe-" before the short name; an unknown type gives "zup-xx-" and
/// logs an error.
std::string GetFullNameFromShortNameAndType(const std::string& shortName, const PluginType& type);

}  // namespace Varn::Client

template <>
struct Varn::TextRenderer<Varn::Client::PluginType> {
  static const char* Render(const Varn::Client::PluginType& type, char* scratch, size_t capacity) {
    FormatTo(scratch, capacity, "%1:%2", type.name, type.detail);
    return scratch;
  }
};
