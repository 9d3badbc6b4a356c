// OpenApiPaths.cpp - the paths of the OpenAPI document: one operation per exported
// function, under its method, with its parameters, request body and answers.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "description/OpenApiWriter.h"

namespace Varn::DevCore::OpenApiParts {
namespace {

/// A function registered for any method is described under each method the local API
/// forwards, in this order.
constexpr HttpMethod kAnyMethods[] = {HttpMethod::Get, HttpMethod::Put, HttpMethod::Post, HttpMethod::Patch,
                                      HttpMethod::Delete};

/// OpenAPI's name of a method: its text in lower case.
std::string OpenApiMethodName(HttpMethod method) {
  std::string name = HttpMethodText(method);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

constexpr const char* kBodyMediaTypes[] = {"application/json", "application/x-yaml", "application/x-msgpack"};

PathShape ShapeOf(std::string_view routeTemplate) {
  PathShape shape;
  if (routeTemplate.empty() || routeTemplate.front() != '/') shape.path = "/";
  for (size_t i = 0; i < routeTemplate.size();) {
    size_t close = routeTemplate[i] == '{' ? routeTemplate.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      shape.path += routeTemplate[i++];
      continue;
    }
    std::string_view name = routeTemplate.substr(i + 1, close - i - 1);
    if (!name.empty() && (name.front() == '+' || name.front() == '#')) name.remove_prefix(1);
    shape.path += "{" + std::string(name) + "}";
    shape.captures.emplace_back(name);
    i = close + 1;
  }
  return shape;
}

/// One argument of a function with the location the table gives it.
struct Argument {
  const ExportedArgument* record;
  ArgumentLocation location;
};

std::vector<Argument> ArgumentsOf(const ExportedFunction& f) {
  std::vector<Argument> arguments;
  const ExportedArgumentLocation* location = f.argumentLocations;
  for (uint32_t i = 0; f.arguments && i < f.argumentCount; ++i) {
    arguments.push_back({&f.arguments[i], location ? static_cast<ArgumentLocation>(location->location) : ArgumentLocation::Any});
    if (location) location = location->next;
  }
  return arguments;
}

}  // namespace

void DocumentWriter::Parameter(const std::string& name, const char* in, bool required, const ExportedArgument* argument) {
  w_.StartObject();
  Member("name", name);
  Member("in", in);
  Key("required");
  w_.Bool(required);
  if (argument && !Empty(argument->description)) Member("description", argument->description);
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

void DocumentWriter::Operation(const ExportedFunction& f, const PathShape& shape, const std::string& operationId) {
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
  std::set<std::pair<std::string, std::string>> declared;  // (in, name)
  Key("parameters");
  w_.StartArray();
  for (const Argument& a : arguments) {
    std::string name = Text(a.record->name);
    bool capture = std::find(shape.captures.begin(), shape.captures.end(), name) != shape.captures.end();
    const char* in = nullptr;
    switch (a.location) {
      case ArgumentLocation::Body:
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
    if (!declared.insert({in, name}).second) continue;
    bool required = std::strcmp(in, "path") == 0 || !a.record->optional;
    Parameter(name, in, required, a.record);
  }
  // Every capture of the template is a parameter, declared by an argument or not.
  for (const std::string& capture : shape.captures)
    if (declared.insert({"path", capture}).second) Parameter(capture, "path", true, nullptr);
  w_.EndArray();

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
  for (const char* range : {"4XX", "5XX"}) {
    Key(range);
    w_.StartObject();
    Member("$ref", "#/components/responses/Error");
    w_.EndObject();
  }
  w_.EndObject();
  w_.EndObject();
}

void DocumentWriter::Paths() {
  // Functions grouped by path in table order; the first function of a method and
  // path is the one a request reaches, so it alone is described.
  std::vector<std::pair<PathShape, std::vector<const ExportedFunction*>>> paths;
  for (uint32_t i = 0; api_.functions && i < api_.functionCount; ++i) {
    const ExportedFunction& f = api_.functions[i];
    PathShape shape = ShapeOf(Text(f.routeTemplate));
    if (info_.coreDocuments && IsCorePath(shape.path)) continue;  // never reaches the plug-in
    auto same = [&](const auto& entry) { return entry.first.path == shape.path; };
    auto found = std::find_if(paths.begin(), paths.end(), same);
    if (found == paths.end()) found = paths.insert(paths.end(), {std::move(shape), {}});
    found->second.push_back(&f);
  }

  Key("paths");
  w_.StartObject();
  for (const auto& [shape, functions] : paths) {
    Key(shape.path);
    w_.StartObject();
    std::set<std::string> methods;
    std::vector<const ExportedFunction*> custom;
    for (const ExportedFunction* f : functions) {
      HttpMethod method = HttpMethodFromCode(f->method);
      if (method == HttpMethod::Custom) {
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
        if (!methods.insert("x-" + std::string(Text(f->customMethod))).second) continue;
        Key(std::string(Text(f->customMethod)));
        Operation(*f, shape, Text(f->name));
      }
      w_.EndObject();
    }
    w_.EndObject();
  }
  if (info_.coreDocuments) CorePaths();
  w_.EndObject();
}

}  // namespace Varn::DevCore::OpenApiParts
