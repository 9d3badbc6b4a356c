// HostRoutes.h - the core's side of routing: which exported function a request belongs
// to, and a call of its route callback with records filled as the core fills them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abi/HostRecords.h"

namespace Varn::Host {

/// The text of a method code as the core's log and pages show it: "GET", ...; "CUSTOM"
/// for the custom method and "?" for a code outside the table.
const char* MethodLabel(uint32_t code);

/// True when `path` (without a query) fits `routeTemplate`: "{name}" takes one
/// segment, "{+name}" and "{#name}" the rest of the path.
bool MatchRouteTemplate(std::string_view routeTemplate, std::string_view path);

/// The exported function for method and path (the query is ignored); null when none.
const ExportedFunction* FindExportedFunction(const ExportedApi& api, uint32_t method, std::string_view path,
                                             std::string_view customMethod = {});

/// A request as the core hands it to a route callback.
struct RouteRequest {
  uint32_t method = HttpMethodCode(HttpMethod::Get);
  std::string path;  ///< with its query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> contentType;
  std::optional<std::string> body;
  std::string customMethod;
  uint32_t pluginHandle = 0;
};

/// What the core read from the response record before releasing it.
struct RouteAnswer {
  bool routed = false;  ///< false: no exported function fits
  bool failed = false;
  std::string error;
  uint32_t status = 0;
  bool hasBody = false;  ///< the body host value was not Empty
  std::string bodyJson;  ///< "null" when Empty
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string streamed;  ///< the streamed body, when there was one
};

/// Finds the function, calls its route callback and releases the record.
RouteAnswer CallRoute(const ExportedApi& api, const RouteRequest& request);

}  // namespace Varn::Host
