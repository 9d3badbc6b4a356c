// OpenApiCore.cpp - the development core's own endpoints in the OpenAPI document: the
// stand-in server's documents under /devcore/documents. They are fixed, so they are
// written from fixed JSON, parsed and re-emitted through the document's writer.
#include <rapidjson/document.h>

#include <cassert>
#include <string>
#include <vector>

#include "OpenApiWriter.h"

namespace Varn::DevCore::OpenApiParts {
namespace {

// Supplies three fixed pieces of the OpenAPI document, a tag, the path items and the schemas, each
// kept as JSON text and parsed again on every call that needs it. Fragment turns a text into a
// tree; CoreTag, CorePaths and CoreSchemas replay that tree into w_, while IsCorePath and
// CoreSchemaNames answer from the same texts, so answers and output agree. The pieces refer to
// each other by name: the operations in kPaths carry the tag named here and point at the schemas
// in kSchemas, so a rename has to be made in each of them.
constexpr const char* kTag = R"json({
  "name": "devcore",
  "description": "The development core's own endpoints: the documents its stand-in preference server holds."
})json";

// Each top-level member is one path template with its path item; the outer braces only hold the
// members together and are not written out. Inside the raw literal a \" reaches the JSON parser as
// it stands and becomes a quote there. An exact status wins over a range in OpenAPI, so a 422 on
// reading a document has its own schema, while a 404 falls under "4XX". The $ref to
// responses/Error resolves only if the rest of the document defines that response.
constexpr const char* kPaths = R"json({
  "/devcore/documents": {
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
  },
  "/devcore/documents/{account}/{platform}/{type}": {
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
  }
})json";

// Member names here are the targets of the "#/components/schemas/" references in kPaths and in
// this text. DevcoreDocument adds its fields to the summary through allOf, so a field added to the
// summary shows up in the list page, the single document and the 422 body alike. "required" tells
// null from absent: decodedBytes is present and null when decoding fails, whereas decodeError is
// left out when it succeeds. In the same way data is required but null for bytes that are not
// UTF-8, and dataBase64 then carries them.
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
rapidjson::Document Fragment(const char* json) {
  rapidjson::Document document;
  // Parse copies what it needs into the document's own memory and leaves the constant text
  // untouched, so the returned document stands alone and owns its strings.
  document.Parse(json);
  // The literal after && is never null, so it does not alter the test and only puts a message into
  // the assertion's output. The check is there only in builds without NDEBUG; after editing one of
  // the texts, run such a build to have its syntax checked.
  assert(!document.HasParseError() && "a fixed OpenAPI fragment does not parse");
  return document;
}

}  // namespace

// Each fragment is held in a variable while its members are walked: a range-for over a
// temporary's view would outlive the temporary.
std::vector<std::string> DocumentWriter::CoreSchemaNames() {
  rapidjson::Document schemas = Fragment(kSchemas);
  std::vector<std::string> names;
  // GetString points into memory owned by schemas, which ends with this call, so each name is
  // copied into a std::string. The names keep the order of the text, from DevcoreDocumentSummary
  // to DevcoreUndecodableDocument, the same order in which CoreSchemas writes them.
  for (const auto& member : schemas.GetObject()) names.emplace_back(member.name.GetString());
  return names;
}

bool DocumentWriter::IsCorePath(const std::string& path) const {
  // Compares with the templates as they are spelled in kPaths, braces included:
  // "/devcore/documents/{account}/{platform}/{type}" is found, but the request path
  // "/devcore/documents/2001/DEV1/x" is not. The temporary document lives until the end of the
  // full expression and HasMember yields a plain bool, so nothing refers to the tree afterwards.
  // Each call parses the whole text.
  return Fragment(kPaths).HasMember(path.c_str());
}

// Emits one complete object without a key, so the writer must stand where a value is expected,
// such as an element of an array. The temporary outlasts the Accept call, which is all that reads
// it.
void DocumentWriter::CoreTag() { Fragment(kTag).Accept(w_); }

// Adds the paths as members of an object that must already be open in the writer, and leaves it
// open so that other paths can stand beside them. Calling Accept on the whole fragment would
// instead write a nested object with braces of its own.
void DocumentWriter::CorePaths() {
  rapidjson::Document paths = Fragment(kPaths);
  for (const auto& member : paths.GetObject()) {
    Key(member.name.GetString());
    // Replays the path item as a series of writer events, so its layout follows w_ and not the
    // spacing of the text. The key has to come first, since a JSON member is a name followed by
    // its value.
    member.value.Accept(w_);
  }
}

// Works as CorePaths does, for the schemas: the enclosing object must be open already and stays
// open. A name written here must not be written by another part too, or the object would hold the
// key twice.
void DocumentWriter::CoreSchemas() {
  rapidjson::Document schemas = Fragment(kSchemas);
  for (const auto& member : schemas.GetObject()) {
    Key(member.name.GetString());
    member.value.Accept(w_);
  }
}

}  // namespace Varn::DevCore::OpenApiParts
