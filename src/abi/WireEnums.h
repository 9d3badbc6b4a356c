// WireEnums.h - the numbers that give the records' 32-bit fields their meaning: methods,
// argument locations, type kinds, subscription modes, connection statuses, resource
// event types and log levels, with the one table of method texts.
//
// Every number of the boundary is written here and nowhere else; both sides name them.
#pragma once

#include <cstdint>
#include <string_view>

namespace Varn {

/// The method of a request (CoreRequest word 0, ExportedFunction::method,
/// HttpRequestRecord::method).
enum class HttpMethod : uint32_t {
  None = 0,  ///< matches any method when registered
  Delete = 1,
  Get = 2,
  Head = 3,
  Options = 4,
  Patch = 5,
  Post = 6,
  Put = 7,
  Custom = 8,  ///< the method's name travels as a separate text
};

/// A method and its text on the wire.
struct HttpMethodName {
  HttpMethod method;
  const char* text;
};
/// The one table of method texts, in code order; None and Custom have no text of their own.
inline constexpr HttpMethodName kHttpMethodNames[] = {
    {HttpMethod::Delete, "DELETE"}, {HttpMethod::Get, "GET"},   {HttpMethod::Head, "HEAD"},
    {HttpMethod::Options, "OPTIONS"}, {HttpMethod::Patch, "PATCH"}, {HttpMethod::Post, "POST"},
    {HttpMethod::Put, "PUT"},
};

/// The method a record's code names; a code outside Delete..Custom is None.
constexpr HttpMethod HttpMethodFromCode(uint32_t code) {
  return code >= static_cast<uint32_t>(HttpMethod::Delete) && code <= static_cast<uint32_t>(HttpMethod::Custom)
             ? static_cast<HttpMethod>(code)
             : HttpMethod::None;
}

/// The code a record carries for `method`: a value outside the enum goes out as None.
constexpr uint32_t HttpMethodCode(HttpMethod method) {
  return static_cast<uint32_t>(HttpMethodFromCode(static_cast<uint32_t>(method)));
}

/// "DELETE", "GET", ...; "" for None, Custom and unknown codes.
constexpr const char* HttpMethodText(HttpMethod method) {
  for (const HttpMethodName& name : kHttpMethodNames)
    if (name.method == method) return name.text;
  return "";
}

/// The method whose text is `text` (case matters); Custom for any other text.
constexpr HttpMethod HttpMethodFromText(std::string_view text) {
  for (const HttpMethodName& name : kHttpMethodNames)
    if (text == name.text) return name.method;
  return HttpMethod::Custom;
}

/// Where a request may carry an argument (ExportedArgumentLocation::location).
enum class ArgumentLocation : uint32_t {
  Any = 0,     ///< no restriction; arguments declared without a location
  Query = 1,   ///< the query text after "?"
  Path = 2,    ///< a capture of the route template
  Header = 4,  ///< the header named by the argument's name in lower case
  Body = 5,    ///< the request body
};

/// The kind of a native field, argument or return value (the kind words of the
/// exported arguments, fields and functions).
enum class BindingTypeKind : uint32_t {
  None = 0,
  Bool = 1,
  Int8 = 2,
  Uint8 = 3,
  Int16 = 4,
  Uint16 = 5,
  Int32 = 6,
  Uint32 = 7,
  Int64 = 8,
  Uint64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  Object = 13,
  Blob = 14,
  Vector = 15,
  Enum = 16,
  Struct = 17,
  Callback = 18,
  Map = 19,
};

/// The code the exported table carries for `kind`: anything outside Bool..Map is None.
constexpr uint32_t BindingTypeKindCode(BindingTypeKind kind) {
  auto code = static_cast<uint32_t>(kind);
  return code >= static_cast<uint32_t>(BindingTypeKind::Bool) && code <= static_cast<uint32_t>(BindingTypeKind::Map)
             ? code
             : static_cast<uint32_t>(BindingTypeKind::None);
}

/// Levels of the core's LogMessage; their names in lines are six characters, right-aligned.
enum LogLevel : int32_t { kLogOkay = 0, kLogWarn = 1, kLogError = 2, kLogAlways = 3 };

}  // namespace Varn

namespace Varn::Client {

/// Modes of CoreApi::subscribe.
enum SubscriptionMode : uint32_t { kSubscribeResourceEvents = 0, kSubscribeServiceProxyEvents = 1 };

/// HttpResponseRecord::connectionStatus: whether an outside request got an answer.
enum ConnectionStatus : int32_t {
  kConnectionUnexplained = -1,  ///< no answer, for a reason the core keeps to itself
  kConnectionAnswered = 0,      ///< an HTTP answer arrived
  kConnectionFailed = 1,        ///< no answer; the body holds the error text
  kConnectionTimedOut = 2,      ///< no answer within the request's time
};

/// What happened to a resource ("eventType" of a resource event's payload).
enum class PluginResourceEventType : int32_t { Create = 0, Update = 1, Delete = 2 };

}  // namespace Varn::Client
