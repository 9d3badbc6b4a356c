// BuiltinTypes.h - records every registry carries: the help records that describe an
// API, and the asynchronous-operation and callback records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingProperty.h"

namespace Varn {

namespace BindingHelpProvider {

// Plain data holders that the registry describes field by field, so native code can fill them and
// have them converted to binding values. The help records nest from a type identifier up to the
// whole API, while the event records carry an operation's token or a callback's id with its data.
// Renaming or retyping a member also affects its registration, which takes the member's address
// and native type.
enum class HelpFormat : int32_t { Full = 1, Epytext = 2 };

struct FullTypeIdentifier {
  std::string type;
  std::string elementType;
};

struct FullArgumentHelp {
  std::string name;
  std::string description;
  FullTypeIdentifier type;
  bool optional = false;
};

// Here threadSafe is a flag but async is a text, although the function descriptor stores both as
// uint8_t.
struct FullFunctionHelp {
  std::string name;
  std::string nameSpace;
  std::vector<FullArgumentHelp> arguments;
  FullTypeIdentifier returns;
  std::string description;
  std::string help;
  bool threadSafe = false;
  std::string async;
  std::vector<std::string> tags;
};

struct FullEnumValueHelp {
  std::string name;
  std::string description;
  int32_t value = 0;
};

struct FullFieldHelp {
  std::string name;
  std::string description;
  uint32_t offset = 0;
  FullTypeIdentifier type;
  bool optional = false;
};

struct FullTypeHelp {
  std::string name;
  std::string nameSpace;
  uint32_t size = 0;
  std::string description;
  std::vector<std::string> tags;
  std::vector<FullFieldHelp> fields;
  std::vector<FullEnumValueHelp> values;
};

struct FullEventHelp {
  std::string name;
  std::string nameSpace;
  FullTypeIdentifier type;
  std::string description;
  std::vector<std::string> tags;
};

struct FullApiHelp {
  std::vector<FullFunctionHelp> functions;
  std::vector<FullTypeHelp> types;
  std::vector<FullEventHelp> events;
};

}  // namespace BindingHelpProvider

namespace BindingAsyncState {
// Unscoped inside a namespace, so states are written BindingAsyncState::Running yet convert
// implicitly to integers.
enum Type : int32_t { None = 0, Running = 1, Cancelling = 2, Cancelled = 3, Succeeded = 4, Failed = 5 };
}  // namespace BindingAsyncState

struct BindingGenericEvent {
  BindingProperty data;
};

struct BindingCallbackEvent {
  uint32_t id = 0;
  // Each parameter is a BindingProperty, so one call can mix values of different kinds.
  std::vector<BindingProperty> parameters;
};

struct BindingGenericAsyncEvent {
  uint32_t asyncToken = 0;
  BindingProperty data;
};

struct BindingAsyncFailureEvent {
  uint32_t asyncToken = 0;
  std::string error;
};

struct BindingAsyncCancelEvent {
  uint32_t asyncToken = 0;
};

// A forward declaration is enough, as the registry is only passed by reference below.
class BindingRegistry;
/// The nine help types, enum first and every element type before its holder.
void RegisterHelpTypes(BindingRegistry& registry);

}  // namespace Varn
