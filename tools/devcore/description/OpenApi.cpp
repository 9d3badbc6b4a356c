// OpenApi.cpp - the OpenAPI document of an exported table: the document itself, its
// tags and its events; paths and schemas are written in files of their own.
#include "description/OpenApi.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "description/OpenApiWriter.h"

namespace Varn::DevCore {
namespace OpenApiParts {
namespace {

/// A registered type's name as a component name, which allows only [A-Za-z0-9._-]:
/// "A::B" becomes "A.B", anything else outside the set "_".
std::string ComponentName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
      continue;
    }
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '_';
    out += allowed ? c : '_';
  }
  return out.empty() ? "_" : out;
}

}  // namespace

DocumentWriter::DocumentWriter(const ExportedApi& api, const OpenApiInfo& info) : api_(api), info_(info), w_(buffer_) {
  w_.SetIndent(' ', 2);
  std::set<std::string> taken;
  // The core's schemas keep their names: a registered type that would take one gets a
  // suffix instead, so that no reference points at the wrong schema.
  if (info.coreDocuments)
    for (const std::string& name : CoreSchemaNames()) taken.insert(name);
  for (uint32_t i = 0; api.types && i < api.typeCount; ++i) {
    std::string base = ComponentName(Text(api.types[i].name));
    std::string name = base;
    for (int n = 2; taken.count(name); ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    components_.emplace(Text(api.types[i].name), name);
  }
}

std::string DocumentWriter::Write() {
  const OpenApiInfo& info = info_;
  w_.StartObject();
  Key("openapi");
  w_.String("3.1.0");
  Key("info");
  w_.StartObject();
  Member("title", info.title);
  Member("version", info.version);
  if (!info.description.empty()) Member("description", info.description);
  w_.EndObject();
  // Relative: "Try it out" goes to whichever address served the document.
  Key("servers");
  w_.StartArray();
  w_.StartObject();
  Member("url", "/");
  w_.EndObject();
  w_.EndArray();
  Key("security");
  w_.StartArray();
  w_.StartObject();
  Key("basicAuth");
  w_.StartArray();
  w_.EndArray();
  w_.EndObject();
  w_.EndArray();
  Tags();
  Paths();
  Components();
  Events();
  w_.EndObject();
  return std::string(buffer_.GetString(), buffer_.GetSize());
}

const char* DocumentWriter::TagOf(const ExportedFunction& f) {
  if (!f.tags || f.tagCount == 0) return nullptr;
  const char* tag = f.tags[f.tagCount - 1];
  return Empty(tag) ? nullptr : tag;
}

void DocumentWriter::Tags() {
  std::vector<std::string> tags;
  for (uint32_t i = 0; api_.functions && i < api_.functionCount; ++i) {
    const char* tag = TagOf(api_.functions[i]);
    if (tag && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
  }
  Key("tags");
  w_.StartArray();
  for (const std::string& tag : tags) {
    w_.StartObject();
    Member("name", tag);
    w_.EndObject();
  }
  if (info_.coreDocuments) CoreTag();
  w_.EndArray();
}

void DocumentWriter::Events() {
  Key("x-events");
  w_.StartArray();
  for (uint32_t i = 0; api_.events && i < api_.eventCount; ++i) {
    const ExportedEvent& event = api_.events[i];
    w_.StartObject();
    Member("name", Text(event.name));
    if (!Empty(event.nameSpace)) Member("namespace", event.nameSpace);
    if (!Empty(event.description)) Member("description", event.description);
    Key("tags");
    w_.StartArray();
    for (uint32_t t = 0; event.tags && t < event.tagCount; ++t) w_.String(Text(event.tags[t]));
    w_.EndArray();
    if (!Empty(event.payloadTypeName)) {
      Key("payload");
      Schema(Kind::Struct, Kind::None, event.payloadTypeName);
    }
    w_.EndObject();
  }
  w_.EndArray();
}

}  // namespace OpenApiParts

std::string OpenApiDocument(const ExportedApi& api, const OpenApiInfo& info) {
  return OpenApiParts::DocumentWriter(api, info).Write();
}

}  // namespace Varn::DevCore
