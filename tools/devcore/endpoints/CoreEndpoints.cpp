// CoreEndpoints.cpp - the table of the development core's own endpoints.
#include "endpoints/CoreEndpoints.h"

#include "HttpServer.h"
#include "core/ResourceStore.h"

namespace Varn::DevCore {
namespace {

// The bodies each may carry: a resource's JSON; the read-only endpoints no more than the
// server reads of a body it refuses anyway.
constexpr uint64_t kResourceBody = kMaxResourceBytes;
constexpr uint64_t kEndpointBody = Tools::Http::kMaxBodyReadToRefuse;

constexpr std::string_view kDocumentList = R"json({
  "get": {
    "operationId": "devcoreListDocuments",
    "summary": "The stand-in server's documents, a page at a time",
    "description": "In the order of their keys (account, platform, type, byte by byte). Each document is decoded to be measured and to check its stored hash; the texts are not listed. In the query \"+\" is a space.",
    "tags": ["devcore"],
    "parameters": [
      {"name": "account", "in": "query", "required": false, "description": "Only this account, exactly; empty for any", "schema": {"type": "string"}},
      {"name": "platform", "in": "query", "required": false, "description": "Only this platform id, exactly; empty for any", "schema": {"type": "string"}},
      {"name": "type", "in": "query", "required": false, "description": "Only this type, exactly; empty for any", "schema": {"type": "string"}},
      {"name": "limit", "in": "query", "required": false, "description": "The most documents on the page", "schema": {"type": "integer", "minimum": 1, "maximum": 200, "default": 50}},
      {"name": "offset", "in": "query", "required": false, "description": "Matching documents skipped", "schema": {"type": "integer", "minimum": 0, "maximum": 9007199254740991, "default": 0}}
    ],
    "responses": {
      "200": {"description": "The page", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DevcoreDocumentPage"}}}},
      "4XX": {"$ref": "#/components/responses/Error"},
      "5XX": {"$ref": "#/components/responses/Error"}
    }
  }
})json";

constexpr std::string_view kDocument = R"json({
  "parameters": [
    {"name": "account", "in": "path", "required": true, "description": "Percent-encoded", "schema": {"type": "string"}},
    {"name": "platform", "in": "path", "required": true, "description": "Percent-encoded", "schema": {"type": "string"}},
    {"name": "type", "in": "path", "required": true, "description": "Percent-encoded, \"/\" as %2F: the segments are split before they are decoded", "schema": {"type": "string"}}
  ],
  "get": {
    "operationId": "devcoreReadDocument",
    "summary": "One document with its data decoded and its hash checked",
    "description": "Decoded as the plug-in decodes a fetch: base64 of a raw deflate stream, 32 MiB at most, whole or not at all. 404 when nothing is stored under the key.",
    "tags": ["devcore"],
    "responses": {
      "200": {"description": "The document", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DevcoreDocument"}}}},
      "422": {"description": "The stored data does not decode", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DevcoreUndecodableDocument"}}}},
      "4XX": {"$ref": "#/components/responses/Error"},
      "5XX": {"$ref": "#/components/responses/Error"}
    }
  },
  "delete": {
    "operationId": "devcoreDeleteDocument",
    "summary": "Deletes that one document from the stand-in server",
    "tags": ["devcore"],
    "responses": {
      "204": {"description": "Deleted"},
      "4XX": {"$ref": "#/components/responses/Error"},
      "5XX": {"$ref": "#/components/responses/Error"}
    }
  }
})json";

constexpr CoreEndpoint kEndpoints[] = {
    {"GET", false, "/devcore/resources", PathMatch::Exact, CoreHandler::ResourceList, kEndpointBody,
     "/devcore/resources", {}},
    {"GET PUT DELETE", false, "/devcore/resources/", PathMatch::Prefix, CoreHandler::Resource, kResourceBody,
     "/devcore/resources/pex-login/v1/session", {}},
    {"GET", false, "/devcore/events", PathMatch::Exact, CoreHandler::Events, kEndpointBody, "/devcore/events", {}},
    {"GET", false, "/devcore/telemetry", PathMatch::Exact, CoreHandler::Telemetry, kEndpointBody,
     "/devcore/telemetry", {}},
    {"GET", false, "/devcore/exported-api", PathMatch::Exact, CoreHandler::ExportedApi, kEndpointBody,
     "/devcore/exported-api", {}},
    {"GET", false, "/devcore/openapi.json", PathMatch::Exact, CoreHandler::OpenApi, kEndpointBody,
     "/devcore/openapi.json", {}},
    {"GET", false, "/devcore/log", PathMatch::Exact, CoreHandler::Log, kEndpointBody, "/devcore/log", {}},
    {"GET", false, "/devcore/memory", PathMatch::Exact, CoreHandler::Memory, kEndpointBody, "/devcore/memory", {}},
    {"GET", true, "/devcore/documents", PathMatch::Exact, CoreHandler::Documents, kEndpointBody,
     "/devcore/documents", kDocumentList},
    {"GET DELETE", true, "/devcore/documents/{account}/{platform}/{type}", PathMatch::Template,
     CoreHandler::Documents, kEndpointBody, "/devcore/documents/2001/DEV1/x", kDocument},
};

}  // namespace

std::span<const CoreEndpoint> CoreEndpoints() { return kEndpoints; }

std::string_view MatchedPart(const CoreEndpoint& e) {
  return e.match == PathMatch::Template ? e.path.substr(0, e.path.find('{')) : e.path;
}

bool MatchesPath(const CoreEndpoint& e, std::string_view path) {
  std::string_view part = MatchedPart(e);
  return e.match == PathMatch::Exact ? path == part : path.starts_with(part);
}

bool ListsMethod(const CoreEndpoint& e, std::string_view method) {
  if (method == "HEAD") method = "GET";
  for (std::string_view rest = e.methods; !rest.empty();) {
    size_t space = rest.find(' ');
    if (rest.substr(0, space) == method) return true;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return false;
}

const CoreEndpoint* CoreEndpointOf(std::string_view path) {
  for (const CoreEndpoint& e : kEndpoints) {
    if (MatchesPath(e, path)) return &e;
  }
  return nullptr;
}

std::string CoreEndpointList(const std::string& first, const std::string& indent) {
  std::string text = first;
  size_t listed = 0;
  std::string_view last;
  for (const CoreEndpoint& e : kEndpoints) {
    std::string_view name = e.path.substr(0, e.path.find('/', std::string_view("/devcore/").size()));
    if (name == last) continue;
    last = name;
    if (listed > 0) text += listed % 4 == 0 ? ",\n" + indent : ", ";
    text += name;
    ++listed;
  }
  return text;
}

}  // namespace Varn::DevCore
