// CoreRequests.cpp - calls through the core: local API requests with their streamed
// answers, outside HTTP requests, and the classification of their answers.
#include "frame/CoreRequests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "diagnostics/Log.h"
#include "encodings/Json.h"
#include "frame/FrameDetail.h"
#include "remoting/HostValues.h"

namespace Varn::Client {
namespace Detail {

Expected<BindingProperty> ValueFromHost(const HostValue& in, std::string_view name) {
  CoreResponse scratch{};  // where the conversion reports a failure
  BindingProperty value;
  if (FromHostValue(HostErrorHolder::Of(scratch), value, in, name)) return value;
  Error error{0, scratch.error ? scratch.error : ""};
  ReleaseCoreResponse(&scratch);
  return error;
}

}  // namespace Detail

namespace {

using Detail::ValueFromHost;

constexpr uint32_t kStreamChunk = 4096;
// A stream's announced size comes from outside: reserve no more than this up front and
// let the text grow past it if the stream really is that long.
constexpr uint32_t kMaxStreamReserve = 16u << 20;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// The native answer of an outside request; `requestText` is "<method> <url>".
HttpResponse BuildHttpResponse(const HttpResponseRecord& record, const std::string& requestText) {
  HttpResponse response;
  int32_t wire = record.connectionStatus;
  response.connectionStatus =
      wire == kConnectionUnexplained || wire == kConnectionAnswered || wire == kConnectionTimedOut ? wire : kConnectionFailed;
  if (wire != kConnectionAnswered) {
    if (record.body) response.errorText.assign(reinterpret_cast<const char*>(record.body), record.bodyLength);
    Trace("Couldn't connect to %s: %d - %s", requestText.c_str(), wire, response.errorText.c_str());
    return response;
  }
  response.status = record.status;
  if (record.headerCount != 0 && !record.headers) {
    // Each step stops at the first failure: a broken header array is not cured by a good body.
    response.decodeFailed = true;
    response.errorText = Format("Error converting response for %1: headers was null", requestText);
    Trace("Couldn't convert external request headers to %s: %s", "map", response.errorText.c_str());
    return response;
  }
  for (uint32_t i = 0; i < record.headerCount; ++i) {
    const HostHeader& header = record.headers[i];
    response.headers[header.name ? header.name : ""] = header.value ? header.value : "";
  }
  if (record.bodyLength > kMaxAnswerBytes) {
    response.decodeFailed = true;
    response.tooLarge = true;
    response.errorText = Format("%1 bytes, more than the %2 bytes read", record.bodyLength, kMaxAnswerBytes);
    Trace("Couldn't convert external request body to %s: %s", "BindingProperty", response.errorText.c_str());
    return response;
  }
  if (!record.body || record.bodyLength == 0) {
    response.decodeFailed = true;
    response.errorText = Format("Error converting response for %1: body was empty", requestText);
    Trace("Couldn't convert external request body to %s: %s", "BindingProperty", response.errorText.c_str());
    return response;
  }
  BindingResult decoded = FromJson(std::string(reinterpret_cast<const char*>(record.body), record.bodyLength));
  if (!decoded.IsOk()) {
    response.decodeFailed = true;
    response.errorText = Format("Error deserializing json response for %1: %2", requestText, decoded.GetError());
    Trace("Couldn't convert external request body to %s: %s", "BindingProperty", response.errorText.c_str());
    return response;
  }
  response.decodeFailed = false;
  response.body = std::move(decoded.Value());
  return response;
}

}  // namespace

// --- Classification ------------------------------------------------------------------

RemotingResponse InternalServerError(std::string_view message) {
  RemotingResponse response;
  response.status = 500;
  response.SetError(message.empty() ? std::string_view("Internal server error") : message);
  return response;
}

RemotingResponse NotFound(std::string_view message) {
  RemotingResponse response;
  response.status = 404;
  response.SetError(message.empty() ? std::string_view("Not found") : message);
  return response;
}

RemotingResponse ToResponse(const HttpResponse& response) {
  HttpResponse copy = response;
  return ToResponse(std::move(copy));
}

RemotingResponse ToResponse(HttpResponse&& response) {
  if (response.connectionStatus != kConnectionAnswered)
    return InternalServerError(Format("Could not connect to the server: %1", response.errorText));
  if (response.tooLarge) {  // refused unread, whatever its status
    RemotingResponse refused;
    refused.status = 502;
    refused.SetError(Format("The answer from the server is too large: %1", response.errorText));
    return refused;
  }
  if (response.status == 404) return NotFound("Not found");
  if (response.status < 200 || response.status >= 300)
    return InternalServerError(
        Format("Received an error status from the server: %1 - %2", response.status, response.errorText));
  if (!response.decodeFailed) {
    RemotingResponse success;
    success.result = BindingResult(std::move(response.body));
    return success;
  }
  return InternalServerError(
      Format("Could not decode body returned from the server: %1 - %2", response.status, response.errorText));
}

// --- Requests through the core -------------------------------------------------------

Expected<BindingProperty> CoreRequests::CallApiValue(HttpMethod method, std::string_view path,
                                                     const BindingResult& argument, bool readBody) {
  const char* methodName = HttpMethodText(method);
  if (!argument.IsOk()) {
    Expected<void> conversion = Error{0, argument.GetError()};
    return Error{400, Format("Request not sent: Error converting parameters for %1 %2: %3", methodName, path,
                             conversion)};
  }
  HostNamedValue named{};
  if (!ToHostValue(named.value, argument.Value(), &registry_))
    return Error{400, Format("Request not sent: Error converting parameters for %1 %2: %3", methodName, path,
                             "out of memory")};
  std::string pathText(path);
  CoreRequest request{};
  request.method = HttpMethodCode(method);
  request.path = pathText.c_str();
  request.namedValues = &named;
  request.namedValueCount = 1;
  request.pluginHandle = core_.PluginHandle();
  CoreResponse response{};
  core_.CallApi(&response, &request);

  Expected<BindingProperty> result = BindingProperty();
  if (response.error) {
    result = Error{static_cast<int32_t>(response.status),
                   Format("Error response for %1 %2: %3", methodName, path, response.error)};
  } else if (!readBody) {
    // The caller wants only the outcome.
  } else if (response.readStream) {
    std::string text;
    text.reserve(std::min<uint64_t>(response.streamSize & 0xFFFFFFFFu, kMaxStreamReserve));
    bool readFailed = false;
    bool tooLarge = false;
    for (;;) {
      size_t used = text.size();
      text.resize(used + kStreamChunk);
      uint32_t count = kStreamChunk;
      uint8_t more = 0;
      bool ok = response.readStream(response.stream, text.data() + used, &count, &more) != 0;
      if (!ok || count > kStreamChunk) {  // a count beyond the buffer is a broken stream
        text.resize(used);
        readFailed = true;
        break;
      }
      text.resize(used + count);
      if (text.size() > kMaxAnswerBytes) {  // refused before it grows further or is parsed
        tooLarge = true;
        break;
      }
      if (!more) break;
      if (count < kStreamChunk) {
        core_.BeginWait("Wait: yield", 0);
        core_.Yield();
        core_.EndWait();
      }
    }
    if (response.closeStream) response.closeStream(response.stream);
    // The core's release closes any stream left in the record; this one is closed already.
    response.stream = nullptr;
    response.readStream = nullptr;
    response.closeStream = nullptr;
    BindingResult decoded;
    if (readFailed)
      decoded.SetError("Stream read error");
    else if (tooLarge)
      decoded.SetError(Format("The answer is too large: more than %1 bytes", kMaxAnswerBytes));
    else
      decoded = FromJson(text);
    if (decoded.IsOk())
      result = std::move(decoded.Value());
    else
      result = Error{0, Format("Error reading streamed response for %1 %2: %3", methodName, path,
                               decoded.GetError())};
  } else {
    Expected<BindingProperty> value = ValueFromHost(response.body, "<result>");
    if (value)
      result = std::move(value);
    else
      result = Error{0, Format("Error converting response for %1 %2: %3", methodName, path,
                               value.GetError().message)};
  }
  if (response.release) response.release(&response);
  ReleaseHostValue(named.value);
  return result;
}

HttpResponse CoreRequests::SendHttpRequest(const HttpBaseTransport::Request& request) {
  // A CR or LF would start a header line of the caller's choosing, and a NUL would cut
  // the text where it crosses to the core: such a request is not sent at all.
  auto breaksLine = [](const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  };
  bool unsafe = breaksLine(request.url);
  for (const auto& [name, value] : request.headers) unsafe = unsafe || breaksLine(name) || breaksLine(value);
  if (unsafe) {
    HttpResponse refused;
    refused.connectionStatus = kConnectionFailed;
    refused.errorText = "The request holds a CR, LF or NUL character in its URL or a header; it was not sent";
    return refused;
  }
  // The record announces the body's length in 32 bits: a longer one would go out cut.
  // (Held in 64 bits so that a 32-bit build compares without a warning.)
  uint64_t bodyLength = request.body.size();
  if (bodyLength > UINT32_MAX) {
    HttpResponse refused;
    refused.connectionStatus = kConnectionFailed;
    refused.errorText = "The request body is longer than a request can carry; it was not sent";
    return refused;
  }
  std::vector<HostHeader> headers;
  headers.reserve(request.headers.size() + 1);
  bool hasAgent = std::any_of(request.headers.begin(), request.headers.end(),
                              [](const auto& header) { return EqualsIgnoringCase(header.first, "user-agent"); });
  if (!hasAgent) headers.push_back({"user-agent", core_.UserAgent().c_str()});
  for (const auto& [name, value] : request.headers) headers.push_back({name.c_str(), value.c_str()});

  // Wire texts are used as they stand: never cut like formatted messages.
  HttpRequestRecord record{};
  record.method = HttpMethodCode(request.method);
  record.url = request.url.c_str();
  record.headers = headers.data();
  record.headerCount = static_cast<uint32_t>(headers.size());
  record.body = reinterpret_cast<const uint8_t*>(request.body.data());
  record.bodyLength = static_cast<uint32_t>(request.body.size());
  record.timeoutSeconds = static_cast<uint32_t>(request.setting);
  record.verifiesCertificate = request.flag ? 1 : 0;

  HttpResponseRecord answer{};
  core_.SendHttpRequest(&answer, &record);
  HttpResponse response = BuildHttpResponse(answer, Format("%1 %2", HttpMethodText(request.method), request.url));
  if (answer.release) answer.release(&answer);
  return response;
}

}  // namespace Varn::Client
