// BuiltinTypes.cpp - registration of the builtin types and the "OnCallback" event.
#include "binding/BuiltinTypes.h"

#include "binding/BindingConversion.h"

namespace Varn {

// Describes the builtin records and enums to a registry, so that they convert to and from binding
// values like other registered types. The help types come first, then RegisterBuiltins adds the
// asynchronous and callback types and finally the "OnCallback" event. Order matters throughout: a
// field whose type is a struct, or a vector of structs, needs that struct registered before it.
// Names already taken keep their first descriptor, since the builder then ignores the whole chain.
void RegisterHelpTypes(BindingRegistry& registry) {
  using namespace BindingHelpProvider;
  // Tags takes its vector by value, so each type below gets its own copy of this list.
  const std::vector<std::string> tags = {"$builtin", "help"};

  // The numbers repeat those of HelpFormat and must change together with it. Zero is not an
  // enumerator, so IsEnumerator returns false for it.
  registry.RegisterEnum<HelpFormat>("BindingHelpFormat")
      .Description("Help format for binding functions and types.")
      .Tags(tags)
      .Enumerator("Full", 1, "Native help format")
      .Enumerator("Epytext", 2, "Python epytext format");

  // Must precede the argument, function, field and event records, which embed it. No flags are
  // passed, so an empty elementType is not left out of the converted value.
  registry.RegisterStruct<FullTypeIdentifier>("BindingFullTypeIdentifier")
      .Description("Describes the type of a value.")
      .Tags(tags)
      .Field("type", &FullTypeIdentifier::type)
      .Field("elementType", &FullTypeIdentifier::elementType);

  registry.RegisterStruct<FullArgumentHelp>("BindingFullArgumentHelp")
      .Description("Describes a function parameter.")
      .Tags(tags)
      .Field("name", &FullArgumentHelp::name)
      .Field("description", &FullArgumentHelp::description)
      .Field("type", &FullArgumentHelp::type)
      .Field("optional", &FullArgumentHelp::optional);

  // Needs both earlier structs: FullArgumentHelp as the element of "arguments" and
  // FullTypeIdentifier for "returns". Offsets come from the member pointers, so the order of these
  // calls sets only the order of the descriptor's fields, not where they are read.
  registry.RegisterStruct<FullFunctionHelp>("BindingFullFunctionHelp")
      .Description("Describes a function.")
      .Tags(tags)
      .Field("name", &FullFunctionHelp::name)
      .Field("nameSpace", &FullFunctionHelp::nameSpace)
      .Field("arguments", &FullFunctionHelp::arguments)
      .Field("returns", &FullFunctionHelp::returns)
      .Field("description", &FullFunctionHelp::description)
      .Field("help", &FullFunctionHelp::help)
      .Field("threadSafe", &FullFunctionHelp::threadSafe)
      .Field("async", &FullFunctionHelp::async)
      .Field("tags", &FullFunctionHelp::tags);

  registry.RegisterStruct<FullEnumValueHelp>("BindingFullEnumValueHelp")
      .Description("Describes an enumerator.")
      .Tags(tags)
      .Field("name", &FullEnumValueHelp::name)
      .Field("description", &FullEnumValueHelp::description)
      .Field("value", &FullEnumValueHelp::value);

  registry.RegisterStruct<FullFieldHelp>("BindingFullFieldHelp")
      .Description("Describes a member of a struct.")
      .Tags(tags)
      .Field("name", &FullFieldHelp::name)
      .Field("description", &FullFieldHelp::description)
      .Field("offset", &FullFieldHelp::offset)
      .Field("type", &FullFieldHelp::type)
      .Field("optional", &FullFieldHelp::optional);

  // One record serves structs and enums alike, hence separate lists for members and enumerators.
  // Both element types are registered just above.
  registry.RegisterStruct<FullTypeHelp>("BindingFullTypeHelp")
      .Description("Describes a struct or enum type.")
      .Tags(tags)
      .Field("name", &FullTypeHelp::name)
      .Field("nameSpace", &FullTypeHelp::nameSpace)
      .Field("size", &FullTypeHelp::size)
      .Field("description", &FullTypeHelp::description)
      .Field("tags", &FullTypeHelp::tags)
      .Field("fields", &FullTypeHelp::fields)
      .Field("values", &FullTypeHelp::values);

  registry.RegisterStruct<FullEventHelp>("BindingFullEventHelp")
      .Description("Describes an event.")
      .Tags(tags)
      .Field("name", &FullEventHelp::name)
      .Field("nameSpace", &FullEventHelp::nameSpace)
      .Field("type", &FullEventHelp::type)
      .Field("description", &FullEventHelp::description)
      .Field("tags", &FullEventHelp::tags);

  // Comes last because its three vectors hold the function, type and event records.
  registry.RegisterStruct<FullApiHelp>("BindingFullApiHelp")
      .Description("Describes the exposed native API.")
      .Tags(tags)
      .Field("functions", &FullApiHelp::functions)
      .Field("types", &FullApiHelp::types)
      .Field("events", &FullApiHelp::events);
}

void BindingRegistry::RegisterBuiltins() {
  // A repeated call also drops what callers registered themselves, and descriptor pointers from
  // earlier lookups end here. Without clearing, the names would still be taken and the
  // registrations below would change nothing.
  if (builtinsRegistered_) Clear();  // events, types, then functions
  RegisterHelpTypes(*this);

  const std::vector<std::string> async = {"$builtin", "async"};
  // These values are written out again from BindingAsyncState::Type, so a new state needs an entry
  // in both places. Here zero is a registered enumerator, so IsEnumerator accepts it.
  RegisterEnum<BindingAsyncState::Type>("BindingAsyncState")
      .Description("Possible states of an asynchronous operation.")
      .Tags(async)
      .Enumerator("None", 0, "Invalid state")
      .Enumerator("Running", 1, "The operation is in flight")
      .Enumerator("Cancelling", 2, "A request to cancel the operation has been made")
      .Enumerator("Cancelled", 3, "The operation was cancelled")
      .Enumerator("Succeeded", 4, "The operation completed successfully")
      .Enumerator("Failed", 5, "The operation encountered an error");

  RegisterStruct<BindingGenericEvent>("BindingGenericEvent")
      .Description("Represents generic data for an event.")
      .Tag("$builtin")
      .Field("data", &BindingGenericEvent::data, "Event data");

  // Must be registered before the event at the end, which uses this descriptor as its payload.
  RegisterStruct<BindingCallbackEvent>("BindingCallbackEvent")
      .Description("Represents the parameters of a call to a provided callback.")
      .Tag("$builtin")
      .Field("id", &BindingCallbackEvent::id, "ID of the callback being invoked")
      .Field("parameters", &BindingCallbackEvent::parameters, "Callback parameters");

  RegisterStruct<BindingGenericAsyncEvent>("BindingGenericAsyncEvent")
      .Description("Represents generic data for an asynchronous event.")
      .Tags(async)
      .Field("asyncToken", &BindingGenericAsyncEvent::asyncToken, "Asynchronous operation token")
      .Field("data", &BindingGenericAsyncEvent::data, "Event data");

  RegisterStruct<BindingAsyncFailureEvent>("BindingAsyncFailureEvent")
      .Description("Represents a failed asynchronous operation.")
      .Tags(async)
      .Field("asyncToken", &BindingAsyncFailureEvent::asyncToken, "Asynchronous operation token")
      .Field("error", &BindingAsyncFailureEvent::error, "Error message");

  RegisterStruct<BindingAsyncCancelEvent>("BindingAsyncCancelEvent")
      .Description("Represents a cancelled asynchronous operation.")
      .Tags(async)
      .Field("asyncToken", &BindingAsyncCancelEvent::asyncToken, "Asynchronous operation token");

  // The payload is looked up by the native type's identity, not by the registered name, so
  // renaming the struct's registration would not affect it.
  auto [event, existed] = FindOrAddEvent("OnCallback", FindType<BindingCallbackEvent>());
  // An event that was already there keeps its description and tags; without this test "$builtin"
  // would be appended to it a second time.
  if (!existed) {
    event->description = "Fired when a callback is invoked.";
    event->tags.emplace_back("$builtin");
  }
  // Set only after the last registration, so HasBuiltins stays false during a first call, and the
  // next call knows to clear.
  builtinsRegistered_ = true;
}

}  // namespace Varn
