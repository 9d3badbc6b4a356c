// SettingsFile.h - the development core's settings: the plug-in's export and readiness
// resource, and the resources the core seeds, from a JSON or YAML file in which
// "${name}" stands for a value known only at start.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace Varn::DevCore {

struct Settings {
  std::string exportName;     ///< the plug-in file's one export, called to load it
  std::string readinessPath;  ///< the resource the plug-in publishes when ready ("" for none)
  std::map<std::string, std::string> resources;  ///< resource path -> value as JSON
};

/// Reads `path` (YAML when it ends in ".yaml" or ".yml", else JSON), replacing every
/// "${name}" of `values`. The file holds {"plugin": {"export": name, "readiness": path},
/// "resources": {path: value, ...}}; "readiness" may be left out. nullopt with `error`
/// when the file cannot be read, does not parse or lacks the export or the resources.
std::optional<Settings> LoadSettings(const std::string& path, const std::map<std::string, std::string>& values,
                                     std::string* error);

}  // namespace Varn::DevCore
