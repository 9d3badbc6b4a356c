// OpenApi.cpp - the OpenAPI document of an exported table.
#include "OpenApi.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Varn::DevCore {
namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

using Kind = BindingTypeKind;

/// A kind word of the table; a code this core does not know compares equal to no kind.
constexpr Kind KindOf(uint32_t code) { return static_cast<Kind>(code); }

/// The JSON form of a kind that needs no registered type. Bounds are JSON number texts.
struct ScalarSchema {
  // Compared with the kind asked for. Each kind has one row here, so the order of the rows carries
  // no meaning.
  Kind kind;
  const char* type;  ///< nullptr: any value
  const char* format;
  // Kept as text because one number type would not hold them all exactly: a double rounds
  // 18446744073709551615 up to 2^64. nullptr leaves the bound out of the schema.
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

/// A function registered for any method is described under each method the local API
/// forwards, in this order.
constexpr HttpMethod kAnyMethods[] = {HttpMethod::Get, HttpMethod::Put, HttpMethod::Post, HttpMethod::Patch,
                                      HttpMethod::Delete};

/// OpenAPI's name of a method: its text in lower case.
std::string OpenApiMethodName(HttpMethod method) {
  // The lower-case name serves twice, as the key under a path and as the suffix of operation ids
  // such as "Name_get".
  std::string name = HttpMethodText(method);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// An operation's request body lists each of these with the same schema, in this order.
constexpr const char* kBodyMediaTypes[] = {"application/json", "application/x-yaml", "application/x-msgpack"};

// Table strings may be null. This makes them "" before they reach std::string or the component
// map, neither of which may be given a null pointer.
const char* Text(const char* text) { return text ? text : ""; }
bool Empty(const char* text) { return !text || !*text; }

/// A route template as an OpenAPI path: "{+rest}" and "{#part}" become "{rest}" and
/// "{part}" (OpenAPI knows one form of expression), with the capture names in order.
struct PathShape {
  std::string path;
  // Operation looks argument names up here to decide what travels in the path, and declares those
  // that no argument claims.
  std::vector<std::string> captures;
};

// "files/{+rest}" gives the path "/files/{rest}" and the capture "rest". An empty template gives
// "/", since OpenAPI path keys must begin with a slash.
PathShape ShapeOf(std::string_view routeTemplate) {
  PathShape shape;
  if (routeTemplate.empty() || routeTemplate.front() != '/') shape.path = "/";
  for (size_t i = 0; i < routeTemplate.size();) {
    // npos stands for two cases, an ordinary character and a "{" that is never closed. Both are
    // copied as they are, so the loop always advances.
    size_t close = routeTemplate[i] == '{' ? routeTemplate.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      shape.path += routeTemplate[i++];
      continue;
    }
    std::string_view name = routeTemplate.substr(i + 1, close - i - 1);
    // Only one leading mark is dropped, and the same shortened name goes into the path and the
    // captures, because OpenAPI matches a path parameter to its expression by name.
    if (!name.empty() && (name.front() == '+' || name.front() == '#')) name.remove_prefix(1);
    shape.path += "{" + std::string(name) + "}";
    shape.captures.emplace_back(name);
    i = close + 1;
  }
  return shape;
}

/// A registered type's name as a component name, which allows only [A-Za-z0-9._-]:
/// "A::B" becomes "A.B", anything else outside the set "_".
std::string ComponentName(std::string_view name) {
  // "A::B<int>" becomes "A.B_int_". Different names can end up equal ("A::B" and "A.B"), so the
  // caller has to make the results unique.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only a double colon becomes a dot, and both characters are consumed. A single ":" falls
    // through and becomes "_".
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
      continue;
    }
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '_';
    out += allowed ? c : '_';
  }
  // A component name needs at least one character, so an empty one becomes "_".
  return out.empty() ? "_" : out;
}

/// One argument of a function with the location the table gives it.
struct Argument {
  // Points into the exported table and is valid only as long as the table is.
  const ExportedArgument* record;
  ArgumentLocation location;
};

// Locations come as a linked list beside the argument array, and the two are walked in step. If
// the list is absent or ends early, the remaining arguments get Any: three arguments with two list
// nodes leave the third as Any.
std::vector<Argument> ArgumentsOf(const ExportedFunction& f) {
  std::vector<Argument> arguments;
  const ExportedArgumentLocation* location = f.argumentLocations;
  for (uint32_t i = 0; f.arguments && i < f.argumentCount; ++i) {
    arguments.push_back({&f.arguments[i], location ? static_cast<ArgumentLocation>(location->location) : ArgumentLocation::Any});
    if (location) location = location->next;
  }
  return arguments;
}

// Writes the document in one forward pass, so sections appear in the order of the calls and
// nothing can be amended later. References are text built from components_, which the constructor
// fills first, so an operation can refer to a schema written after it. Every StartObject or
// StartArray needs its matching End on each path through a method, early returns included. The
// buffer is never cleared: one object makes one document.
class DocumentWriter {
 public:
  explicit DocumentWriter(const ExportedApi& api) : api_(api), w_(buffer_) {
    w_.SetIndent(' ', 2);
    std::set<std::string> taken;
    for (uint32_t i = 0; api.types && i < api.typeCount; ++i) {
      std::string base = ComponentName(Text(api.types[i].name));
      std::string name = base;
      // Names that collide after cleaning are numbered from 2 in table order: "A::B" then "A.B"
      // give "A.B" and "A.B_2". Reordering the table can therefore change which type gets the
      // suffix.
      for (int n = 2; taken.count(name); ++n) name = base + "_" + std::to_string(n);
      taken.insert(name);
      components_.emplace(Text(api.types[i].name), name);
    }
  }

  // The methods called here each write their own key and value into the root object, so they must
  // run between its start and end.
  std::string Write(const OpenApiInfo& info) {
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
    // Stated at the root, the requirement covers every operation. "basicAuth" must equal the key
    // under securitySchemes in Components, and its array is empty because basic authentication has
    // no scopes.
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

 private:
  void Key(const char* key) { w_.Key(key); }
  // Passes the length along, so the key is written whole without being measured again.
  void Key(const std::string& key) { w_.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size())); }
  void String(const std::string& text) { w_.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size())); }
  // The value becomes a std::string on the way in, so a null pointer must not get here: callers
  // test with Empty or convert with Text first.
  void Member(const char* key, const std::string& value) {
    Key(key);
    String(value);
  }

  /// The tag an operation is listed under: the most specific of the function's tags
  /// (the last), so that a viewer shows each operation once.
  static const char* TagOf(const ExportedFunction& f) {
    // The tags {"files", "files/read"} give "files/read". If the last tag is empty the function
    // counts as untagged; earlier tags are not tried.
    if (!f.tags || f.tagCount == 0) return nullptr;
    const char* tag = f.tags[f.tagCount - 1];
    return Empty(tag) ? nullptr : tag;
  }

  // Lists each tag once, in the order functions first use it. It asks TagOf, as Operation does, so
  // the list holds exactly the tags that operations can carry.
  void Tags() {
    std::vector<std::string> tags;
    for (uint32_t i = 0; api_.functions && i < api_.functionCount; ++i) {
      const char* tag = TagOf(api_.functions[i]);
      // The search compares text, not pointers: equal tags of two functions may be separate
      // strings in the table.
      if (tag && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
    }
    Key("tags");
    w_.StartArray();
    for (const std::string& tag : tags) {
      w_.StartObject();
      Member("name", tag);
      w_.EndObject();
    }
    w_.EndArray();
  }

  /// The schema of a value of `kind`; `typeName` names the registered enum or struct of
  /// the value or, for vectors and maps, of their elements.
  void Schema(Kind kind, Kind elementKind, const char* typeName) {
    w_.StartObject();
    SchemaMembers(kind, elementKind, typeName);
    w_.EndObject();
  }

  // Writes the members without the braces, so that TypeSchema can add a field's own description to
  // the same object. Writing no member at all is a valid result: an empty schema accepts any
  // value.
  void SchemaMembers(Kind kind, Kind elementKind, const char* typeName) {
    if (kind == Kind::Enum || kind == Kind::Struct) {
      auto found = components_.find(Text(typeName));
      // A reference to a component that does not exist would make the document invalid, so an
      // unregistered type gets a description in place of "$ref".
      if (found == components_.end()) {
        Member("description", "A value of the unregistered type \"" + std::string(Text(typeName)) + "\"");
        return;
      }
      Member("$ref", "#/components/schemas/" + found->second);
      return;
    }
    // A vector of the struct "A::B" becomes {"type": "array", "items": {"$ref":
    // "#/components/schemas/A.B"}}. A map puts the element schema under "additionalProperties",
    // since its keys are not known beforehand.
    if (kind == Kind::Vector || kind == Kind::Map) {
      Member("type", kind == Kind::Vector ? "array" : "object");
      if (elementKind == Kind::None) return;
      // The table gives one level of element kind: nested containers hold any values.
      Key(kind == Kind::Vector ? "items" : "additionalProperties");
      // Passing None as the inner element kind ends the recursion: a vector of vectors gets items
      // of {"type": "array"} and nothing deeper.
      Schema(elementKind, Kind::None, typeName);
      return;
    }
    for (const ScalarSchema& scalar : kScalars) {
      if (scalar.kind != kind) continue;
      if (scalar.type) Member("type", scalar.type);
      if (scalar.format) Member("format", scalar.format);
      // RawValue copies the digits unquoted and unparsed, which keeps the 64-bit bound exact.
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

  /// Containers travel in a parameter as JSON text.
  static bool IsContainer(Kind kind) {
    // Enums and blobs are left out because they travel as plain strings, an enumerator's name or
    // base64 text.
    return kind == Kind::Object || kind == Kind::Vector || kind == Kind::Struct || kind == Kind::Map;
  }

  // `argument` is null for a capture that no argument declares; the parameter is then described as
  // a plain string.
  void Parameter(const std::string& name, const char* in, bool required, const ExportedArgument* argument) {
    w_.StartObject();
    Member("name", name);
    Member("in", in);
    Key("required");
    w_.Bool(required);
    if (argument && !Empty(argument->description)) Member("description", argument->description);
    // OpenAPI lets a parameter have either "content" or "schema", not both. "content" with a media
    // type says that the value is JSON text.
    if (argument && IsContainer(KindOf(argument->kind))) {
      Key("content");
      w_.StartObject();
      Key("application/json");
      w_.StartObject();
      Key("schema");
      Schema(KindOf(argument->kind), KindOf(argument->elementKind), argument->typeName);
      w_.EndObject();
      w_.EndObject();
    } else {
      Key("schema");
      if (argument) {
        Schema(KindOf(argument->kind), KindOf(argument->elementKind), argument->typeName);
      } else {
        w_.StartObject();
        Member("type", "string");
        w_.EndObject();
      }
    }
    w_.EndObject();
  }

  // The caller chooses `operationId` because ids must be unique in the document and one function
  // may be described under several methods.
  void Operation(const ExportedFunction& f, const PathShape& shape, const std::string& operationId) {
    w_.StartObject();
    Member("operationId", operationId);
    if (!Empty(f.description)) Member("summary", f.description);
    if (!Empty(f.help)) Member("description", f.help);
    if (const char* tag = TagOf(f)) {
      Key("tags");
      w_.StartArray();
      String(tag);
      w_.EndArray();
    }

    std::vector<Argument> arguments = ArgumentsOf(f);
    const ExportedArgument* body = nullptr;
    // OpenAPI identifies a parameter by location and name together, so "id" may appear once in the
    // query and once in a header, but not twice in either.
    std::set<std::pair<std::string, std::string>> declared;  // (in, name)
    Key("parameters");
    w_.StartArray();
    for (const Argument& a : arguments) {
      std::string name = Text(a.record->name);
      bool capture = std::find(shape.captures.begin(), shape.captures.end(), name) != shape.captures.end();
      const char* in = nullptr;
      switch (a.location) {
        case ArgumentLocation::Body:
          // `continue` leaves the switch for the next argument, so a body argument never reaches
          // the parameter list.
          if (!body) body = a.record;  // the request's body binds to the first one only
          continue;
        case ArgumentLocation::Path:
          // A path argument the template does not capture can never be given.
          if (!capture) continue;
          in = "path";
          break;
        case ArgumentLocation::Header: in = "header"; break;
        case ArgumentLocation::Query: in = "query"; break;
        case ArgumentLocation::Any:
        default:
          // Taken from a capture of that name, else from the query (or a header, which a
          // caller of a GET has no reason to prefer).
          in = capture ? "path" : "query";
          break;
      }
      // The first argument with a given location and name wins; a repeated one is left out.
      if (!declared.insert({in, name}).second) continue;
      // OpenAPI demands that path parameters be required, whatever the table says about the
      // argument being optional.
      bool required = std::strcmp(in, "path") == 0 || !a.record->optional;
      Parameter(name, in, required, a.record);
    }
    // Every capture of the template is a parameter, declared by an argument or not.
    for (const std::string& capture : shape.captures)
      if (declared.insert({"path", capture}).second) Parameter(capture, "path", true, nullptr);
    w_.EndArray();

    // The body is held back until here because the "parameters" array must be closed before
    // another member of the operation can start.
    if (body) {
      Key("requestBody");
      w_.StartObject();
      if (!Empty(body->description)) Member("description", body->description);
      Key("required");
      w_.Bool(!body->optional);
      Key("content");
      w_.StartObject();
      for (const char* mediaType : kBodyMediaTypes) {
        Key(mediaType);
        w_.StartObject();
        Key("schema");
        Schema(KindOf(body->kind), KindOf(body->elementKind), body->typeName);
        w_.EndObject();
      }
      w_.EndObject();
      w_.EndObject();
    }

    Key("responses");
    w_.StartObject();
    // A function that returns nothing is described with 204 and no content, any other with 200 and
    // the schema of its result.
    if (KindOf(f.returnKind) == Kind::None) {
      Key("204");
      w_.StartObject();
      Member("description", "Done, with nothing to answer");
      w_.EndObject();
    } else {
      Key("200");
      w_.StartObject();
      Member("description", "The result");
      Key("content");
      w_.StartObject();
      Key("application/json");
      w_.StartObject();
      Key("schema");
      Schema(KindOf(f.returnKind), KindOf(f.returnElementKind), f.returnTypeName);
      w_.EndObject();
      w_.EndObject();
      w_.EndObject();
    }
    // The ranges stand for all codes from 400 to 499 and from 500 to 599, which share one response
    // defined in Components.
    for (const char* range : {"4XX", "5XX"}) {
      Key(range);
      w_.StartObject();
      Member("$ref", "#/components/responses/Error");
      w_.EndObject();
    }
    w_.EndObject();
    w_.EndObject();
  }

  void Paths() {
    // Functions grouped by path in table order; the first function of a method and
    // path is the one a request reaches, so it alone is described.
    std::vector<std::pair<PathShape, std::vector<const ExportedFunction*>>> paths;
    // Grouping comes first because JSON is written forward: all methods of a path must be known
    // before its object is opened, and a path may appear as a key only once.
    for (uint32_t i = 0; api_.functions && i < api_.functionCount; ++i) {
      const ExportedFunction& f = api_.functions[i];
      PathShape shape = ShapeOf(Text(f.routeTemplate));
      // Compares the rewritten paths, so "/files/{rest}" and "/files/{+rest}" fall into one entry.
      // Different capture names make different entries.
      auto same = [&](const auto& entry) { return entry.first.path == shape.path; };
      auto found = std::find_if(paths.begin(), paths.end(), same);
      // Inserting may move the vector's storage, so `found` takes the iterator that insert
      // returns. `shape` has been moved from and must not be used after this.
      if (found == paths.end()) found = paths.insert(paths.end(), {std::move(shape), {}});
      found->second.push_back(&f);
    }

    Key("paths");
    w_.StartObject();
    for (const auto& [shape, functions] : paths) {
      Key(shape.path);
      w_.StartObject();
      // Holds every method already described for this path, whether registered by name or through
      // a function for any method.
      std::set<std::string> methods;
      std::vector<const ExportedFunction*> custom;
      for (const ExportedFunction* f : functions) {
        HttpMethod method = HttpMethodFromCode(f->method);
        if (method == HttpMethod::Custom) {
          // Set aside because custom methods go into an object of their own, which can only be
          // opened once the standard methods are written.
          custom.push_back(f);
          continue;
        }
        if (method != HttpMethod::None) {
          std::string name = OpenApiMethodName(method);
          if (!methods.insert(name).second) continue;
          Key(name);
          Operation(*f, shape, Text(f->name));
          continue;
        }
        // Fills only the methods still free. After a function for GET, one for any method is
        // described under put, post, patch and delete; if it comes first, the later GET is left
        // out. The suffix keeps the ids apart, as in "Name_put" and "Name_post".
        for (HttpMethod any : kAnyMethods) {
          std::string name = OpenApiMethodName(any);
          if (!methods.insert(name).second) continue;
          Key(name);
          Operation(*f, shape, std::string(Text(f->name)) + "_" + name);
        }
      }
      // OpenAPI 3.1 has no place for other methods: they go under an extension.
      if (!custom.empty()) {
        Key("x-custom-methods");
        w_.StartObject();
        for (const ExportedFunction* f : custom) {
          // The "x-" prefix exists only in the set: it keeps a custom method spelled "get" from
          // being taken for the standard one. The key written below is the method as registered.
          if (!methods.insert("x-" + std::string(Text(f->customMethod))).second) continue;
          Key(std::string(Text(f->customMethod)));
          Operation(*f, shape, Text(f->name));
        }
        w_.EndObject();
      }
      w_.EndObject();
    }
    w_.EndObject();
  }

  void TypeSchema(const ExportedType& type) {
    w_.StartObject();
    if (!Empty(type.description)) Member("description", type.description);
    // `count` measures whichever array the type has. With both present, the type is treated as a
    // struct.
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
    // A type with neither array still gets an object schema, with empty properties. No "required"
    // list is written, so the schema does not insist on any field.
    Member("type", "object");
    Key("properties");
    w_.StartObject();
    for (uint32_t i = 0; type.fields && i < type.count; ++i) {
      const ExportedField& field = type.fields[i];
      Key(std::string(Text(field.name)));
      w_.StartObject();
      // OpenAPI 3.1 allows other members beside "$ref", so a field of a registered type can carry
      // a description of its own.
      SchemaMembers(KindOf(field.kind), KindOf(field.elementKind), field.typeName);
      if (!Empty(field.description)) Member("description", field.description);
      w_.EndObject();
    }
    w_.EndObject();
    w_.EndObject();
  }

  void Components() {
    Key("components");
    w_.StartObject();
    Key("schemas");
    w_.StartObject();
    for (uint32_t i = 0; api_.types && i < api_.typeCount; ++i) {
      // at() finds every name because the constructor registered the same table. Schemas come out
      // in table order, not in the map's sorted order.
      Key(components_.at(Text(api_.types[i].name)));
      TypeSchema(api_.types[i]);
    }
    w_.EndObject();

    Key("responses");
    w_.StartObject();
    // Operation refers to this key as "#/components/responses/Error"; renaming it here alone would
    // break the failure responses of every operation.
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
    // The name that the root "security" member refers to.
    Key("basicAuth");
    w_.StartObject();
    Member("type", "http");
    Member("scheme", "basic");
    Member("description", "User \"devcore\"; the password is in the run directory's local-api.url.");
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  // OpenAPI has no place for these events, so they go under an "x-" extension, which readers that
  // do not know it may ignore. The array is written even when there are none.
  void Events() {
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
      // Events keep all their tags, where an operation is given only its last.
      for (uint32_t t = 0; event.tags && t < event.tagCount; ++t) w_.String(Text(event.tags[t]));
      w_.EndArray();
      if (!Empty(event.payloadTypeName)) {
        Key("payload");
        // Passed as a struct so that the name is looked up among the components: a registered type
        // gives a reference, any other a description naming it.
        Schema(Kind::Struct, Kind::None, event.payloadTypeName);
      }
      w_.EndObject();
    }
    w_.EndArray();
  }

  // Borrowed, not copied: the table and its strings must stay alive until Write returns.
  const ExportedApi& api_;
  std::map<std::string, std::string> components_;  // registered name -> component name
  // Must stay declared before w_: members are constructed in declaration order, and the writer is
  // built on this buffer.
  rapidjson::StringBuffer buffer_;
  Writer w_;
};

}  // namespace

std::string OpenApiDocument(const ExportedApi& api, const OpenApiInfo& info) {
  // Each call builds a new writer, so nothing carries over from one document to the next. A table
  // with null arrays gives a document whose lists are empty.
  return DocumentWriter(api).Write(info);
}

}  // namespace Varn::DevCore
