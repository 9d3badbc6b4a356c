// RemotingDispatcher.cpp - registration, dispatch and the exported table.
#include "remoting/RemotingDispatcher.h"

#include <cassert>
#include <cstring>
#include <deque>

#include "binding/BuiltinTypes.h"
#include "diagnostics/Format.h"
#include "diagnostics/MemoryCounters.h"
#include "remoting/ArgumentBinding.h"
#include "remoting/HostValues.h"

namespace Varn {
namespace {

/// The registered type name that goes with an identifier: for vectors, enums, structs
/// and maps, else "".
const char* TypeNameOf(const BindingTypeIdentifier& type) {
  // The text returned belongs to the registered descriptor, so it lasts as long as the registry
  // keeps that type unchanged. It is never null: an identifier of these kinds without a descriptor
  // gives "" as well.
  switch (type.kind) {
    case BindingTypeKind::Vector:
    case BindingTypeKind::Enum:
    case BindingTypeKind::Struct:
    case BindingTypeKind::Map: return type.type ? type.type->name.c_str() : "";
    default: return "";
  }
}

// Sets only the error, the flag and the status, so the caller must have released the record or
// know that nothing else in it needs freeing. The flag goes up even when the heap refuses the
// text; the error is then null but the request still counts as failed.
void FailRecord(CoreResponse& record, std::string_view message, uint32_t status) {
  record.error = CopyHostText(message);
  record.failed = 1;
  record.status = status;
}

// Plain function the core can call through record.readStream. The pointer it gets back is the
// BodyStream that FillResponseRecord put in record.stream.
uint8_t VARN_CDECL ReadBodyStream(void* stream, void* buffer, uint32_t* count, uint8_t* more) {
  return static_cast<BodyStream*>(stream)->Read(buffer, count, more) ? 1 : 0;
}

// Ends the ownership that FillResponseRecord handed over with release(); the stream must not be
// read or closed again afterwards.
void VARN_CDECL CloseBodyStream(void* stream) { delete static_cast<BodyStream*>(stream); }

/// Frees a converted argument pack however the call ends.
struct ArgumentsGuard {
  // Only the invoker knows the real tuple type behind the void pointer, so freeing has to go
  // through the one that converted it.
  RemotingInvoker& invoker;
  // Stays null when binding or conversion failed, and for handlers without native parameters.
  void* arguments = nullptr;
  ~ArgumentsGuard() {
    if (arguments) invoker.FreeArguments(arguments);
  }
};

}  // namespace

/// The arrays behind the exported table; their addresses stay fixed once built.
struct RemotingDispatcher::ExportStorage {
  // The elements of these three are chained through their next pointers, so nothing may be added
  // once the chains are set.
  std::vector<ExportedFunction> functions;
  std::vector<ExportedType> types;
  std::vector<ExportedEvent> events;
  // One inner vector per function or type. Adding at the end of a deque leaves the earlier inner
  // vectors where they are, so the pointers already given to records still hold.
  std::deque<std::vector<ExportedArgument>> arguments;
  std::deque<std::vector<ExportedArgumentLocation>> locations;
  std::deque<std::vector<ExportedTextList>> textLists;
  std::deque<std::vector<ExportedField>> fields;
  std::deque<std::vector<ExportedEnumValue>> enumValues;
  std::deque<std::vector<const char*>> texts;

  // Builds an array of pointers into the given strings without copying their text: the strings
  // must outlive the table and stay unmodified. An empty list gives null, to go with a count of 0.
  const char* const* TextArray(const std::vector<std::string>& strings) {
    std::vector<const char*>& array = texts.emplace_back();
    for (const std::string& s : strings) array.push_back(s.c_str());
    return array.empty() ? nullptr : array.data();
  }
};

// --- Registration --------------------------------------------------------------------

RemotingFunctionBuilder& RemotingFunctionBuilder::Declare(std::string_view name, std::string_view description,
                                                          BindingTypeIdentifier type, ArgumentLocation location) {
  if (existing_) return *this;
  // Debug builds stop here; with asserts compiled out, the surplus declaration is dropped and the
  // earlier ones stand. RegisterEntry gives locations the same length as arguments, so this one
  // check covers both writes below.
  if (next_ >= function_->arguments.size()) {
    assert(false && "more arguments declared than the handler takes");
    return *this;
  }
  BindingArgumentDescriptor& argument = function_->arguments[next_];
  argument.name = std::string(name);
  // Derived from the name, so the two must change together.
  argument.nameHash = Fnv1a32(argument.name);
  argument.description = std::string(description);
  // Without an explicit type, the one RegisterEntry took from the handler's parameter stays.
  if (type.kind != BindingTypeKind::None) argument.type = type;
  entry_->locations[next_] = location;
  // Declarations match parameters by position alone: Path("type") followed by Query("hash")
  // describes parameters 0 and 1, whatever the handler calls them.
  ++next_;
  return *this;
}

RemotingDispatcher::RemotingDispatcher() { registry_.RegisterBuiltins(); }
RemotingDispatcher::~RemotingDispatcher() = default;

RemotingFunctionBuilder RemotingDispatcher::RegisterEntry(
    std::string name, HttpMethod method, std::string_view routeTemplate, std::vector<BindingTypeIdentifier> arguments,
    std::vector<bool> optional, BindingTypeIdentifier result,
    const std::function<std::unique_ptr<RemotingInvoker>(const BindingFunctionDescriptor*)>& makeInvoker) {
  // Held through the lookup and the insertion, so two registrations of one name cannot both find
  // it free.
  std::lock_guard lock(entriesMutex_);
  // A repeated name keeps its first handler: makeInvoker is not called, and the builder returned
  // ignores its declarations. A function that the registry knows but that has no entry here is not
  // a repeat and goes on to be added.
  if (const BindingFunctionDescriptor* known = registry_.FindFunction(name)) {
    auto found = entryByFunction_.find(known);
    if (found != entryByFunction_.end())
      return RemotingFunctionBuilder(const_cast<BindingFunctionDescriptor*>(known), found->second, true);
  }
  BindingFunctionDescriptor* function = registry_.AddFunction(name, arguments.size());
  // Both lists have one element per native parameter, filled side by side in Register; a leading
  // request object is not counted.
  for (size_t i = 0; i < arguments.size(); ++i) {
    function->arguments[i].type = arguments[i];
    function->arguments[i].optional = optional[i];
  }
  function->returnType = result;
  function->tags = functionTags_;

  auto entry = std::make_unique<RemotingFunctionEntry>();
  entry->function = function;
  // The invoker keeps the descriptor pointer and reads argument names from it at each call, so
  // names the builder declares later still show up in conversion errors. The factory moves the
  // handler out, so it can be called only once.
  entry->invoker = makeInvoker(function);
  entry->routeTemplate = NormalizeRouteTemplate(routeTemplate);
  entry->SetMethod(method);
  // Parameters the builder never declares keep this location.
  entry->locations.assign(arguments.size(), ArgumentLocation::Any);
  entry->route = std::make_unique<CompiledRoute>(entry->routeTemplate.empty() ? name : entry->routeTemplate);
  // The entry lives on the heap, so this address survives the move and any growth of entries_. The
  // map, the builder and the route contexts all rely on it.
  RemotingFunctionEntry* raw = entry.get();
  entries_.push_back(std::move(entry));
  entryByFunction_[function] = raw;
  return RemotingFunctionBuilder(function, raw, false);
}

const RemotingFunctionEntry* RemotingDispatcher::FindEntry(std::string_view functionName) const {
  // An unknown name gives null, which is never a key of the map, so the result is null too.
  const BindingFunctionDescriptor* function = registry_.FindFunction(functionName);
  std::lock_guard lock(entriesMutex_);
  auto found = entryByFunction_.find(function);
  return found == entryByFunction_.end() ? nullptr : found->second;
}

std::vector<const RemotingFunctionEntry*> RemotingDispatcher::Entries() const {
  // The lock covers only the copying. The pointers remain good afterwards because entries are not
  // removed while the dispatcher lives.
  std::lock_guard lock(entriesMutex_);
  std::vector<const RemotingFunctionEntry*> entries;
  for (const auto& entry : entries_) entries.push_back(entry.get());
  return entries;
}

// --- Dispatch ------------------------------------------------------------------------

extern "C" void VARN_CDECL RemotingRouteCallback(CoreResponse* response, const CoreRequest* request) {
  if (!response) return;
  try {
    // The context is the one BuildExportedApi made for this function; it carries both the
    // dispatcher and the entry, so no global lookup is needed.
    const RouteContext* context = request ? request->routeContext : nullptr;
    if (!context || !context->dispatcher || !context->functionEntry) {
      ReleaseCoreResponse(response);
      response->release = &ReleaseCoreResponse;
      FailRecord(*response, "Invalid function", 404);
      return;
    }
    auto* dispatcher = static_cast<RemotingDispatcher*>(context->dispatcher);
    auto* entry = static_cast<RemotingFunctionEntry*>(context->functionEntry);
    // The core has already chosen the function, so there is one candidate. It still goes through
    // route matching, which checks method and path and yields the captures.
    std::vector<RouteEntry> candidates = {{entry->route.get(), entry->method, entry->customMethod, entry}};
    dispatcher->DispatchRequest(*response, *request, candidates);
  } catch (...) {
    // Nothing may escape into the core: the request fails as a whole.
    ReleaseCoreResponse(response);
    // The partly filled answer is gone by now; the new error text is again the plug-in's own block
    // and needs the plug-in's release function.
    response->release = &ReleaseCoreResponse;
    FailRecord(*response, "Internal server error", 500);
  }
}

void RemotingDispatcher::DispatchRequest(CoreResponse& response, const CoreRequest& request,
                                         const std::vector<RouteEntry>& candidates) {
  // Frees what the record still holds from before, so it must arrive zeroed or properly filled,
  // not with random contents.
  ReleaseCoreResponse(&response);
  // Set before anything can fail, so every way out leaves the core able to free the record.
  response.release = &ReleaseCoreResponse;
  HttpMethod method = HttpMethodFromCode(request.method);
  std::string_view customMethod =
      method == HttpMethod::Custom && request.customMethod ? request.customMethod : std::string_view();
  // A null path is matched as an empty one.
  std::string_view path = request.path ? request.path : "";
  // A query is never part of a route: "/preference/{type}?hash=x" captures only the type.
  std::string_view routePath = path.substr(0, path.find('?'));
  std::optional<RouteChoice> choice = FindRoute(method, customMethod, routePath, candidates);
  if (!choice) {
    FailRecord(response, "Invalid function", 404);
    return;
  }
  // The tag has no type of its own: whoever builds the candidates must put a RemotingFunctionEntry
  // there, as RemotingRouteCallback does.
  InvokeFunction(response, request, *static_cast<const RemotingFunctionEntry*>(choice->entry->tag), choice->captures);
}

void RemotingDispatcher::InvokeFunction(CoreResponse& response, const CoreRequest& request,
                                        const RemotingFunctionEntry& entry, const CaptureMap& captures) {
  const BindingFunctionDescriptor& function = *entry.function;
  // Collects the outcome of every step. An error from binding or conversion skips the steps after
  // it, and FillResponseRecord then reports it.
  RemotingResponse call;
  std::vector<BindingProperty> arguments;
  BindRequestArguments(call, arguments, request, function, entry, captures);
  // Declared before the conversion so that the pack is freed after the response is filled, and
  // also when the handler throws.
  ArgumentsGuard guard{*entry.invoker};
  if (call.IsOk()) guard.arguments = entry.invoker->ConvertArguments(call, arguments, request.pluginHandle);
  if (call.IsOk()) {
    // Only handlers that take the request object pay for building it.
    if (entry.invoker->GetRequestType().hash == StaticType::Info<RemotingRequest>().hash) {
      RemotingRequest object;
      object.pluginHandle = request.pluginHandle;
      object.registry = function.registry;
      object.method = HttpMethodFromCode(request.method);
      if (object.method == HttpMethod::Custom && request.customMethod) object.customMethod = request.customMethod;
      object.path = request.path ? request.path : "";
      // Moved only now, because ConvertArguments had to read them first.
      object.arguments = std::move(arguments);
      // A null array is skipped whatever its count, and null names or values become empty text.
      // When a name repeats, the later value wins.
      for (uint32_t i = 0; request.headers && i < request.headerCount; ++i)
        object.headers[request.headers[i].name ? request.headers[i].name : ""] =
            request.headers[i].value ? request.headers[i].value : "";
      // Ticks of the steady clock: good for measuring elapsed time, not a time of day.
      object.receivedAt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      entry.invoker->Invoke(call, &object, guard.arguments, request.pluginHandle);
    } else {
      // Null is fine here, since such an invoker never touches the request.
      entry.invoker->Invoke(call, nullptr, guard.arguments, request.pluginHandle);
    }
  }
  FillResponseRecord(response, call, function.registry);
}

void RemotingDispatcher::FillResponseRecord(CoreResponse& record, RemotingResponse& response,
                                            const BindingRegistry* registry) {
  if (!response.IsOk()) {
    record.error = CopyHostText(response.GetError());
    record.failed = 1;
  } else if (!ToHostValue(record.body, response.result.Value(), registry)) {
    // Out of memory while copying the answer: a failure, never a part of the value.
    FailRecord(record, "Out of memory while copying the response", 500);
    return;
  }
  record.forwardedFlag = response.forwardedFlag;
  record.forwardedCode = response.forwardedCode >= 1 && response.forwardedCode <= 3 ? response.forwardedCode : 0;
  record.status = response.status;
  record.contentType = response.contentType.empty() ? SharedEmptyText() : CopyHostText(response.contentType);
  if (!record.contentType) record.contentType = SharedEmptyText();
  auto* headers = response.headers.empty()
                      ? nullptr
                      : static_cast<HostHeader*>(CountingAllocate(response.headers.size() * sizeof(HostHeader)));
  if (headers) {  // a refused array leaves the answer without its extra headers
    size_t i = 0;
    for (const auto& [name, value] : response.headers) {
      headers[i].name = CopyHostText(name);
      headers[i].value = CopyHostText(value);
      ++i;
    }
    record.headers = headers;
    record.headerCount = static_cast<uint32_t>(response.headers.size());
  }
  HoldUntilReleased(record, std::move(response.keepAlive));
  if (response.bodyStream) {
    BodyStream* stream = response.bodyStream.release();
    record.stream = stream;
    record.streamSize = stream->Size();
    record.readStream = &ReadBodyStream;
    record.closeStream = &CloseBodyStream;
  }
}

// --- The exported table --------------------------------------------------------------

const ExportedApi& RemotingDispatcher::BuildExportedApi() {
  std::lock_guard lock(entriesMutex_);
  // Functions, types or events registered after the first build do not appear in the table.
  if (built_) return exported_;
  storage_ = std::make_unique<ExportStorage>();
  ExportStorage& s = *storage_;

  // Help parts of the registry's functions, by name.
  std::map<std::string, ExportedFunction> help;
  for (const BindingFunctionDescriptor* function : registry_.Functions()) {
    ExportedFunction record{};
    record.name = function->name.c_str();
    record.nameSpace = function->nameSpace.c_str();
    std::vector<ExportedArgument>& arguments = s.arguments.emplace_back();
    for (const BindingArgumentDescriptor& argument : function->arguments) {
      ExportedArgument a{};
      a.name = argument.name.c_str();
      a.description = argument.description.c_str();
      a.kind = BindingTypeKindCode(argument.type.kind);
      a.elementKind = BindingTypeKindCode(argument.type.elementKind);
      a.typeName = TypeNameOf(argument.type);
      a.optional = argument.optional ? 1 : 0;
      arguments.push_back(a);
    }
    // Linked in a second pass, because a growing vector would move its elements and break the
    // pointers. Three arguments give 0 to 1, 1 to 2, and a null at the end. Writing i + 1 < size
    // keeps an empty list from wrapping below zero.
    for (size_t i = 0; i + 1 < arguments.size(); ++i) arguments[i].next = &arguments[i + 1];
    record.arguments = arguments.empty() ? nullptr : arguments.data();
    record.argumentCount = static_cast<uint32_t>(arguments.size());
    record.returnKind = BindingTypeKindCode(function->returnType.kind);
    record.returnElementKind = BindingTypeKindCode(function->returnType.elementKind);
    record.returnTypeName = TypeNameOf(function->returnType);
    record.description = function->description.c_str();
    record.help = function->help.c_str();
    record.threadSafe = function->threadSafe;
    record.asyncTypeName = "";
    record.tags = s.TextArray(function->tags);
    record.tagCount = static_cast<uint32_t>(function->tags.size());
    help[function->name] = record;
  }

  s.functions.reserve(entries_.size());
  for (const auto& entry : entries_) {
    ExportedFunction record{};
    auto found = help.find(entry->function->name);
    if (found != help.end()) record = found->second;
    record.next = nullptr;
    // Kept outside the storage, one per name, so its address is still the same if the table has to
    // be built again after a failure. It holds this dispatcher's address, so the dispatcher must
    // outlive the core's calls.
    std::unique_ptr<RouteContext>& context = contexts_[entry->function->name];
    if (!context) context = std::make_unique<RouteContext>(RouteContext{this, entry.get()});
    record.routeContext = context.get();
    record.routeCallback = &RemotingRouteCallback;
    std::vector<ExportedArgumentLocation>& locations = s.locations.emplace_back();
    for (ArgumentLocation location : entry->locations)
      locations.push_back({nullptr, static_cast<uint32_t>(location)});
    for (size_t i = 0; i + 1 < locations.size(); ++i) locations[i].next = &locations[i + 1];
    record.argumentLocations = locations.empty() ? nullptr : locations.data();
    // Points into the entry's own string, like the other texts of the record, so all builder calls
    // must be finished before the table is built.
    record.routeTemplate = entry->routeTemplate.c_str();
    record.method = HttpMethodCode(entry->method);
    record.flag = entry->flag;
    std::vector<ExportedTextList>& lists = s.textLists.emplace_back();
    for (const std::vector<std::string>& list : entry->textLists)
      lists.push_back({nullptr, s.TextArray(list), static_cast<uint32_t>(list.size())});
    for (size_t i = 0; i + 1 < lists.size(); ++i) lists[i].next = &lists[i + 1];
    record.textLists = lists.empty() ? nullptr : lists.data();
    record.textListCount = static_cast<uint32_t>(lists.size());
    record.customMethod = entry->customMethod.c_str();
    s.functions.push_back(record);
  }
  for (size_t i = 0; i + 1 < s.functions.size(); ++i) s.functions[i].next = &s.functions[i + 1];

  std::vector<const BindingTypeDescriptor*> types = registry_.Types();
  s.types.reserve(types.size());
  for (const BindingTypeDescriptor* type : types) {
    ExportedType record{};
    record.name = type->name.c_str();
    record.nameSpace = type->nameSpace.c_str();
    record.size = type->size;
    record.description = type->description.c_str();
    record.tags = s.TextArray(type->tags);
    record.tagCount = static_cast<uint32_t>(type->tags.size());
    // count serves both cases: the number of fields for a type that has fields, otherwise the
    // number of enumerators. An enum of four values gets count 4 and null fields; a type with
    // neither gets 0 and null for both.
    if (!type->fields.empty()) {
      std::vector<ExportedField>& fields = s.fields.emplace_back();
      for (const BindingFieldDescriptor& field : type->fields) {
        ExportedField f{};
        f.name = field.name.c_str();
        f.description = field.description.c_str();
        f.offset = field.offset;
        f.kind = BindingTypeKindCode(field.type.kind);
        f.elementKind = BindingTypeKindCode(field.type.elementKind);
        f.typeName = TypeNameOf(field.type);
        f.optional = field.optional ? 1 : 0;
        fields.push_back(f);
      }
      for (size_t i = 0; i + 1 < fields.size(); ++i) fields[i].next = &fields[i + 1];
      record.fields = fields.data();
      record.count = static_cast<uint32_t>(fields.size());
    } else {
      std::vector<ExportedEnumValue>& values = s.enumValues.emplace_back();
      for (const auto& [name, enumerator] : type->enumerators)
        values.push_back({nullptr, enumerator.name.c_str(), enumerator.description.c_str(), enumerator.value});
      for (size_t i = 0; i + 1 < values.size(); ++i) values[i].next = &values[i + 1];
      record.enumValues = values.empty() ? nullptr : values.data();
      record.count = static_cast<uint32_t>(values.size());
    }
    s.types.push_back(record);
  }
  for (size_t i = 0; i + 1 < s.types.size(); ++i) s.types[i].next = &s.types[i + 1];

  std::vector<const BindingEventDescriptor*> events = registry_.Events();
  s.events.reserve(events.size());
  for (const BindingEventDescriptor* event : events) {
    ExportedEvent record{};
    record.name = event->name.c_str();
    record.nameSpace = event->nameSpace.c_str();
    record.payloadTypeName = event->payload ? event->payload->name.c_str() : "";
    record.description = event->description.c_str();
    record.tags = s.TextArray(event->tags);
    record.tagCount = static_cast<uint32_t>(event->tags.size());
    s.events.push_back(record);
  }
  for (size_t i = 0; i + 1 < s.events.size(); ++i) s.events[i].next = &s.events[i + 1];

  exported_.functions = s.functions.empty() ? nullptr : s.functions.data();
  exported_.functionCount = static_cast<uint32_t>(s.functions.size());
  exported_.types = s.types.empty() ? nullptr : s.types.data();
  exported_.typeCount = static_cast<uint32_t>(s.types.size());
  exported_.events = s.events.empty() ? nullptr : s.events.data();
  exported_.eventCount = static_cast<uint32_t>(s.events.size());
  // Set last: if an allocation throws midway, the next call starts over with fresh storage, and
  // Exported() keeps answering null until then.
  built_ = true;
  return exported_;
}

}  // namespace Varn
