// CoreRequests.h - requests through the core: calls of other plug-ins' REST endpoints
// with their answers converted, outside HTTP requests, and the classification of the
// outside answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "abi/AnswerLimits.h"
#include "abi/CoreInterface.h"
#include "binding/BindingConversion.h"
#include "binding/BindingRegistry.h"
#include "diagnostics/Format.h"
#include "frame/CoreCalls.h"
#include "frame/Expected.h"
#include "remoting/RemotingRecords.h"
#include "remoting/Route.h"

namespace Varn::HttpBaseTransport {

/// An outside HTTP request as the plug-in builds it; the setting and the flag travel
/// to the core unchanged (the core gives them their meaning).
struct Request {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;  ///< bytes
  uint64_t setting = 0;
  bool flag = false;
};

}  // namespace Varn::HttpBaseTransport

namespace Varn::Client {

/// The native form of the core's answer to an outside request.
struct HttpResponse {
  int32_t connectionStatus = 0;  ///< -1, 0 or 2 as the core said; any other failure is 1
  uint32_t status = 0;
  bool decodeFailed = false;
  bool tooLarge = false;  ///< the body was longer than kMaxAnswerBytes, so not read (decodeFailed too)
  std::string errorText;
  std::map<std::string, std::string> headers;
  BindingProperty body;
};

/// The generic classification of an outside answer: connection failures, 404, other
/// non-2xx statuses and undecodable bodies fail (a body too large to read with 502);
/// otherwise the body is the value.
RemotingResponse ToResponse(const HttpResponse& response);
/// The same, moving the body into the response instead of copying it.
RemotingResponse ToResponse(HttpResponse&& response);
/// A failed response with status 500 and `message` ("Internal server error" when empty).
RemotingResponse InternalServerError(std::string_view message);
/// A failed response with status 404 and `message` ("Not found" when empty).
RemotingResponse NotFound(std::string_view message);

/// Requests through the core. It keeps no state between calls: any number of threads
/// may call at once, each call waiting on the core with no lock held.
class CoreRequests {
 public:
  /// `core` carries the calls; `registry` converts arguments and answers. Both must
  /// outlive this object.
  CoreRequests(CoreCalls& core, const BindingRegistry& registry) : core_(core), registry_(registry) {}
  CoreRequests(const CoreRequests&) = delete;
  CoreRequests& operator=(const CoreRequests&) = delete;

  /// Calls another plug-in's REST endpoint through the core with `argument` as the one
  /// positional value and converts the answer to T. With T = void the answer's body is
  /// not read. Failures: code 400 when the argument does not convert (nothing is sent),
  /// the core's status with its error text, or code 0 when the answer does not read or
  /// convert.
  template <typename T, typename A>
  Expected<T> CallApi(HttpMethod method, std::string_view path, const A& argument);

  /// Sends an outside HTTP request through the core and waits for its answer. A URL,
  /// header name or header value holding CR, LF or NUL, or a body longer than a record
  /// can announce, is not sent: the answer is the connection failure 1 with a text
  /// saying so. An answer body longer than kMaxAnswerBytes is neither copied nor parsed.
  HttpResponse SendHttpRequest(const HttpBaseTransport::Request& request);

 private:
  /// Sends the request with `argument` (already converted) and reads the answer's body
  /// unless `readBody` is false.
  Expected<BindingProperty> CallApiValue(HttpMethod method, std::string_view path, const BindingResult& argument,
                                         bool readBody);

  CoreCalls& core_;
  const BindingRegistry& registry_;
};

// --- Templates ---------------------------------------------------------------------

template <typename T, typename A>
Expected<T> CoreRequests::CallApi(HttpMethod method, std::string_view path, const A& argument) {
  BindingResult converted = FromNative(argument, registry_);
  Expected<BindingProperty> answer = CallApiValue(method, path, converted, !std::is_void_v<T>);
  if (!answer) return answer.GetError();
  if constexpr (std::is_void_v<T>) {
    return {};
  } else if constexpr (std::is_same_v<T, BindingProperty>) {
    return std::move(answer).Value();
  } else {
    T out{};
    BindingResult result = ToNative(answer.Value(), out, registry_, "<result>");
    if (!result.IsOk())
      return Error{0, Format("Error converting response for %1 %2: %3", HttpMethodText(method), path,
                             result.GetError())};
    return out;
  }
}

}  // namespace Varn::Client
