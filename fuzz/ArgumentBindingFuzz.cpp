// ArgumentBindingFuzz.cpp - requests assembled from the bytes, through the route callback
// of a dispatcher whose routes take arguments of every kind from every location. The
// response record is well formed whatever the request held, and its release returns
// every block it took.
//
// Input, line by line:
//   FMpath?query         F picks the function ('a'...; '!' for no route context), M the
//                        method code ('0'...'9', any other byte is its own code)
//   name:value           a header (":v" has a null name, "n" a null value)
//   @name=JSON           a named value ("@=JSON" is positional; text that is not JSON
//                        becomes a string)
//   !NAME                the custom method's name
//   (empty line)
//   content type         "-" for none
//   body...              the rest, bytes; no body when the input ends before this line
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "diagnostics/MemoryCounters.h"
#include "encodings/Json.h"
#include "remoting/HostValues.h"
#include "remoting/RemotingDispatcher.h"

namespace {

using namespace Varn;

// Turns one fuzz input into a CoreRequest, sends it through RemotingRouteCallback and aborts if
// the response record is inconsistent or memory use has changed after its release. The dispatcher
// is built once, on first use, and shared by all inputs; its route contexts come from the exported
// API. Parsing first collects owned strings and host values, and only then are the pointer arrays
// of the request built over them. That storage has to stay unchanged until the callback returns.
struct Filter {
  int32_t a = 0;
  std::string s;
  std::vector<int64_t> list;
};

// The gap between 1 and 7 leaves integers such as 3 that match no enumerator.
enum class Color : int32_t { Red = 0, Green = 1, Blue = 7 };

struct Document {
  std::string type;
  std::optional<std::string> note;
  Filter filter;
  Color color = Color::Red;
  std::map<std::string, std::string> tags;
  std::vector<Filter> filters;
  std::vector<uint8_t> blob;
  double ratio = 0;
};

/// Echoes the arguments as bound, before any conversion.
RemotingResponse Echo(const RemotingRequest& request) {
  BindingProperty all;
  // Done before the loop so that a request without arguments still yields a collection.
  all.MakeCollection();
  for (const BindingProperty& argument : request.arguments) all.Append() = argument;
  RemotingResponse response;
  response.result = BindingResult(all);
  return response;
}

RemotingDispatcher& Dispatcher() {
  // Never deleted, so the route contexts stay valid for every later input. The types come first,
  // then the routes, and BuildExportedApi last.
  static RemotingDispatcher* dispatcher = [] {
    auto* d = new RemotingDispatcher();
    d->Registry().RegisterStruct<Filter>("Fuzz::Filter")
        .Field("a", &Filter::a)
        .Field("s", &Filter::s)
        .Field("list", &Filter::list);
    d->Registry().RegisterEnum<Color>("Fuzz::Color").Enumerator("Red", 0).Enumerator("Green", 1).Enumerator("Blue", 7);
    d->Registry().RegisterStruct<Document>("Fuzz::Document")
        .Field("type", &Document::type)
        .Field("note", &Document::note)
        .Field("filter", &Document::filter)
        .Field("color", &Document::color)
        .Field("tags", &Document::tags)
        .Field("filters", &Document::filters)
        .Field("blob", &Document::blob)
        .Field("ratio", &Document::ratio);
    // A BindingProperty parameter says nothing about its element type, so the list argument gets
    // this explicit one.
    const BindingTypeIdentifier vectorOfText{BindingTypeKind::Vector, BindingTypeKind::String, nullptr};
    // The seven parameters after the request pair in order with the seven locations declared
    // below. The handler ignores their values; they make the binding convert each argument.
    d->Register(HttpMethod::Get, "/f/v1/echo/{id}",
                [](const RemotingRequest& request, std::string, std::optional<std::string>, bool, BindingProperty,
                   BindingProperty, std::optional<std::string>, BindingProperty) { return Echo(request); })
        .Path("id")
        .Query("hash")
        .Query("flag")
        .Query("filter", {}, {BindingTypeKind::Struct, BindingTypeKind::None, nullptr})
        .Query("list", {}, vectorOfText)
        .Header("myHeader")
        .Any("anything");
    d->Register(HttpMethod::Put, "/f/v1/doc/{kind}",
                [](std::string kind, Document document) {
                  document.type += kind;
                  return document;
                })
        .Path("kind")
        .Body("document");
    d->Register(HttpMethod::Post, "/f/v1/raw", [](BindingProperty body) { return body; }).Body("body");
    d->Register(HttpMethod::Post, "/f/v1/text", [](std::string text) { return static_cast<uint64_t>(text.size()); })
        .Body("text");
    // With rest "a/b", no size, no ratio and small 3, the result is "a/b00.0000003", as to_string
    // writes a double with six decimals.
    d->Register(HttpMethod::Get, "/f/v1/files/{+rest}",
                [](std::string rest, std::optional<uint64_t> size, std::optional<double> ratio, int8_t small) {
                  return rest + std::to_string(size.value_or(0)) + std::to_string(ratio.value_or(0)) +
                         std::to_string(small);
                })
        .Path("rest")
        .Query("size")
        .Query("ratio")
        .Any("small");
    d->Register(HttpMethod::Get, "/f/v1/page{#part}", [](std::string part, Filter filter) { return part + filter.s; })
        .Path("part")
        .Query("filter");
    // Two placeholders share the last segment, split by a dash. Values 5, Blue and a two-element
    // list give "572".
    d->Register(HttpMethod::Delete, "/f/v1/items/{a}/{b}-{c}",
                [](int64_t a, Color b, std::vector<int32_t> c) { return std::to_string(a) + std::to_string(int(b)) +
                                                                       std::to_string(c.size()); })
        .Path("a")
        .Path("b")
        .Path("c");
    d->Register(HttpMethod::Custom, "/f/v1/purge", [](const RemotingRequest& request) { return Echo(request); })
        .CustomMethod("PURGE");
    d->Register(HttpMethod::Patch, "/f/v1/map",
                [](std::map<std::string, int32_t> counts, std::vector<Filter> filters, std::vector<uint8_t> blob) {
                  return counts.size() + filters.size() + blob.size();
                })
        .Body("counts")
        .Query("filters")
        .Header("blob");
    d->Register(HttpMethod::None, "/f/v1/any/{document}",
                [](std::optional<Document> document) { return document.has_value(); })
        .Any("document");
    // Takes no arguments and reports an error along with a status and headers, one with an empty
    // value, so a failed response can be checked beyond binding errors.
    d->Register(HttpMethod::Get, "/f/v1/fails", [] {
      RemotingResponse response;
      response.status = 418;
      response.contentType = "text/plain";
      response.headers = {{"X-One", "1"}, {"X-Two", ""}};
      response.SetError("refused");
      return response;
    });
    d->BuildExportedApi();
    return d;
  }();
  return *dispatcher;
}

// The difference of two running totals; it has meaning only when compared with another reading.
uint64_t BytesInUse() {
  MemorySnapshot snapshot = ReadMemoryCounters();
  return snapshot.bytesAllocated - snapshot.bytesFreed;
}

// '7' gives 7 and 'P' gives 80. The cast through uint8_t keeps bytes above 127 in 128 to 255 where
// char is signed.
uint32_t MethodCode(char c) { return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint8_t>(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportedApi& api = *Dispatcher().Exported();
  Fuzz::Cursor cursor(data, size);
  std::string first(cursor.Line());
  // Both the function and the method byte are needed; the path after them may be empty.
  if (first.size() < 2) return 0;
  const RouteContext* context = nullptr;
  if (first[0] != '!')
    context = api.functions[static_cast<uint8_t>(first[0] - 'a') % api.functionCount].routeContext;

  // Indices are stored because growing this vector can move the strings and leave earlier c_str()
  // pointers dangling.
  std::vector<std::string> texts;  // header names and values, pointed at once all are read
  std::vector<std::pair<int, int>> headerIndices;  // -1: null
  std::vector<std::pair<std::optional<std::string>, HostValue>> named;
  std::optional<std::string> customMethod;
  while (!cursor.Empty()) {
    std::string_view line = cursor.Line();
    if (line.empty()) break;
    if (line.front() == '@') {
      size_t equals = line.find('=');
      // For "@id=5" the sign is at 3, so two characters from position 1 give "id". Without a sign
      // the name is the rest of the line and the JSON is empty.
      std::string_view name = line.substr(1, equals == std::string_view::npos ? equals : equals - 1);
      std::string_view json = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
      BindingResult value = FromJson(std::string(json));
      BindingProperty text;
      text.SetString(json);
      HostValue host{};
      ToHostValue(host, value.IsOk() ? value.Value() : text, nullptr);
      named.emplace_back(name.empty() ? std::nullopt : std::optional<std::string>(name), host);
      continue;
    }
    if (line.front() == '!') {
      customMethod = std::string(line.substr(1));
      continue;
    }
    size_t colon = line.find(':');
    int name = -1, value = -1;
    // Only a leading colon makes the name null. "n:" has an empty value rather than a null one.
    if (colon != 0) {
      texts.emplace_back(line.substr(0, colon));
      name = static_cast<int>(texts.size() - 1);
    }
    if (colon != std::string_view::npos) {
      texts.emplace_back(line.substr(colon + 1));
      value = static_cast<int>(texts.size() - 1);
    }
    headerIndices.emplace_back(name, value);
  }
  std::optional<std::string> contentType;
  std::optional<std::string> body;
  if (!cursor.Empty()) {
    std::string_view type = cursor.Line();
    if (type != "-") contentType = std::string(type);
    // Set even when nothing follows the content type, so an empty body is distinct from an absent
    // one.
    body = std::string(cursor.Rest());
  }

  // From here on texts and named no longer grow, so pointers into them hold through the callback.
  std::vector<HostHeader> headers;
  for (const auto& [name, value] : headerIndices)
    headers.push_back({name < 0 ? nullptr : texts[name].c_str(), value < 0 ? nullptr : texts[value].c_str()});
  std::vector<HostNamedValue> namedValues;
  for (const auto& [name, value] : named) namedValues.push_back({name ? name->c_str() : nullptr, value});
  std::string path = first.substr(2);

  CoreRequest request{};
  request.method = MethodCode(first[1]);
  request.path = path.c_str();
  request.namedValues = namedValues.empty() ? nullptr : namedValues.data();
  request.namedValueCount = static_cast<uint32_t>(namedValues.size());
  request.routeContext = context;
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<uint32_t>(headers.size());
  request.contentType = contentType ? contentType->c_str() : nullptr;
  // A present but empty body passes a non-null pointer with length 0.
  request.body = body ? reinterpret_cast<const uint8_t*>(body->data()) : nullptr;
  request.bodyLength = body ? static_cast<uint32_t>(body->size()) : 0;
  request.pluginHandle = 9;
  request.customMethod = customMethod ? customMethod->c_str() : nullptr;

  // Read after the request is complete, so the harness's own storage counts equally on both sides
  // of the comparison.
  uint64_t before = BytesInUse();
  CoreResponse response{};
  RemotingRouteCallback(&response, &request);
  if (response.release != &ReleaseCoreResponse) std::abort();
  // The failed flag and the error text must agree: both set or neither.
  if (response.failed ? !response.error : response.error != nullptr) std::abort();
  if (response.failed && response.body.kind != kHostEmpty) std::abort();
  if (!response.contentType && !response.failed) std::abort();  // failures before dispatch carry none
  if (response.headerCount != 0 && !response.headers) std::abort();
  response.release(&response);
  // Any difference aborts, whether blocks were left over or too much was freed.
  if (BytesInUse() != before) std::abort();

  // Released only after the comparison, because freeing these values earlier would disturb the
  // count. The copies in namedValues are not released separately.
  for (auto& [name, value] : named) ReleaseHostValue(value);
  return 0;
}
