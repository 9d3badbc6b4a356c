// RemotingRecords.h - what the remoting layer shares with handlers: function entries,
// argument locations, the invoker interface, requests, responses and body streams.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "abi/WireEnums.h"  // ArgumentLocation
#include "binding/BindingRegistry.h"
#include "binding/BindingResult.h"
#include "remoting/Route.h"

namespace Varn {

/// A body delivered in pieces instead of a value.
class BodyStream {
 public:
  /// On entry `count` holds the buffer's capacity, on return the bytes placed; `more`
  /// tells whether more data follows. False on failure.
  virtual bool Read(void* buffer, uint32_t* count, uint8_t* more) = 0;
  virtual uint32_t Size() const = 0;
  virtual ~BodyStream() = default;
};

/// What a handler produces and the dispatcher copies to the core.
class RemotingResponse {
 public:
  RemotingResponse() = default;
  RemotingResponse(RemotingResponse&&) = default;
  RemotingResponse& operator=(RemotingResponse&&) = default;

  BindingResult result;
  uint8_t forwardedFlag = 0;
  uint32_t forwardedCode = 0;
  uint32_t status = 0;  ///< 0: left to the core
  std::string contentType;
  std::map<std::string, std::string> headers;
  std::unique_ptr<BodyStream> bodyStream;
  /// What the handler keeps for as long as the answer lives: until the core releases
  /// the record the dispatcher copied it to (a share of a memory budget, say). The core
  /// never sees it.
  std::shared_ptr<const void> keepAlive;

  bool IsOk() const { return result.IsOk(); }
  /// Fails the response with `message`; an attached stream is destroyed.
  void SetError(std::string_view message) {
    result.SetError(message);
    bodyStream.reset();
  }
  std::string GetError() const { return result.GetError(); }
};

/// The request object handlers may ask for; filled just before such a handler runs.
struct RemotingRequest {
  uint32_t pluginHandle = 0;
  const BindingRegistry* registry = nullptr;
  uint64_t receivedAt = 0;  ///< steady-clock ticks just before the handler is called
  HttpMethod method = HttpMethod::None;
  std::string customMethod;
  std::string path;
  std::vector<BindingProperty> arguments;
  std::map<std::string, std::string> headers;
  // Part of the record as other plug-ins know it; this plug-in neither fills nor reads them.
  std::string reservedText1;
  std::string reservedText2;
  std::map<std::string, std::string> reservedMap;
  uint32_t reservedWord = 1;
};

/// Calls one registered handler; one implementation per handler signature.
class RemotingInvoker : public BindingFunctionInvoker {
 public:
  /// Converts the argument values to the handler's native parameters; null when there
  /// are none. A failure fails `response` with the conversion's message.
  virtual void* ConvertArguments(RemotingResponse& response, const std::vector<BindingProperty>& arguments,
                                 uint32_t pluginHandle) = 0;
  /// Calls the handler and stores what it returns in `response`.
  virtual void Invoke(RemotingResponse& response, RemotingRequest* request, void* arguments,
                      uint32_t pluginHandle) = 0;
  virtual void FreeArguments(void* arguments) = 0;
  /// The stored handler (a callable bound to the plug-in object).
  virtual const void* GetHandler() const = 0;
  /// Identity of the request type the handler takes; that of void when none.
  virtual const StaticTypeInfo& GetRequestType() const = 0;
};

/// Remoting data of one registered function.
struct RemotingFunctionEntry {
  const BindingFunctionDescriptor* function = nullptr;
  std::unique_ptr<RemotingInvoker> invoker;
  std::string routeTemplate;
  HttpMethod method = HttpMethod::None;
  std::string customMethod;  ///< cleared whenever the method is set
  uint8_t flag = 0;
  std::vector<std::vector<std::string>> textLists;
  std::vector<ArgumentLocation> locations;  ///< one per argument; Any until declared
  std::unique_ptr<CompiledRoute> route;      ///< compiled when the route is registered

  void SetMethod(HttpMethod value) {
    method = value;
    customMethod.clear();
  }
};

}  // namespace Varn
