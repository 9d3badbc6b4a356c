// OpenApiWriter.h - the writer of the OpenAPI document, shared by the files that write its
// parts: the document and its tags and events (OpenApi.cpp), the paths and operations
// (OpenApiPaths.cpp), the schemas and components (OpenApiSchemas.cpp), and the core's own
// endpoints (OpenApiCore.cpp).
#pragma once

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "description/OpenApi.h"

namespace Varn::DevCore::OpenApiParts {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

using Kind = BindingTypeKind;

/// A kind word of the table; a code this core does not know compares equal to no kind.
constexpr Kind KindOf(uint32_t code) { return static_cast<Kind>(code); }

inline const char* Text(const char* text) { return text ? text : ""; }
inline bool Empty(const char* text) { return !text || !*text; }

/// A route template as an OpenAPI path: "{+rest}" and "{#part}" become "{rest}" and
/// "{part}" (OpenAPI knows one form of expression), with the capture names in order.
struct PathShape {
  std::string path;
  std::vector<std::string> captures;
};

/// Writes one document of `api`, which it reads and must outlive it; once.
class DocumentWriter {
 public:
  DocumentWriter(const ExportedApi& api, const OpenApiInfo& info);
  std::string Write();

 private:
  void Key(const char* key) { w_.Key(key); }
  void Key(const std::string& key) { w_.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size())); }
  void String(const std::string& text) { w_.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size())); }
  void Member(const char* key, const std::string& value) {
    Key(key);
    String(value);
  }

  // The document (OpenApi.cpp).
  /// The tag an operation is listed under: the most specific of the function's tags
  /// (the last), so that a viewer shows each operation once.
  static const char* TagOf(const ExportedFunction& f);
  void Tags();
  void Events();
  // Paths and operations (OpenApiPaths.cpp).
  void Parameter(const std::string& name, const char* in, bool required, const ExportedArgument* argument);
  void Operation(const ExportedFunction& f, const PathShape& shape, const std::string& operationId);
  void Paths();
  // Schemas and components (OpenApiSchemas.cpp).
  /// The schema of a value of `kind`; `typeName` names the registered enum or struct of
  /// the value or, for vectors and maps, of their elements.
  void Schema(Kind kind, Kind elementKind, const char* typeName);
  void SchemaMembers(Kind kind, Kind elementKind, const char* typeName);
  /// Containers travel in a parameter as JSON text.
  static bool IsContainer(Kind kind);
  void TypeSchema(const ExportedType& type);
  void Components();
  // The core's own endpoints (OpenApiCore.cpp), written when info_.coreDocuments is set.
  /// The component names the core's schemas take before any registered type.
  static std::vector<std::string> CoreSchemaNames();
  /// Whether a plug-in route's path is one the core answers itself.
  bool IsCorePath(const std::string& path) const;
  void CoreTag();
  void CorePaths();
  void CoreSchemas();

  const ExportedApi& api_;
  const OpenApiInfo& info_;
  std::map<std::string, std::string> components_;  // registered name -> component name
  rapidjson::StringBuffer buffer_;
  Writer w_;
};

}  // namespace Varn::DevCore::OpenApiParts
