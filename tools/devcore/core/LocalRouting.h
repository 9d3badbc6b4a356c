// LocalRouting.h - a request of the local REST API routed to a plug-in's exported
// function, and the function's record turned into the HTTP answer the core sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "abi/HostRecords.h"

namespace Varn::DevCore {

/// The answer to an HTTP request routed to the plug-in.
struct LocalAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// One request of the local API as the HTTP server received it.
struct LocalRequest {
  std::string method;  ///< "GET", ...; any other text travels as the custom method
  std::string target;  ///< path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;  ///< "" for none
};

/// False for the statuses whose answers never carry a body: 1xx, 204 and 304.
inline bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

/// Calls the first exported function that fits method and route template, with
/// `pluginHandle` in the request, and releases its record. nullopt when none fits. HEAD
/// that no function takes goes to the GET function as GET; the answer keeps its body,
/// which the HTTP server leaves out while it announces its length.
/// The status the function left at 0 is the core's choice: 400 for a failure (binding
/// and conversion failures are the caller's), 204 for no body, else 200. A failure's
/// body is {"message": its error text}; a body without a content type is JSON; a 204 or
/// 304 answer has no body, whatever the function left.
std::optional<LocalAnswer> RouteLocal(const ExportedApi& api, const LocalRequest& request, uint32_t pluginHandle);

}  // namespace Varn::DevCore
