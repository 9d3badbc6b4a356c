// RemotingDispatcher.h - the plug-in's API registry: functions with their routes and
// argument locations, typed handlers, dispatch of the core's requests, and the exported
// table announced at the handshake.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/BindingConversion.h"
#include "binding/BindingRegistry.h"
#include "abi/HostRecords.h"
#include "remoting/RemotingRecords.h"
#include "remoting/Route.h"

namespace Varn {

class RemotingDispatcher;

/// Declares the arguments of a registered function, in the handler's parameter order.
/// When the function was registered before, every declaration is ignored.
class RemotingFunctionBuilder {
 public:
  RemotingFunctionBuilder(BindingFunctionDescriptor* function, RemotingFunctionEntry* entry, bool existing)
      : function_(function), entry_(entry), existing_(existing) {}

  RemotingFunctionBuilder& Query(std::string_view name, std::string_view description = {},
                                 BindingTypeIdentifier type = {}) {
    return Declare(name, description, type, ArgumentLocation::Query);
  }
  RemotingFunctionBuilder& Path(std::string_view name, std::string_view description = {},
                                BindingTypeIdentifier type = {}) {
    return Declare(name, description, type, ArgumentLocation::Path);
  }
  RemotingFunctionBuilder& Body(std::string_view name, std::string_view description = {},
                                BindingTypeIdentifier type = {}) {
    return Declare(name, description, type, ArgumentLocation::Body);
  }
  RemotingFunctionBuilder& Header(std::string_view name, std::string_view description = {},
                                  BindingTypeIdentifier type = {}) {
    return Declare(name, description, type, ArgumentLocation::Header);
  }
  /// An argument that may come from anywhere.
  RemotingFunctionBuilder& Any(std::string_view name, std::string_view description = {},
                               BindingTypeIdentifier type = {}) {
    return Declare(name, description, type, ArgumentLocation::Any);
  }
  /// Announces T as the result of a handler that answers with a RemotingResponse.
  template <typename T>
  RemotingFunctionBuilder& Returns(const BindingRegistry& registry) {
    if (!existing_)
      function_->returnType = {NativeTraits<T>::kKind, NativeTraits<T>::kElementKind, NativeTraits<T>::Descriptor(registry)};
    return *this;
  }
  /// The method name of a function registered for HttpMethod::Custom.
  RemotingFunctionBuilder& CustomMethod(std::string_view name) {
    if (!existing_ && entry_->method == HttpMethod::Custom) entry_->customMethod = std::string(name);
    return *this;
  }
  RemotingFunctionBuilder& Description(std::string_view text) {
    if (!existing_) function_->description = std::string(text);
    return *this;
  }

  bool Existing() const { return existing_; }
  const BindingFunctionDescriptor* Function() const { return function_; }

 private:
  RemotingFunctionBuilder& Declare(std::string_view name, std::string_view description, BindingTypeIdentifier type,
                                   ArgumentLocation location);

  BindingFunctionDescriptor* function_;
  RemotingFunctionEntry* entry_;
  bool existing_;
  size_t next_ = 0;
};

namespace RemotingDetail {

template <typename T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> {
  using Result = R;
  using Arguments = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (C::*)(A...) const> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (C::*)(A...) const> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> {
  using Result = R;
  using Arguments = std::tuple<A...>;
};

template <typename T>
inline constexpr bool kIsRequest = std::is_same_v<std::remove_cvref_t<T>, RemotingRequest>;

/// The identifier of a native type as registered now.
template <typename T>
BindingTypeIdentifier IdentifierOf(const BindingRegistry& registry) {
  if constexpr (std::is_void_v<T> || std::is_same_v<T, RemotingResponse>) {
    return {};
  } else {
    return {NativeTraits<T>::kKind, NativeTraits<T>::kElementKind, NativeTraits<T>::Descriptor(registry)};
  }
}

/// Calls a handler taking (optionally) the request object and then native parameters.
template <typename Handler, bool WantsRequest, typename Result, typename... Params>
class TypedInvoker final : public RemotingInvoker {
 public:
  using Pack = std::tuple<std::remove_cvref_t<Params>...>;

  TypedInvoker(Handler handler, const BindingFunctionDescriptor* function)
      : handler_(std::move(handler)), function_(function) {}

  void* ConvertArguments(RemotingResponse& response, const std::vector<BindingProperty>& arguments,
                         uint32_t) override {
    if constexpr (sizeof...(Params) == 0) {
      return nullptr;
    } else {
      auto pack = std::make_unique<Pack>();
      ConvertAll(response, arguments, *pack, std::index_sequence_for<Params...>());
      if (!response.IsOk()) return nullptr;
      return pack.release();
    }
  }

  void Invoke(RemotingResponse& response, RemotingRequest* request, void* arguments, uint32_t) override {
    Pack empty;
    Pack& pack = arguments ? *static_cast<Pack*>(arguments) : empty;
    if constexpr (std::is_void_v<Result>) {
      Call(request, pack);
    } else if constexpr (std::is_same_v<Result, RemotingResponse>) {
      response = Call(request, pack);
    } else {
      Result value = Call(request, pack);
      BindingResult converted = FromNative(value, *function_->registry);
      if (!converted.IsOk())
        response.SetError(converted.GetError());
      else
        response.result = std::move(converted);
    }
  }

  void FreeArguments(void* arguments) override { delete static_cast<Pack*>(arguments); }
  const void* GetHandler() const override { return &handler_; }
  const StaticTypeInfo& GetRequestType() const override {
    if constexpr (WantsRequest) return StaticType::Info<RemotingRequest>();
    return StaticType::Info<void>();
  }

 private:
  template <size_t... I>
  void ConvertAll(RemotingResponse& response, const std::vector<BindingProperty>& arguments, Pack& pack,
                  std::index_sequence<I...>) {
    (ConvertOne<I>(response, arguments, pack), ...);
  }
  template <size_t I>
  void ConvertOne(RemotingResponse& response, const std::vector<BindingProperty>& arguments, Pack& pack) {
    if (!response.IsOk()) return;
    using T = std::tuple_element_t<I, Pack>;
    const BindingRegistry& registry = *function_->registry;
    const std::string& name = function_->arguments[I].name;
    BindingResult result;
    ToNative(result, std::get<I>(pack), I < arguments.size() ? arguments[I] : BindingProperty::EmptyValue(), name,
             NativeTraits<T>::Descriptor(registry), registry);
    if (!result.IsOk()) response.SetError(result.GetError());
  }
  decltype(auto) Call(RemotingRequest* request, Pack& pack) {
    return std::apply(
        [&](auto&... parameters) -> decltype(auto) {
          if constexpr (WantsRequest)
            return handler_(*request, parameters...);
          else
            return handler_(parameters...);
        },
        pack);
  }

  Handler handler_;
  const BindingFunctionDescriptor* function_;
};

template <typename Handler, typename Result, typename Tuple>
struct InvokerFor;
template <typename Handler, typename Result, typename First, typename... Rest>
struct InvokerFor<Handler, Result, std::tuple<First, Rest...>> {
  static constexpr bool kWantsRequest = kIsRequest<First>;
  using Type = std::conditional_t<kWantsRequest, TypedInvoker<Handler, true, Result, Rest...>,
                                  TypedInvoker<Handler, false, Result, First, Rest...>>;
  template <typename F>
  static void ForEachParameter(F&& f) {
    if constexpr (!kWantsRequest) f.template operator()<std::remove_cvref_t<First>>();
    (f.template operator()<std::remove_cvref_t<Rest>>(), ...);
  }
};
template <typename Handler, typename Result>
struct InvokerFor<Handler, Result, std::tuple<>> {
  using Type = TypedInvoker<Handler, false, Result>;
  template <typename F>
  static void ForEachParameter(F&&) {}
};

}  // namespace RemotingDetail

/// The route callback given to the core for every exported function.
extern "C" void VARN_CDECL RemotingRouteCallback(CoreResponse* response, const CoreRequest* request);

/// The dispatcher of the plug-in's REST functions, holding its API registry (types,
/// functions, events). Registration happens during the handshake, before the core can
/// call; dispatch then reads the entries without a lock, so requests on several threads
/// do not wait on each other.
class RemotingDispatcher {
 public:
  /// Registers the builtin types and events.
  RemotingDispatcher();
  ~RemotingDispatcher();
  RemotingDispatcher(const RemotingDispatcher&) = delete;
  RemotingDispatcher& operator=(const RemotingDispatcher&) = delete;

  /// The registry of the plug-in's types, functions and events; lives as long as the
  /// dispatcher.
  BindingRegistry& Registry() { return registry_; }
  const BindingRegistry& Registry() const { return registry_; }

  /// Tags every function registered afterwards carries.
  void SetFunctionTags(std::vector<std::string> tags) { functionTags_ = std::move(tags); }

  /// Registers `handler` for `method` on `routeTemplate` under the name made from both.
  /// The handler's parameters are registered native types (std::optional for optional
  /// arguments), optionally preceded by `const RemotingRequest&`; it returns a
  /// RemotingResponse, a registered native value or nothing.
  template <typename Handler>
  RemotingFunctionBuilder Register(HttpMethod method, std::string_view routeTemplate, Handler handler);

  /// Binds the arguments, calls the handler and fills `response`; the core's entry point
  /// after a route callback. `candidates` are the routes the request may belong to.
  void DispatchRequest(CoreResponse& response, const CoreRequest& request, const std::vector<RouteEntry>& candidates);

  /// Copies a handler's response into the core's record.
  static void FillResponseRecord(CoreResponse& record, RemotingResponse& response, const BindingRegistry* registry);

  /// Builds the table announced to the core; later calls return the same table.
  const ExportedApi& BuildExportedApi();
  const ExportedApi* Exported() const { return built_ ? &exported_ : nullptr; }

  const RemotingFunctionEntry* FindEntry(std::string_view functionName) const;
  /// Entries in registration order.
  std::vector<const RemotingFunctionEntry*> Entries() const;

 private:
  struct ExportStorage;

  RemotingFunctionBuilder RegisterEntry(std::string name, HttpMethod method, std::string_view routeTemplate,
                                        std::vector<BindingTypeIdentifier> arguments, std::vector<bool> optional,
                                        BindingTypeIdentifier result,
                                        const std::function<std::unique_ptr<RemotingInvoker>(
                                            const BindingFunctionDescriptor*)>& makeInvoker);
  void InvokeFunction(CoreResponse& response, const CoreRequest& request, const RemotingFunctionEntry& entry,
                      const CaptureMap& captures);

  BindingRegistry registry_;
  mutable std::mutex entriesMutex_;
  std::vector<std::unique_ptr<RemotingFunctionEntry>> entries_;  // registration order
  std::map<const BindingFunctionDescriptor*, RemotingFunctionEntry*> entryByFunction_;
  std::map<std::string, std::unique_ptr<RouteContext>> contexts_;
  std::vector<std::string> functionTags_;
  std::unique_ptr<ExportStorage> storage_;
  ExportedApi exported_{};
  bool built_ = false;
};

template <typename Handler>
RemotingFunctionBuilder RemotingDispatcher::Register(HttpMethod method, std::string_view routeTemplate,
                                                     Handler handler) {
  using Traits = RemotingDetail::CallableTraits<Handler>;
  using Result = std::remove_cvref_t<typename Traits::Result>;
  using For = RemotingDetail::InvokerFor<Handler, Result, typename Traits::Arguments>;
  std::vector<BindingTypeIdentifier> arguments;
  std::vector<bool> optional;
  For::ForEachParameter([&]<typename P>() {
    arguments.push_back(RemotingDetail::IdentifierOf<P>(registry_));
    optional.push_back(ConversionDetail::IsOptional<P>::value);
  });
  return RegisterEntry(
      GetFunctionNameFromRoute(HttpMethodText(method), routeTemplate), method, routeTemplate, std::move(arguments),
      std::move(optional), RemotingDetail::IdentifierOf<Result>(registry_),
      [&](const BindingFunctionDescriptor* function) -> std::unique_ptr<RemotingInvoker> {
        return std::make_unique<typename For::Type>(std::move(handler), function);
      });
}

}  // namespace Varn
