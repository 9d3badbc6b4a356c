// OpenApiCore.cpp - the development core's own endpoints in the OpenAPI document: those
// of its table that carry a path item (the stand-in server's documents under
// /devcore/documents), and their schemas. They are fixed, so they are written from fixed
// JSON, parsed and re-emitted through the document's writer.
#include <rapidjson/document.h>

#include <cassert>
#include <string>
#include <string_view>
#include <vector>

#include "description/OpenApiWriter.h"
#include "endpoints/CoreEndpoints.h"

namespace Varn::DevCore::OpenApiParts {
namespace {

constexpr const char* kTag = R"json({
  "name": "devcore",
  "description": "The development core's own endpoints: the documents its stand-in preference server holds."
})json";

constexpr const char* kSchemas = R"json({
  "DevcoreDocumentSummary": {
    "type": "object",
    "description": "A stored document without its data. Texts that are not UTF-8 show U+FFFD; \"path\" addresses the exact key.",
    "properties": {
      "account": {"type": "string"},
      "platform": {"type": "string"},
      "type": {"type": "string"},
      "path": {"type": "string", "description": "The document's address below /devcore/documents/, each part percent-encoded"},
      "version": {"type": "string"},
      "hash": {"type": "string", "description": "The hash stored with the document"},
      "hashVerified": {"type": "boolean", "description": "Whether the stored hash is the SHA-256 of the decoded data"},
      "storedBytes": {"type": "integer", "minimum": 0, "description": "The stored form's size"},
      "decodedBytes": {"type": ["integer", "null"], "minimum": 0, "description": "The decoded data's size; null when it does not decode"},
      "decodeError": {"type": "string", "description": "Why the stored data does not decode; absent when it does"},
      "storedAt": {"type": ["string", "null"], "format": "date-time", "description": "When it was saved; null for a document saved before the server kept times"}
    },
    "required": ["account", "platform", "type", "path", "version", "hash", "hashVerified", "storedBytes", "decodedBytes", "storedAt"]
  },
  "DevcoreDocument": {
    "allOf": [
      {"$ref": "#/components/schemas/DevcoreDocumentSummary"},
      {
        "type": "object",
        "properties": {
          "decodedHash": {"type": "string", "description": "SHA-256 of the decoded data"},
          "data": {"type": ["string", "null"], "description": "The decoded data; null when it is not UTF-8"},
          "dataBase64": {"type": "string", "contentEncoding": "base64", "description": "The decoded data when it is not UTF-8"}
        },
        "required": ["decodedHash", "data"]
      }
    ]
  },
  "DevcoreDocumentPage": {
    "type": "object",
    "properties": {
      "total": {"type": "integer", "minimum": 0, "description": "How many documents match"},
      "offset": {"type": "integer", "minimum": 0},
      "limit": {"type": "integer", "minimum": 1},
      "more": {"type": "boolean", "description": "Whether documents follow this page"},
      "documents": {"type": "array", "items": {"$ref": "#/components/schemas/DevcoreDocumentSummary"}}
    },
    "required": ["total", "offset", "limit", "more", "documents"]
  },
  "DevcoreUndecodableDocument": {
    "type": "object",
    "properties": {
      "message": {"type": "string"},
      "document": {"$ref": "#/components/schemas/DevcoreDocumentSummary"}
    },
    "required": ["message", "document"]
  }
})json";

/// The fixed JSON; it is part of this program, so a parse failure is a fault of the build.
rapidjson::Document Fragment(std::string_view json) {
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  assert(!document.HasParseError() && "a fixed OpenAPI fragment does not parse");
  return document;
}

}  // namespace

// Each fragment is held in a variable while its members are walked: a range-for over a
// temporary's view would outlive the temporary.
std::vector<std::string> DocumentWriter::CoreSchemaNames() {
  rapidjson::Document schemas = Fragment(kSchemas);
  std::vector<std::string> names;
  for (const auto& member : schemas.GetObject()) names.emplace_back(member.name.GetString());
  return names;
}

bool DocumentWriter::IsCorePath(const std::string& path) const {
  for (const CoreEndpoint& e : CoreEndpoints()) {
    if (!e.openApi.empty() && e.path == path) return true;
  }
  return false;
}

void DocumentWriter::CoreTag() { Fragment(kTag).Accept(w_); }

void DocumentWriter::CorePaths() {
  for (const CoreEndpoint& e : CoreEndpoints()) {
    if (e.openApi.empty()) continue;
    Key(std::string(e.path));
    Fragment(e.openApi).Accept(w_);
  }
}

void DocumentWriter::CoreSchemas() {
  rapidjson::Document schemas = Fragment(kSchemas);
  for (const auto& member : schemas.GetObject()) {
    Key(member.name.GetString());
    member.value.Accept(w_);
  }
}

}  // namespace Varn::DevCore::OpenApiParts
