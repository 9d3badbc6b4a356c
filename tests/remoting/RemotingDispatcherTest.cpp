// RemotingDispatcherTest.cpp - requests through the route callback as the core makes
// them: argument binding from every source, dispatch outcomes, response records and
// the exported table.
#include "remoting/RemotingDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HostJson.h"
#include "PackedField.h"
#include "diagnostics/Format.h"
#include "diagnostics/MemoryCounters.h"
#include "encodings/DecodeLimits.h"
#include "remoting/HostValues.h"

namespace Varn {
namespace {

using Testing::Field;

// Registered as "Test::Filter" with its one field, so the same type serves the typed route, which
// reads f.a natively, and the type table, which must report its name, size and field.
struct Filter {
  int32_t a = 0;
};

/// What the core would send: the request record's parts.
struct Request {
  // Tests fill this struct by position, as in {2, path, headers}, so method, path and headers must
  // stay the first three members in this order. The number is compared with the table's method: 2
  // is GET, 6 POST, 7 PUT and 8 a custom method.
  uint32_t method = 2;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* contentType = nullptr;
  // Unset sends a null pointer with length 0, while an empty string sends a real pointer with
  // length 0.
  std::optional<std::string> body;
  std::vector<std::pair<const char*, std::string>> named;  // name (null: positional), JSON
  const char* customMethod = nullptr;
};

/// What the core reads back from the response record.
struct Outcome {
  // Holds copies only, because Call releases the response record before it returns; a pointer kept
  // from the record would dangle.
  bool failed = false;
  std::string error;
  uint32_t status = 0;
  std::string body;  // JSON of the host value
  std::string contentType;
  // Compared by address, since after copying, the shared empty text and any other empty text look
  // the same.
  bool sharedEmptyContentType = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// A dispatcher with test routes; requests go through the exported table's callbacks.
class DispatcherTest : public testing::Test {
 protected:
  // Runs before each test on a fresh dispatcher. Registration comes first and the export last,
  // because the table is built once and the tests look their functions up in it.
  void SetUp() override {
    dispatcher.Registry().RegisterStruct<Filter>("Test::Filter").Field("a", &Filter::a);
    const BindingTypeIdentifier vectorOfText{BindingTypeKind::Vector, BindingTypeKind::String, nullptr};
    // Echoes the bound values: shows binding before any native conversion.
    dispatcher
        .Register(HttpMethod::Get, "/t/v1/echo/{id}",
                  [](const RemotingRequest& request, std::string, std::optional<std::string>, bool, BindingProperty,
                     BindingProperty, std::optional<std::string>, BindingProperty) {
                    // The typed parameters go unused here; they only fix each argument's kind and
                    // whether it is optional. The raw request comes first and takes no argument
                    // name, so seven parameters remain for the seven names bound below.
                    BindingProperty all;
                    all.MakeCollection();
                    for (const BindingProperty& argument : request.arguments) all.Append() = argument;
                    RemotingResponse response;
                    response.result = BindingResult(all);
                    return response;
                  })
        .Path("id")
        .Query("hash")
        .Query("flag")
        .Query("filter", {}, {BindingTypeKind::Struct, BindingTypeKind::None, nullptr})
        .Query("list", {}, vectorOfText)
        .Header("myHeader")
        .Any("anything");
    // The trailing "/" is deliberate: requests and lookups use "/t/v1/doc", so this route is found
    // only if registration drops the slash.
    dispatcher.Register(HttpMethod::Put, "/t/v1/doc/", [](BindingProperty doc) { return doc; }).Body("doc");
    dispatcher.Register(HttpMethod::Post, "/t/v1/nobody", [] { return true; });
    // Both arguments need conversion, the path text to an integer and the query to a struct.
    // "/t/v1/typed/40" with f={"a":2} gives 40 + 2 = 42, while "abc" for n must end in an error.
    dispatcher.Register(HttpMethod::Get, "/t/v1/typed/{n}", [](int32_t n, Filter f) { return n + f.a; })
        .Path("n")
        .Query("f");
    dispatcher
        .Register(HttpMethod::Get, "/t/v1/created",
                  [] {
                    // Sets status, content type, headers and result, so that each field of the
                    // record can be checked. The handler's return type says nothing about the
                    // value inside, which is why Returns declares a string for the exported table.
                    RemotingResponse response;
                    response.status = 201;
                    response.contentType = "application/json";
                    response.headers = {{"X-Id", "7"}};
                    response.result = BindingResult(BindingProperty());
                    response.result.Value().SetString("made");
                    return response;
                  })
        .Returns<std::string>(dispatcher.Registry());
    // Reports failure through the response, in contrast to the throwing route below: the handler's
    // text reaches the caller and the status stays 0.
    dispatcher.Register(HttpMethod::Get, "/t/v1/fails", [] {
      RemotingResponse response;
      response.SetError("it broke");
      return response;
    });
    // The return type is spelled out because a lambda whose body only throws would otherwise
    // deduce void.
    dispatcher.Register(HttpMethod::Get, "/t/v1/throws", []() -> bool { throw std::runtime_error("boom"); });
    dispatcher
        .Register(HttpMethod::Custom, "/t/v1/purge",
                  [](const RemotingRequest& request) {
                    // Writes what the handler was given into one structure, so a single JSON
                    // comparison covers method, custom method, path and headers. The "h-" prefix
                    // keeps a header from overwriting the members set before it.
                    BindingProperty seen;
                    seen.MakeStructure();
                    seen.MemberRef("method").SetInt64(static_cast<int64_t>(request.method));
                    seen.MemberRef("custom").SetString(request.customMethod);
                    seen.MemberRef("path").SetString(request.path);
                    for (const auto& [name, value] : request.headers) seen.MemberRef("h-" + name).SetString(value);
                    RemotingResponse response;
                    response.result = BindingResult(seen);
                    return response;
                  })
        .CustomMethod("PURGE");
    // The same method and route again: the first registration stays.
    dispatcher.Register(HttpMethod::Post, "/t/v1/nobody", [](std::string) { return false; }).Query("late");
    // Points into the dispatcher's own table. It must follow the last registration, as a later
    // BuildExportedApi call hands back this same table.
    api = &dispatcher.BuildExportedApi();
  }

  // Compares by number and by text with the stored template, which has lost any trailing "/". The
  // custom method name is not compared, so a request with another custom name still finds the
  // function and is refused only in the callback.
  const ExportedFunction* FunctionFor(uint32_t method, std::string_view routeTemplate) const {
    for (uint32_t i = 0; i < api->functionCount; ++i)
      if (api->functions[i].method == method && routeTemplate == api->functions[i].routeTemplate)
        return &api->functions[i];
    return nullptr;
  }

  /// Calls the route callback of the function registered for `routeTemplate` as the core does.
  Outcome Call(const char* routeTemplate, const Request& r) {
    // The template only picks whose callback and context are used; the path travels separately in
    // the request. A test can therefore pair the echo function with "/t/v1/other" to see how an
    // unmatched path is answered.
    const ExportedFunction* function = FunctionFor(r.method, routeTemplate);
    // An ASSERT cannot be used in a function that returns a value, so the check is an EXPECT
    // followed by an explicit return that avoids the null dereference.
    EXPECT_NE(function, nullptr) << routeTemplate;
    if (!function) return {};
    std::vector<HostHeader> headers;
    // These entries borrow the character data of r.headers, which outlives the callback below.
    for (const auto& [name, value] : r.headers) headers.push_back({name.c_str(), value.c_str()});
    // Sized before filling, so each converted value stays at the address that the request record
    // receives. A null name marks the value as positional.
    std::vector<HostNamedValue> named(r.named.size());
    for (size_t i = 0; i < r.named.size(); ++i) {
      named[i].name = r.named[i].first;
      Host::JsonToHostValue(r.named[i].second, named[i].value);
    }
    CoreRequest request{};
    request.method = r.method;
    // The path carries its query string with it; there is no separate field for the query here.
    request.path = r.path.c_str();
    request.namedValues = named.data();
    request.namedValueCount = static_cast<uint32_t>(named.size());
    // The callback is a plain function shared by all routes, so this context is what leads it back
    // to the dispatcher.
    request.routeContext = function->routeContext;
    request.headers = headers.data();
    request.headerCount = static_cast<uint32_t>(headers.size());
    request.contentType = r.contentType;
    request.body = r.body ? reinterpret_cast<const uint8_t*>(r.body->data()) : nullptr;
    request.bodyLength = r.body ? static_cast<uint32_t>(r.body->size()) : 0;
    request.pluginHandle = 3;
    request.customMethod = r.customMethod;
    // Zeroed first, so a field the callback leaves alone reads as 0 or null, and the checks below
    // can tell that it was not set.
    CoreResponse response{};
    function->routeCallback(&response, &request);
    // Freed before the response is read, so the response must not refer to values of the request.
    for (HostNamedValue& value : named) Host::FreeHostValue(value.value);

    Outcome outcome;
    outcome.failed = response.failed != 0;
    // A missing error becomes an empty text, because constructing a string from a null pointer is
    // undefined. A missing content type instead becomes "(null)", which keeps it apart from an
    // empty one.
    outcome.error = response.error ? response.error : "";
    outcome.status = response.status;
    outcome.body = Host::HostValueToJson(response.body);
    outcome.contentType = response.contentType ? response.contentType : "(null)";
    outcome.sharedEmptyContentType = response.contentType == SharedEmptyText();
    for (uint32_t i = 0; i < response.headerCount; ++i)
      outcome.headers.emplace_back(response.headers[i].name, response.headers[i].value);
    ResponseReleaseFunction release = response.release;  // a packed field: read, not bound
    // Checked on every call, so failed and unmatched requests must also hand over the release
    // function.
    EXPECT_EQ(release, &ReleaseCoreResponse);
    // Comes after the last read of the record. The memory tests count on it: without this call the
    // bytes held by each response would stay in use.
    if (release) release(&response);
    return outcome;
  }

  RemotingDispatcher dispatcher;
  // Points into the dispatcher above and is valid only as long as that lives.
  const ExportedApi* api = nullptr;
};

constexpr const char* kEcho = "/t/v1/echo/{id}";
// [id, hash, flag, filter, list, myHeader, anything] before conversion.
// Built whole: echoes of long paths exceed the formatter's limit.
std::string Echo(std::string_view id, std::string_view hash, std::string_view flag, std::string_view filter,
                 std::string_view list, std::string_view header, std::string_view anything = "null") {
  // Each part is JSON text, so a string needs its own quotes: "\"x\"" is a text, "null" an unbound
  // argument. Every part is followed by a comma, and the last comma is then overwritten by the
  // closing bracket, as in ["x",null,false,null,null,null,null].
  std::string out = "[";
  for (std::string_view part : {id, hash, flag, filter, list, header, anything}) out.append(part).append(",");
  out.back() = ']';
  return out;
}

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Each source of a text argument, and each way binding one fails.
TEST_F(DispatcherTest, BindingFromTexts) {
  // One expected text serves both outcomes: the loop compares it with the error if the call failed
  // and with the echoed arguments otherwise.
  struct Row {
    const char* name;
    Request request;
    std::string expected;  // the echoed arguments, or the error text
  };
  const char* function = "GetTV1EchoById";
  // Dotted paths at the nesting limit and one level beyond it.
  std::string deepest = "/t/v1/echo/x?filter", tooDeep, nested = "\"v\"";
  // Path and expected value grow together. After two rounds the path ends in "filter.a.a" and the
  // value is {"a":{"a":"v"}}; after the last round both are exactly at the limit.
  for (size_t i = 0; i < kMaxNestingDepth; ++i) {
    deepest += ".a";
    nested = "{\"a\":" + nested + "}";
  }
  // Must be taken before "=v" is appended to the other path, otherwise the extra ".a" would land
  // in the value instead of the key.
  tooDeep = deepest + ".a=v";
  deepest += "=v";
  // Indices follow C notation: "0x2" is 2 and "010" is 8, hence eight nulls before the value. On
  // the budget: "list.1000=v" is 11 bytes, worth 44, so the minimum of 1,024 applies and its 1,001
  // elements fit. "list.600.600" would need 601 + 601 = 1,202. In the shared case 701 and 1,001
  // would each fit alone, but not together. The offset in the bad JSON row counts decoded
  // characters: "[1," ends at 3.
  const Row rows[] = {
      {"capture only", {2, "/t/v1/echo/a%20b"}, Echo("\"a b\"", "null", "false", "null", "null", "null")},
      {"query", {2, "/t/v1/echo/x?hash=abc"}, Echo("\"x\"", "\"abc\"", "false", "null", "null", "null")},
      {"repeated key", {2, "/t/v1/echo/x?hash=1&hash=2"}, Echo("\"x\"", "\"2\"", "false", "null", "null", "null")},
      {"decoded key and value", {2, "/t/v1/echo/x?h%61sh=a+b%26"},
       Echo("\"x\"", "\"a b&\"", "false", "null", "null", "null")},
      {"empty key", {2, "/t/v1/echo/x?hash=1&&flag"}, Format("Unknown argument '' for '%1'.", function)},
      {"trailing &", {2, "/t/v1/echo/x?hash=1&"}, Format("Unknown argument '' for '%1'.", function)},
      {"unknown key", {2, "/t/v1/echo/x?nope=1"}, Format("Unknown argument 'nope' for '%1'.", function)},
      {"capture name in the query", {2, "/t/v1/echo/x?id=5"},
       Format("Argument 'id' for '%1' was specified in an invalid location.", function)},
      {"any location", {2, "/t/v1/echo/x?anything=5"}, Echo("\"x\"", "null", "false", "null", "null", "null", "\"5\"")},
      {"bool flag without text", {2, "/t/v1/echo/x?flag"}, Echo("\"x\"", "null", "true", "null", "null", "null")},
      {"text needs a value", {2, "/t/v1/echo/x?hash"}, "Expected value for argument 'hash'."},
      {"struct as JSON", {2, "/t/v1/echo/x?filter=%7B%22a%22%3A1%7D"},
       Echo("\"x\"", "null", "false", "{\"a\":1}", "null", "null")},
      {"struct as text", {2, "/t/v1/echo/x?filter=abc"}, Echo("\"x\"", "null", "false", "\"abc\"", "null", "null")},
      {"struct as YAML", {2, "/t/v1/echo/x?filter=---%0Aa%3A%202"},
       Echo("\"x\"", "null", "false", "{\"a\":2}", "null", "null")},
      {"struct as bad JSON", {2, "/t/v1/echo/x?filter=%5B1%2C"},
       Format("Couldn't deserialize JSON value for parameter 'filter' of '%1': Error: Invalid value. at offset 3.",
              function)},
      {"struct member", {2, "/t/v1/echo/x?filter.a=1"}, Echo("\"x\"", "null", "false", "{\"a\":\"1\"}", "null", "null")},
      {"empty struct", {2, "/t/v1/echo/x?filter"}, Echo("\"x\"", "null", "false", "{}", "null", "null")},
      {"hex index", {2, "/t/v1/echo/x?list.0x2=v"}, Echo("\"x\"", "null", "false", "null", "[null,null,\"v\"]", "null")},
      {"octal index", {2, "/t/v1/echo/x?list.010=v"},
       Echo("\"x\"", "null", "false", "null", "[null,null,null,null,null,null,null,null,\"v\"]", "null")},
      {"index with a tail", {2, "/t/v1/echo/x?list.2x=v"}, "Index 2x is in an incorrect format"},
      {"index of 2^32", {2, "/t/v1/echo/x?list.4294967296=v"}, "Index 4294967296 is out of range"},
      {"index of 2^31", {2, "/t/v1/echo/x?list.2147483648=v"}, "Index 2147483648 is out of range"},
      {"index beyond the growth limit", {2, "/t/v1/echo/x?list.100000=v"}, "Index 100000 is out of range"},
      {"empty list", {2, "/t/v1/echo/x?list"}, Echo("\"x\"", "null", "false", "null", "[]", "null")},
      {"nested path", {2, "/t/v1/echo/x?list.1.k=v"}, Echo("\"x\"", "null", "false", "null", "[null,{\"k\":\"v\"}]", "null")},
      // Mended: indices on indices grew gigabytes before any answer. What the paths of a
      // request create is budgeted (4 per byte of query, at least 1,024), and so is depth.
      {"indices within the budget", {2, "/t/v1/echo/x?list.1000=v"},
       Echo("\"x\"", "null", "false", "null", "[" + Repeat("null,", 1000) + "\"v\"]", "null")},
      {"indices beyond the budget", {2, "/t/v1/echo/x?list.600.600=v"},
       "The argument paths of this request create too many elements (at argument 'list')."},
      {"budget shared by the keys (filter's path comes first)", {2, "/t/v1/echo/x?list.700=v&filter.a.1000=w"},
       "The argument paths of this request create too many elements (at argument 'list')."},
      {"a path at the nesting limit", {2, deepest}, Echo("\"x\"", "null", "false", nested, "null", "null")},
      {"a path beyond the nesting limit", {2, tooDeep}, "The path of argument 'filter' is nested more than 512 levels deep."},
      {"header in lower case", {2, "/t/v1/echo/x", {{"myheader", "h"}}},
       Echo("\"x\"", "null", "false", "null", "null", "\"h\"")},
      {"header spelled as declared", {2, "/t/v1/echo/x", {{"myHeader", "h"}}},
       Echo("\"x\"", "null", "false", "null", "null", "null")},
      {"header for a query argument", {2, "/t/v1/echo/x", {{"hash", "h"}}},
       Echo("\"x\"", "null", "false", "null", "null", "null")},
      {"query after the header", {2, "/t/v1/echo/x?anything=q", {{"anything", "h"}}},
       Echo("\"x\"", "null", "false", "null", "null", "null", "\"q\"")},
  };
  for (const Row& row : rows) {
    Outcome outcome = Call(kEcho, row.request);
    EXPECT_EQ(outcome.failed ? outcome.error : outcome.body, row.expected) << row.name;
    if (outcome.failed) {
      // A binding failure keeps status 0, which separates it from the 404 of an unmatched path and
      // the 500 of a thrown exception.
      EXPECT_EQ(outcome.status, 0u) << row.name;
      EXPECT_EQ(outcome.body, "null") << row.name;
    }
  }
}

// Named values go by name, or by position after the path captures.
TEST_F(DispatcherTest, BindingFromNamedValues) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> named;
    std::string expected;
  };
  // The path already fills argument 0, so the first positional value lands on "hash". One capture
  // and six positional values use up all seven arguments; the seventh value has none left, and the
  // error names it '7'.
  const Row rows[] = {
      {"positional after the capture", {{nullptr, "\"h\""}}, Echo("\"x\"", "\"h\"", "false", "null", "null", "null")},
      {"by name", {{"flag", "true"}}, Echo("\"x\"", "null", "true", "null", "null", "null")},
      {"structured", {{"filter", "{\"a\":3}"}}, Echo("\"x\"", "null", "false", "{\"a\":3}", "null", "null")},
      {"unknown name", {{"zzz", "1"}}, "Unknown argument 'zzz' for 'GetTV1EchoById'."},
      {"position beyond the arguments", {{nullptr, "1"}, {nullptr, "2"}, {nullptr, "3"}, {nullptr, "4"}, {nullptr, "5"},
                                         {nullptr, "6"}, {nullptr, "7"}},
       "Unknown argument '7' for 'GetTV1EchoById'."},
  };
  for (const Row& row : rows) {
    Request request{2, "/t/v1/echo/x"};
    // Assigned separately because it lies behind members that the positional initialiser does not
    // reach.
    request.named = row.named;
    Outcome outcome = Call(kEcho, request);
    EXPECT_EQ(outcome.failed ? outcome.error : outcome.body, row.expected) << row.name;
  }
}

// Bodies by media type, read up to their stated length.
TEST_F(DispatcherTest, BindingBodies) {
  struct Row {
    const char* name;
    const char* contentType;
    // A std::string built with an explicit length, as some bodies contain a NUL that a plain C
    // string would end at.
    std::string body;
    std::string expected;
  };
  // The MessagePack literals are split before "a" because that letter is a hex digit and would be
  // absorbed into the preceding escape. Lengths matter too: the 5 keeps the trailing zero byte,
  // which must be reported as extra data. The JSON row with a NUL holds 7 + 1 + 8 = 16 bytes, and
  // there the text after the NUL is ignored.
  const Row rows[] = {
      {"JSON with parameters", "Application/JSON; charset=utf-8", R"({"a":1})", R"({"a":1})"},
      {"vendor JSON", "application/vnd.api+json", "[1,2]", "[1,2]"},
      {"YAML", "application/x-yaml", "a: 1\nb: [x]", R"({"a":1,"b":["x"]})"},
      {"MessagePack", "application/x-msgpack", std::string("\x81\xa1" "a\x01", 4), R"({"a":1})"},
      {"MessagePack with a trailing byte", "application/x-msgpack", std::string("\x81\xa1" "a\x01\x00", 5),
       "Extra MessgePack data found in body"},
      {"plain text", "text/plain", "hello", "Unsupported body content type"},
      {"no content type", nullptr, "{}", "Unsupported body content type"},
      {"NUL inside the body", "application/json", std::string("{\"a\":2}\0trailing", 16), R"({"a":2})"},
      {"bad JSON", "application/json", "{", "Error: Missing a name for object member. at offset 1."},
  };
  for (const Row& row : rows) {
    Request request{7, "/t/v1/doc"};
    request.contentType = row.contentType;
    request.body = row.body;
    Outcome outcome = Call("/t/v1/doc", request);
    EXPECT_EQ(outcome.failed ? outcome.error : outcome.body, row.expected) << row.name;
  }
  // The body is read only up to its stated length, never to a NUL beyond it.
  std::string buffer = "{\"a\":3}garbage-without-a-nul";
  Request request{7, "/t/v1/doc"};
  request.contentType = "application/json";
  request.body = buffer.substr(0, 7);
  EXPECT_EQ(Call("/t/v1/doc", request).body, R"({"a":3})");
  // A body sent to a function without a body argument is ignored.
  Request ignored{6, "/t/v1/nobody"};
  // This type is refused by the document route as unsupported. Here it must not matter, since no
  // argument asks for the body.
  ignored.contentType = "text/plain";
  ignored.body = "x";
  EXPECT_EQ(Call("/t/v1/nobody", ignored).body, "true");
}

// The outcomes of a dispatch as the core reads them from the record.
TEST_F(DispatcherTest, DispatchOutcomes) {
  // Sent through the echo function's callback, so the answer must come from matching the path and
  // not from the function that was called.
  Outcome noRoute = Call(kEcho, {2, "/t/v1/other"});
  EXPECT_TRUE(noRoute.failed);
  EXPECT_EQ(noRoute.error, "Invalid function");
  EXPECT_EQ(noRoute.status, 404u);
  EXPECT_EQ(noRoute.body, "null");

  // The method is a valid GET; it is the path that finds no route, because {id} cannot take in the
  // "/" between "a" and "b".
  Outcome wrongMethod = Call(kEcho, {2, "/t/v1/echo/a/b"});
  EXPECT_EQ(wrongMethod.error, "Invalid function");

  // A handler that returns a bare value leaves the rest at its defaults: status 0, no headers, and
  // the shared empty text as content type instead of a null pointer.
  Outcome plain = Call("/t/v1/nobody", {6, "/t/v1/nobody"});
  EXPECT_FALSE(plain.failed);
  EXPECT_EQ(plain.body, "true");
  EXPECT_EQ(plain.status, 0u);
  EXPECT_TRUE(plain.sharedEmptyContentType);
  EXPECT_TRUE(plain.headers.empty());

  Outcome created = Call("/t/v1/created", {2, "/t/v1/created"});
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.contentType, "application/json");
  EXPECT_FALSE(created.sharedEmptyContentType);
  EXPECT_EQ(created.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Id", "7"}}));
  EXPECT_EQ(created.body, "\"made\"");

  Outcome failed = Call("/t/v1/fails", {2, "/t/v1/fails"});
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.error, "it broke");
  EXPECT_EQ(failed.status, 0u);
  EXPECT_EQ(failed.body, "null");

  // The exception must not leave the callback. The caller gets a general text with status 500, and
  // "boom" does not appear in it.
  Outcome thrown = Call("/t/v1/throws", {2, "/t/v1/throws"});
  EXPECT_TRUE(thrown.failed);
  EXPECT_EQ(thrown.error, "Internal server error");
  EXPECT_EQ(thrown.status, 500u);

  Outcome typed = Call("/t/v1/typed/{n}", {2, "/t/v1/typed/40?f=%7B%22a%22%3A2%7D"});
  EXPECT_EQ(typed.body, "42");
  // The path matches, but "abc" does not convert to an integer. That counts as a failed binding
  // with status 0, not as a server error; the wording is left open and only has to be non-empty.
  Outcome unconverted = Call("/t/v1/typed/{n}", {2, "/t/v1/typed/abc"});
  EXPECT_TRUE(unconverted.failed);
  EXPECT_EQ(unconverted.status, 0u);
  EXPECT_FALSE(unconverted.error.empty());

  // Header "b" comes twice and the later value, 3, is the one left. The expected members are in
  // alphabetical order, not in the order the handler set them, and "A-Header" keeps its capitals.
  Request purge{8, "/t/v1/purge", {{"A-Header", "1"}, {"b", "2"}, {"b", "3"}}};
  purge.customMethod = "PURGE";
  Outcome custom = Call("/t/v1/purge", purge);
  EXPECT_EQ(custom.body, R"({"custom":"PURGE","h-A-Header":"1","h-b":"3","method":8,"path":"/t/v1/purge"})");
  // Same path and same method number; only the custom name differs, and that alone makes the route
  // unavailable.
  purge.customMethod = "OTHER";
  EXPECT_EQ(Call("/t/v1/purge", purge).error, "Invalid function");
}

// A registration of a route already registered changes nothing.
TEST_F(DispatcherTest, FirstRegistrationStays) {
  // The second registration took an argument "late" and returned false, so an empty argument list
  // and the answer "true" both show that it was dropped.
  const BindingFunctionDescriptor* function = dispatcher.Registry().FindFunction("PostTV1Nobody");
  ASSERT_NE(function, nullptr);
  EXPECT_TRUE(function->arguments.empty());
  EXPECT_EQ(Call("/t/v1/nobody", {6, "/t/v1/nobody"}).body, "true");
}

// The table announced to the core: arrays with chains, counts, contexts and callbacks.
TEST_F(DispatcherTest, ExportedTable) {
  ASSERT_EQ(api->functionCount, dispatcher.Entries().size());
  for (uint32_t i = 0; i < api->functionCount; ++i) {
    const ExportedFunction& f = api->functions[i];
    // The core can walk the functions as an array or as a chain, so each next pointer must lead to
    // the following element and the last one must be null. Field wraps these reads because
    // EXPECT_EQ takes references, which packed fields cannot be bound to.
    EXPECT_EQ(Field(f.next), i + 1 < api->functionCount ? &api->functions[i + 1] : nullptr);
    EXPECT_EQ(Field(f.zero), 0u);
    // Fatal on null, as the next check dereferences the context.
    ASSERT_NE(Field(f.routeContext), nullptr);
    EXPECT_EQ(f.routeContext->dispatcher, &dispatcher);
    EXPECT_EQ(Field(f.routeCallback), &RemotingRouteCallback);
    EXPECT_STREQ(f.asyncTypeName, "");
  }
  const ExportedFunction* echo = FunctionFor(2, kEcho);
  ASSERT_NE(echo, nullptr);
  EXPECT_STREQ(echo->name, "GetTV1EchoById");
  ASSERT_EQ(Field(echo->argumentCount), 7u);
  // In order of registration: 2 for the path capture, 1 for the four query arguments, 4 for the
  // header and 0 for the argument accepted from any location.
  const uint32_t locations[] = {2, 1, 1, 1, 1, 4, 0};
  const ExportedArgumentLocation* location = echo->argumentLocations;
  for (uint32_t expected : locations) {
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(Field(location->location), expected);
    location = location->next;
  }
  // The list has to end exactly after the seventh entry; a longer chain would pass the loop and
  // fail here.
  EXPECT_EQ(location, nullptr);
  EXPECT_STREQ(echo->arguments[1].name, "hash");
  // The kinds follow from the registration: 12 for the optional string, 1 for the bool, 15 for the
  // vector with 12 again for its string elements. Optionality is a flag of its own and does not
  // change the kind.
  EXPECT_EQ(Field(echo->arguments[1].kind), 12u);
  EXPECT_EQ(Field(echo->arguments[1].optional), 1);
  EXPECT_EQ(Field(echo->arguments[2].kind), 1u);
  EXPECT_EQ(Field(echo->arguments[4].kind), 15u);
  EXPECT_EQ(Field(echo->arguments[4].elementKind), 12u);
  EXPECT_EQ(Field(echo->arguments[6].next), nullptr);
  const ExportedFunction* doc = FunctionFor(7, "/t/v1/doc");  // stored without its trailing "/"
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(doc->name, "PutTV1Doc");
  const ExportedFunction* typed = FunctionFor(2, "/t/v1/typed/{n}");
  EXPECT_EQ(Field(typed->returnKind), 6u);
  EXPECT_EQ(Field(typed->arguments[1].kind), 17u);
  EXPECT_STREQ(typed->arguments[1].typeName, "Test::Filter");
  // The handler returns a whole response, so this kind can only come from the type given to
  // Returns.
  EXPECT_EQ(Field(FunctionFor(2, "/t/v1/created")->returnKind), 12u);
  EXPECT_STREQ(FunctionFor(8, "/t/v1/purge")->customMethod, "PURGE");

  // Without this flag the loop would pass silently if the type were absent from the table.
  bool sawFilter = false;
  for (uint32_t i = 0; i < api->typeCount; ++i) {
    const ExportedType& t = api->types[i];
    EXPECT_EQ(Field(t.next), i + 1 < api->typeCount ? &api->types[i + 1] : nullptr);
    if (std::string_view(t.name) != "Test::Filter") continue;
    sawFilter = true;
    EXPECT_EQ(Field(t.size), sizeof(Filter));
    // Fatal on a mismatch, because the next lines read the first field.
    ASSERT_EQ(Field(t.count), 1u);
    EXPECT_STREQ(t.fields[0].name, "a");
    EXPECT_EQ(Field(t.fields[0].kind), 6u);
    EXPECT_EQ(Field(t.enumValues), nullptr);
  }
  EXPECT_TRUE(sawFilter);
  // Guards the next line too: with a count of 0 the unsigned subtraction would wrap to a huge
  // index.
  ASSERT_GE(Field(api->eventCount), 1u);  // the builtin "OnCallback"
  EXPECT_EQ(Field(api->events[api->eventCount - 1].next), nullptr);
  EXPECT_EQ(&dispatcher.BuildExportedApi(), api) << "built once";
}

// A request and the release of its response record leave the bytes in use as they were.
TEST_F(DispatcherTest, ReleasedResponsesReturnTheirMemory) {
  // Together these cover bound arguments with a header, a response with its own headers and
  // content type, a reported error and an unmatched path. The templates below pair up with them by
  // index.
  Request requests[] = {
      {2, "/t/v1/echo/x?filter=%7B%22a%22%3A1%7D&list.3=v", {{"myheader", "h"}}},
      {2, "/t/v1/created"},
      {2, "/t/v1/fails"},
      {2, "/t/v1/other"},
  };
  const char* templates[] = {kEcho, "/t/v1/created", "/t/v1/fails", kEcho};
  for (size_t i = 0; i < std::size(requests); ++i) {
    (void)Call(templates[i], requests[i]);  // warm-up
    // The first call has already made whatever allocations happen only once, so a difference from
    // here on belongs to the measured request.
    MemorySnapshot before = ReadMemoryCounters();
    (void)Call(templates[i], requests[i]);
    MemorySnapshot after = ReadMemoryCounters();
    // Both counters only grow, so their difference, the bytes still in use, is what is compared.
    EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed) << templates[i];
  }
}

// Requests on several threads at once through the same route callbacks: each answer
// belongs to its own request, and every record returns what it took.
TEST_F(DispatcherTest, ConcurrentDispatch) {
  // Returns a count, so that threads can add their results to one total. The id joins thread and
  // round, as in "2-17", which makes an answer that belongs to another request visible.
  auto requests = [this](int t, int i) {
    int mismatches = 0;
    std::string id = std::to_string(t) + "-" + std::to_string(i);
    std::string quoted = "\"" + id + "\"";
    if (Call(kEcho, {2, "/t/v1/echo/" + id + "?hash=" + id}).body !=
        Echo(quoted.c_str(), quoted.c_str(), "false", "null", "null", "null"))
      ++mismatches;
    Request put{7, "/t/v1/doc"};
    put.contentType = "application/json";
    // Already compact JSON with a single member, so the echoed document must equal the sent text
    // character for character.
    put.body = "{\"id\":" + quoted + "}";
    if (Call("/t/v1/doc", put).body != *put.body) ++mismatches;
    // The two summands arrive by different routes: the round in the path and the thread number in
    // the query. For t = 2 and i = 17 the answer must be "19".
    std::string typed = "/t/v1/typed/" + std::to_string(i) + "?f=%7B%22a%22%3A" + std::to_string(t) + "%7D";
    if (Call("/t/v1/typed/{n}", {2, typed}).body != std::to_string(i + t)) ++mismatches;
    if (Call("/t/v1/fails", {2, "/t/v1/fails"}).error != "it broke") ++mismatches;
    return mismatches;
  };
  EXPECT_EQ(requests(9, 9), 0);  // warm-up
  MemorySnapshot before = ReadMemoryCounters();
  std::atomic<int> mismatches{0};
  {
    // The enclosing block destroys this vector before the second snapshot, so its storage does not
    // count as bytes still in use.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The
      // references stay valid since all threads are joined inside this block.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) mismatches += requests(t, i);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(mismatches, 0);
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.bytesAllocated - after.bytesFreed, before.bytesAllocated - before.bytesFreed);
}

}  // namespace
}  // namespace Varn
