// PluginDescription.cpp - the running plug-in's table, read under the core's lock, described.
#include "description/PluginDescription.h"

#include "description/ExportedApiJson.h"
#include "description/OpenApi.h"

namespace Varn::DevCore {

using Client::PluginHandshake;

std::string ExportedApiJson(const DevCore& core) {
  std::string json = "null";
  core.ReadExported([&json](const ExportedApi& api, const PluginHandshake&) { json = ExportedApiJson(api); });
  return json;
}

std::optional<std::string> OpenApiJson(const DevCore& core) {
  std::optional<std::string> document;
  core.ReadExported([&document](const ExportedApi& api, const PluginHandshake& handshake) {
    std::string version = std::to_string(handshake.major) + "." + std::to_string(handshake.minor) + "." +
                          std::to_string(handshake.patch);
    OpenApiInfo info;
    info.title = handshake.shortName ? handshake.shortName : "plug-in";
    info.version = version;
    info.description = "The local REST API of the plug-in \"" + info.title +
                       "\" (plugin API " + version + "), described from its exported table by the development core.";
    info.coreDocuments = true;  // the local API always answers them, with or without a server
    document = OpenApiDocument(api, info);
  });
  return document;
}

}  // namespace Varn::DevCore
