// OpenApi.h - an OpenAPI 3.1 description of a plug-in, made from its exported table.
#pragma once

#include <string>

#include "abi/HostRecords.h"

namespace Varn::DevCore {

/// What the document says about itself; everything else comes from the exported table.
struct OpenApiInfo {
  std::string title;
  std::string version;
  std::string description;
  /// Describe the development core's /devcore/documents endpoints too, under the tag
  /// "devcore"; a plug-in route at one of their paths is left out (the core answers it).
  bool coreDocuments = false;
};

/// The OpenAPI 3.1 document (JSON text) of `api`: one operation per exported function
/// (method, route template, path, query and header parameters from the argument
/// locations, a request body in JSON, YAML and MessagePack for a body argument, the
/// result as the 200 answer or 204 when there is none, {"message"} for 4XX and 5XX),
/// every registered type under components/schemas, the events under "x-events" and
/// basic authentication as the security scheme; with info.coreDocuments the core's own
/// document endpoints and their schemas besides. Keeps nothing of `api`.
std::string OpenApiDocument(const ExportedApi& api, const OpenApiInfo& info);

}  // namespace Varn::DevCore
