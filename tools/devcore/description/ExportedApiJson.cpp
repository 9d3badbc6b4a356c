// ExportedApiJson.cpp - the exported table written out with RapidJSON's writer.
#include "description/ExportedApiJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "HostRoutes.h"

namespace Varn::DevCore {

std::string ExportedApiJson(const ExportedApi& table) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto text = [&](const char* key, const char* value) {
    w.Key(key);
    w.String(value ? value : "");
  };
  // Name, description and type of an argument or field.
  auto typed = [&](const char* name, const char* description, uint32_t kind, uint32_t elementKind,
                   const char* typeName, uint8_t optional) {
    text("name", name);
    text("description", description);
    w.Key("kind");
    w.Uint(kind);
    w.Key("elementKind");
    w.Uint(elementKind);
    text("type", typeName);
    w.Key("optional");
    w.Bool(optional != 0);
  };
  auto tags = [&](const char* const* items, uint32_t count) {
    w.Key("tags");
    w.StartArray();
    for (uint32_t i = 0; items && i < count; ++i) w.String(items[i] ? items[i] : "");
    w.EndArray();
  };
  w.StartObject();
  w.Key("functions");
  w.StartArray();
  for (uint32_t i = 0; i < table.functionCount; ++i) {
    const ExportedFunction& f = table.functions[i];
    w.StartObject();
    text("name", f.name);
    text("method", Host::MethodLabel(f.method));
    text("customMethod", f.customMethod);
    text("route", f.routeTemplate);
    text("description", f.description);
    w.Key("returnKind");
    w.Uint(f.returnKind);
    w.Key("returnElementKind");
    w.Uint(f.returnElementKind);
    text("returnType", f.returnTypeName);
    tags(f.tags, f.tagCount);
    w.Key("arguments");
    w.StartArray();
    const ExportedArgumentLocation* location = f.argumentLocations;
    for (uint32_t a = 0; a < f.argumentCount; ++a) {
      const ExportedArgument& argument = f.arguments[a];
      w.StartObject();
      typed(argument.name, argument.description, argument.kind, argument.elementKind, argument.typeName,
            argument.optional);
      w.Key("location");
      w.Uint(location ? location->location : 0);
      w.EndObject();
      if (location) location = location->next;
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("types");
  w.StartArray();
  for (uint32_t i = 0; i < table.typeCount; ++i) {
    const ExportedType& t = table.types[i];
    w.StartObject();
    text("name", t.name);
    text("description", t.description);
    w.Key("size");
    w.Uint(t.size);
    tags(t.tags, t.tagCount);
    if (t.fields) {
      w.Key("fields");
      w.StartArray();
      for (uint32_t f = 0; f < t.count; ++f) {
        const ExportedField& field = t.fields[f];
        w.StartObject();
        typed(field.name, field.description, field.kind, field.elementKind, field.typeName, field.optional);
        w.EndObject();
      }
      w.EndArray();
    } else {
      w.Key("values");
      w.StartArray();
      for (uint32_t v = 0; t.enumValues && v < t.count; ++v) {
        w.StartObject();
        text("name", t.enumValues[v].name);
        w.Key("value");
        w.Int(t.enumValues[v].value);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("events");
  w.StartArray();
  for (uint32_t i = 0; i < table.eventCount; ++i) {
    const ExportedEvent& e = table.events[i];
    w.StartObject();
    text("name", e.name);
    text("payloadType", e.payloadTypeName);
    text("description", e.description);
    tags(e.tags, e.tagCount);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Varn::DevCore
