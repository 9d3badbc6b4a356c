// SettingsFile.h - the development core's settings: the resources it seeds, from a JSON
// or YAML file in which "${name}" stands for a value known only at start.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace Varn::DevCore {

struct Settings {
  std::map<std::string, std::string> resources;  ///< resource path -> value as JSON
};

/// Reads `path` (YAML when it ends in ".yaml" or ".yml", else JSON), replacing every
/// "${name}" of `values`. The file holds {"resources": {path: value, ...}}.
std::optional<Settings> LoadSettings(const std::string& path, const std::map<std::string, std::string>& values,
                                     std::string* error);

}  // namespace Varn::DevCore
