// SettingsFile.cpp - settings from JSON, or from YAML turned into the same tree.
#include "core/SettingsFile.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "BoundedJson.h"

namespace Varn::DevCore {
namespace {

using Allocator = rapidjson::Document::AllocatorType;

/// A plain YAML scalar as JSON would read it: null, booleans and numbers by their words.
rapidjson::Value Scalar(const std::string& text, bool plain, Allocator& allocator) {
  // Only plain scalars are interpreted: 12 becomes a number, while a quoted "12" falls through to
  // the text at the end.
  if (plain) {
    if (text.empty() || text == "~" || text == "null") return rapidjson::Value();
    if (text == "true") return rapidjson::Value(true);
    if (text == "false") return rapidjson::Value(false);
    char* end = nullptr;
    long long integer = std::strtoll(text.c_str(), &end, 10);
    // A number counts only if the parse consumed the whole text. For 1.5 strtoll stops at the dot,
    // so strtod gets its turn and yields 1.5; 1.2.3 stops both and stays text.
    if (*end == '\0') return rapidjson::Value(static_cast<int64_t>(integer));
    double real = std::strtod(text.c_str(), &end);
    if (*end == '\0') return rapidjson::Value(real);
  }
  // Passing the allocator makes the value own a copy of the characters, so it outlives the
  // caller's string.
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Builds the tree from the parser's event stream without recursion: a start event opens a
// container, scalars are placed in the innermost one, and an end event places the finished
// container in its parent. For `a: [1, 2]` the text a becomes the pending key, 1 and 2 go into the
// array, and the closed array is added under a.
bool YamlToJson(const std::string& text, rapidjson::Document& document, std::string* error) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<rapidjson::Value> stack;  // open containers
  // Grows and shrinks in step with `stack`, so keys.back() belongs to stack.back(). Arrays get an
  // entry too, which stays Null.
  std::vector<rapidjson::Value> keys;   // pending keys of open mappings (Null while none)
  // Stays Null for a file without content, which LoadSettings then refuses because it is not an
  // object.
  rapidjson::Value root;
  bool done = false;
  bool ok = true;
  // Puts a finished value where the open containers call for it: as the root, an array element, a
  // mapping's key or the value of its pending key.
  auto place = [&](rapidjson::Value value) {
    if (stack.empty()) {
      root = std::move(value);
      return;
    }
    rapidjson::Value& top = stack.back();
    if (top.IsArray()) {
      top.PushBack(std::move(value), document.GetAllocator());
    } else if (keys.back().IsNull()) {
      // Scalars in key position arrive as strings, so the other branch is reached only when a
      // sequence or mapping is used as a key.
      keys.back() = value.IsString() ? std::move(value)
                                     : rapidjson::Value("", document.GetAllocator());  // keys are texts
    } else {
      top.AddMember(std::move(keys.back()), std::move(value), document.GetAllocator());
      // Null marks that the mapping's next node is a key again.
      keys.back() = rapidjson::Value();
    }
  };
  while (!done && ok) {
    yaml_event_t event;
    // A failed parse yields no event to delete, so this break leaves the loop directly. The
    // parser's problem text is read before the parser is deleted.
    if (!yaml_parser_parse(&parser, &event)) {
      *error = std::string("YAML: ") + (parser.problem ? parser.problem : "syntax error");
      ok = false;
      break;
    }
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        std::string value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        // Keys bypass Scalar(), so `true: 1` gets the key "true" and not a boolean.
        bool isKey = !stack.empty() && stack.back().IsObject() && keys.back().IsNull();
        place(isKey ? rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()),
                                       document.GetAllocator())
                    : Scalar(value, event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE, document.GetAllocator()));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // Copying and writing the values out recurse once per level.
        if (stack.size() == Tools::kMaxJsonNesting) {
          *error = "YAML: nested more than " + std::to_string(Tools::kMaxJsonNesting) + " levels deep";
          // This break leaves only the switch: the event is still deleted below, and `ok` then
          // ends the loop.
          ok = false;
          break;
        }
        stack.emplace_back(event.type == YAML_SEQUENCE_START_EVENT ? rapidjson::kArrayType : rapidjson::kObjectType);
        keys.emplace_back();
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The container is moved out and both stacks are popped before placing, so that place()
        // sees the parent on top, or an empty stack for the outermost container.
        rapidjson::Value closed = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        place(std::move(closed));
        break;
      }
      case YAML_ALIAS_EVENT:
        *error = "YAML: aliases are not used in settings";
        ok = false;
        break;
      case YAML_STREAM_END_EVENT: done = true; break;
      default: break;
    }
    // Frees what the parser allocated for the event; the scalar's text was copied out above.
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  // On failure the document is left untouched and only `error` tells what happened.
  if (ok) document.CopyFrom(root, document.GetAllocator());
  return ok;
}

}  // namespace

// Works in three steps: fill in the placeholders, parse either format into one document, then
// check and copy out the settings. From the parse on, JSON and YAML share the same code.
std::optional<Settings> LoadSettings(const std::string& path, const std::map<std::string, std::string>& values,
                                     std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read the settings file " + path;
    return std::nullopt;
  }
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  // Replacement works on the raw text before parsing, so a placeholder can stand for a bare number
  // as well as for part of a string. Placeholders whose name is not in `values` stay as they are.
  for (const auto& [name, value] : values) {
    const std::string placeholder = "${" + name + "}";
    // The search resumes behind the inserted value, so a value containing its own placeholder
    // cannot loop forever. With port = 80, "a${port}b" becomes "a80b" and the search goes on at
    // index 3.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  rapidjson::Document document;
  bool yaml = path.size() > 5 && (path.ends_with(".yaml") || path.ends_with(".yml"));
  if (yaml) {
    // YamlToJson has already set `error`.
    if (!YamlToJson(text, document, error)) return std::nullopt;
  } else {
    switch (Tools::ParseBoundedJson(text, document)) {
      case Tools::JsonParseResult::Ok: break;
      case Tools::JsonParseResult::NotJson: *error = "the settings file " + path + " is not JSON"; return std::nullopt;
      case Tools::JsonParseResult::TooDeep:
        *error = "the settings file " + path + " is nested more than " + std::to_string(Tools::kMaxJsonNesting) +
                 " levels deep";
        return std::nullopt;
    }
  }
  // The order matters: rapidjson's member lookups require an object, and operator[] requires that
  // the member exists.
  if (!document.IsObject() || !document.HasMember("resources") || !document["resources"].IsObject()) {
    *error = "the settings file " + path + " has no \"resources\" object";
    return std::nullopt;
  }
  Settings settings;
  const auto plugin = document.FindMember("plugin");
  if (plugin == document.MemberEnd() || !plugin->value.IsObject() || !plugin->value.HasMember("export") ||
      !plugin->value["export"].IsString()) {
    *error = "the settings file " + path + " has no \"plugin\" object with the \"export\" to call";
    return std::nullopt;
  }
  settings.exportName = plugin->value["export"].GetString();
  // A readiness of another type is treated like a missing one: the path stays empty and loading
  // goes on.
  if (plugin->value.HasMember("readiness") && plugin->value["readiness"].IsString())
    settings.readinessPath = plugin->value["readiness"].GetString();
  // Each value is written back as compact JSON text, whichever format it came from. If a path
  // occurs twice, the later value wins.
  for (const auto& member : document["resources"].GetObject()) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    member.value.Accept(writer);
    settings.resources[member.name.GetString()] = std::string(out.GetString(), out.GetSize());
  }
  return settings;
}

}  // namespace Varn::DevCore
