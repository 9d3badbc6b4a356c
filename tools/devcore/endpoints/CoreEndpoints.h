// CoreEndpoints.h - the development core's own endpoints under "/devcore/", declared once:
// the local API routes them, the OpenAPI document describes them, the start-up text lists
// them and the tests try them from this table. The plug-in's routes come from its
// exported table instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Varn::DevCore {

/// What answers an endpoint; the local API dispatches on it.
enum class CoreHandler { ResourceList, Resource, Events, Telemetry, ExportedApi, OpenApi, Log, Memory, Documents };

/// How a table path matches a request path (percent-decoded).
enum class PathMatch {
  Exact,     ///< the path itself
  Prefix,    ///< the path and something after it
  Template,  ///< "{name}" segments: everything from the first "{" on, as for Prefix
};

struct CoreEndpoint {
  std::string_view methods;  ///< space-separated; HEAD is taken as GET
  /// Whether the handler answers every method on its paths, with 405 for those not in
  /// `methods`; otherwise another method falls through to the plug-in's routes.
  bool allMethods;
  std::string_view path;
  PathMatch match;
  CoreHandler handler;
  uint64_t maxBodyBytes;  ///< 413 beyond, unread
  /// A path of this endpoint to try it with: `path` itself, or one filled in.
  std::string_view example;
  /// The OpenAPI path item (JSON text) written under `path`; empty for an endpoint the
  /// document leaves out.
  std::string_view openApi;
};

/// The table, in the order the start-up text lists the endpoints.
std::span<const CoreEndpoint> CoreEndpoints();

/// The part of `e.path` a request path must equal (Exact) or start with.
std::string_view MatchedPart(const CoreEndpoint& e);
/// Whether `path` is one of `e`'s, whatever the method.
bool MatchesPath(const CoreEndpoint& e, std::string_view path);
/// Whether `e` lists `method` (HEAD as GET).
bool ListsMethod(const CoreEndpoint& e, std::string_view method);
/// The first entry `path` is one of; null for none.
const CoreEndpoint* CoreEndpointOf(std::string_view path);

/// The endpoints as the start-up text names them: each entry's path up to its second
/// "/" after "/devcore", once, in table order, four to a line; `first` starts the text
/// and `indent` each further line.
std::string CoreEndpointList(const std::string& first, const std::string& indent);

}  // namespace Varn::DevCore
