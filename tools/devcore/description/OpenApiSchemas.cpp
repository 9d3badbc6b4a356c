// OpenApiSchemas.cpp - the schemas of the OpenAPI document: a value's schema by its
// kind, and the registered types, the error answer and the security scheme under
// components.
#include <cstring>
#include <string>

#include "description/OpenApiWriter.h"

namespace Varn::DevCore::OpenApiParts {
namespace {

/// The JSON form of a kind that needs no registered type. Bounds are JSON number texts.
struct ScalarSchema {
  Kind kind;
  const char* type;  ///< nullptr: any value
  const char* format;
  const char* minimum;
  const char* maximum;
  const char* contentEncoding;
  const char* description;
};
constexpr ScalarSchema kScalars[] = {
    {Kind::Bool, "boolean", nullptr, nullptr, nullptr, nullptr, nullptr},
    {Kind::Int8, "integer", "int8", "-128", "127", nullptr, nullptr},
    {Kind::Uint8, "integer", "uint8", "0", "255", nullptr, nullptr},
    {Kind::Int16, "integer", "int16", "-32768", "32767", nullptr, nullptr},
    {Kind::Uint16, "integer", "uint16", "0", "65535", nullptr, nullptr},
    {Kind::Int32, "integer", "int32", nullptr, nullptr, nullptr, nullptr},
    {Kind::Uint32, "integer", "uint32", "0", "4294967295", nullptr, nullptr},
    {Kind::Int64, "integer", "int64", nullptr, nullptr, nullptr, nullptr},
    {Kind::Uint64, "integer", "uint64", "0", "18446744073709551615", nullptr, nullptr},
    {Kind::Float, "number", "float", nullptr, nullptr, nullptr, nullptr},
    {Kind::Double, "number", "double", nullptr, nullptr, nullptr, nullptr},
    {Kind::String, "string", nullptr, nullptr, nullptr, nullptr, nullptr},
    {Kind::Object, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {Kind::Blob, "string", nullptr, nullptr, nullptr, "base64", nullptr},
    {Kind::Callback, nullptr, nullptr, nullptr, nullptr, nullptr, "A callback"},
};

}  // namespace

void DocumentWriter::Schema(Kind kind, Kind elementKind, const char* typeName) {
  w_.StartObject();
  SchemaMembers(kind, elementKind, typeName);
  w_.EndObject();
}

void DocumentWriter::SchemaMembers(Kind kind, Kind elementKind, const char* typeName) {
  if (kind == Kind::Enum || kind == Kind::Struct) {
    auto found = components_.find(Text(typeName));
    if (found == components_.end()) {
      Member("description", "A value of the unregistered type \"" + std::string(Text(typeName)) + "\"");
      return;
    }
    Member("$ref", "#/components/schemas/" + found->second);
    return;
  }
  if (kind == Kind::Vector || kind == Kind::Map) {
    Member("type", kind == Kind::Vector ? "array" : "object");
    if (elementKind == Kind::None) return;
    // The table gives one level of element kind: nested containers hold any values.
    Key(kind == Kind::Vector ? "items" : "additionalProperties");
    Schema(elementKind, Kind::None, typeName);
    return;
  }
  for (const ScalarSchema& scalar : kScalars) {
    if (scalar.kind != kind) continue;
    if (scalar.type) Member("type", scalar.type);
    if (scalar.format) Member("format", scalar.format);
    if (scalar.minimum) {
      Key("minimum");
      w_.RawValue(scalar.minimum, std::strlen(scalar.minimum), rapidjson::kNumberType);
    }
    if (scalar.maximum) {
      Key("maximum");
      w_.RawValue(scalar.maximum, std::strlen(scalar.maximum), rapidjson::kNumberType);
    }
    if (scalar.contentEncoding) Member("contentEncoding", scalar.contentEncoding);
    if (scalar.description) Member("description", scalar.description);
    return;
  }
  // Kind 0 or one this core does not know: any value.
}

bool DocumentWriter::IsContainer(Kind kind) {
  return kind == Kind::Object || kind == Kind::Vector || kind == Kind::Struct || kind == Kind::Map;
}

void DocumentWriter::TypeSchema(const ExportedType& type) {
  w_.StartObject();
  if (!Empty(type.description)) Member("description", type.description);
  if (type.enumValues && !type.fields) {
    // Enumerators travel by name.
    Member("type", "string");
    Key("enum");
    w_.StartArray();
    for (uint32_t v = 0; v < type.count; ++v) w_.String(Text(type.enumValues[v].name));
    w_.EndArray();
    w_.EndObject();
    return;
  }
  Member("type", "object");
  Key("properties");
  w_.StartObject();
  for (uint32_t i = 0; type.fields && i < type.count; ++i) {
    const ExportedField& field = type.fields[i];
    Key(std::string(Text(field.name)));
    w_.StartObject();
    SchemaMembers(KindOf(field.kind), KindOf(field.elementKind), field.typeName);
    if (!Empty(field.description)) Member("description", field.description);
    w_.EndObject();
  }
  w_.EndObject();
  w_.EndObject();
}

void DocumentWriter::Components() {
  Key("components");
  w_.StartObject();
  Key("schemas");
  w_.StartObject();
  for (uint32_t i = 0; api_.types && i < api_.typeCount; ++i) {
    Key(components_.at(Text(api_.types[i].name)));
    TypeSchema(api_.types[i]);
  }
  if (info_.coreDocuments) CoreSchemas();
  w_.EndObject();

  Key("responses");
  w_.StartObject();
  Key("Error");
  w_.StartObject();
  Member("description", "A failure, with its message");
  Key("content");
  w_.StartObject();
  Key("application/json");
  w_.StartObject();
  Key("schema");
  w_.StartObject();
  Member("type", "object");
  Key("properties");
  w_.StartObject();
  Key("message");
  w_.StartObject();
  Member("type", "string");
  w_.EndObject();
  w_.EndObject();
  Key("required");
  w_.StartArray();
  w_.String("message");
  w_.EndArray();
  w_.EndObject();
  w_.EndObject();
  w_.EndObject();
  w_.EndObject();
  w_.EndObject();

  Key("securitySchemes");
  w_.StartObject();
  Key("basicAuth");
  w_.StartObject();
  Member("type", "http");
  Member("scheme", "basic");
  Member("description", "User \"devcore\"; the password is in the run directory's local-api.url.");
  w_.EndObject();
  w_.EndObject();
  w_.EndObject();
}

}  // namespace Varn::DevCore::OpenApiParts
