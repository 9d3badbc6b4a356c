// PluginDescription.h - the API of the plug-in a development core runs, described as the
// local API serves it: its exported table as JSON and its OpenAPI document.
#pragma once

#include <optional>
#include <string>

#include "core/DevCore.h"

namespace Varn::DevCore {

/// The exported table of the plug-in `core` runs as JSON (ExportedApiJson of the table);
/// "null" while no plug-in is running.
std::string ExportedApiJson(const DevCore& core);

/// The OpenAPI document of the plug-in's routes, with the core's own document endpoints;
/// nullopt while no plug-in is running.
std::optional<std::string> OpenApiJson(const DevCore& core);

}  // namespace Varn::DevCore
