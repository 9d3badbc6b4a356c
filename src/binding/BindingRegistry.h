// BindingRegistry.h - registered native types, functions and events, and the builder
// that registers a type's fields and enumerators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "abi/WireEnums.h"  // BindingTypeKind
#include "binding/BindingProperty.h"
#include "binding/BindingResult.h"
#include "binding/StaticType.h"

namespace Varn {

/// "bool", "int8", ... "map"; "" for 0 and anything above 19.
const char* BindingTypeKindName(BindingTypeKind kind);

struct BindingTypeDescriptor;
class BindingRegistry;

/// What a field, argument or return value is: its kind, the element kind of vectors
/// and maps, and the descriptor of a registered enum or struct (or of the element).
struct BindingTypeIdentifier {
  BindingTypeKind kind = BindingTypeKind::None;
  BindingTypeKind elementKind = BindingTypeKind::None;
  const BindingTypeDescriptor* type = nullptr;
};

/// Converts one native field in both directions; made per field at registration for
/// the field's native type. Failures go into the result; the first failure wins.
class BindingFieldConverter {
 public:
  virtual void ToNative(BindingResult& result, void* field, const BindingProperty& source,
                        std::string_view name, const BindingTypeDescriptor* type,
                        const BindingRegistry& registry) const = 0;
  virtual void FromNative(BindingResult& result, const void* field, const BindingTypeDescriptor* type,
                          const BindingRegistry& registry) const = 0;
  virtual ~BindingFieldConverter() = default;
};

/// Flags of a field.
enum : uint8_t {
  kFieldOmitDefault = 1,  ///< left out of a value when its converted value IsDefault
  kFieldRequired = 2,     ///< must be present when a value is assigned to the record
};

struct BindingFieldDescriptor {
  std::string name;
  uint32_t nameHash = 0;
  std::string description;
  const StaticTypeInfo* typeInfo = nullptr;
  uint32_t offset = 0;
  BindingTypeIdentifier type;
  uint8_t flags = 0;
  std::unique_ptr<BindingFieldConverter> converter;
  BindingTypeDescriptor* owner = nullptr;
  bool optional = false;
};

struct BindingEnumValueDescriptor {
  int32_t value = 0;
  std::string name;
  std::string description;
  BindingTypeDescriptor* owner = nullptr;
};

/// A registered struct or enum.
struct BindingTypeDescriptor {
  uint32_t size = 0;
  bool isEnum = false;
  std::string name;
  uint32_t hash = 0;
  const StaticTypeInfo* info = nullptr;
  std::string nameSpace;
  std::string description;
  std::vector<std::string> tags;
  std::vector<BindingFieldDescriptor> fields;                     ///< in registration order
  std::map<std::string, BindingEnumValueDescriptor> enumerators;  ///< by name
  BindingRegistry* registry = nullptr;
};

struct BindingArgumentDescriptor {
  std::string name;
  uint32_t nameHash = 0;
  std::string description;
  bool optional = false;
  BindingTypeIdentifier type;
};

/// Performs a registered function's call; defined by the dispatcher.
class BindingFunctionInvoker {
 public:
  virtual ~BindingFunctionInvoker() = default;
};

struct BindingFunctionDescriptor {
  std::string name;
  std::vector<BindingArgumentDescriptor> arguments;
  BindingTypeIdentifier returnType;
  std::vector<std::string> tags;
  std::string nameSpace;
  std::string description;
  std::string help;
  uint8_t threadSafe = 0;
  uint8_t async = 0;
  std::unique_ptr<BindingFunctionInvoker> invoker;
  BindingRegistry* registry = nullptr;
};

struct BindingEventDescriptor {
  std::string name;
  const BindingTypeDescriptor* payload = nullptr;
  std::string nameSpace;
  std::string description;
  std::vector<std::string> tags;
};

class BindingTypeBuilder;

/// Types, functions and events under one mutex. Descriptors are filled by the
/// registering thread before requests are served and only read afterwards; pointers
/// returned by lookups stay valid until that descriptor is removed.
class BindingRegistry {
 public:
  BindingRegistry() = default;
  virtual ~BindingRegistry();
  BindingRegistry(const BindingRegistry&) = delete;
  BindingRegistry& operator=(const BindingRegistry&) = delete;

  /// Registers struct T under `name`; a name already registered keeps its descriptor
  /// and the builder ignores every operation.
  template <typename T>
  BindingTypeBuilder RegisterStruct(std::string_view name);
  template <typename E>
  BindingTypeBuilder RegisterEnum(std::string_view name);
  /// The untyped form: size, enum flag and identity given directly.
  BindingTypeBuilder RegisterType(std::string_view name, uint32_t size, bool isEnum,
                                  const StaticTypeInfo& info);

  const BindingTypeDescriptor* FindType(const StaticTypeInfo& info) const;
  const BindingTypeDescriptor* FindType(std::string_view name) const;
  template <typename T>
  const BindingTypeDescriptor* FindType() const {
    return FindType(StaticType::Info<T>());
  }
  const BindingFunctionDescriptor* FindFunction(std::string_view name) const;
  const BindingEventDescriptor* FindEvent(std::string_view name) const;

  std::vector<const BindingTypeDescriptor*> Types() const;
  std::vector<const BindingFunctionDescriptor*> Functions() const;
  std::vector<const BindingEventDescriptor*> Events() const;

  /// True when `value` is one of the enum's enumerators.
  static bool IsEnumerator(const BindingTypeDescriptor& type, int32_t value);
  /// The enumerator's name of the enum with this identity, or null.
  const char* EnumeratorName(const StaticTypeInfo& info, int32_t value) const;

  /// A new function with `argumentCount` default arguments, entered in the table
  /// (replacing one of the same name) unless `holdBack`; then owned by the caller.
  BindingFunctionDescriptor* AddFunction(std::string_view name, size_t argumentCount);
  std::unique_ptr<BindingFunctionDescriptor> MakeFunction(std::string_view name, size_t argumentCount);
  void AddFunction(std::unique_ptr<BindingFunctionDescriptor> function);
  bool RemoveFunction(std::string_view name);
  bool RemoveType(std::string_view name);
  /// Returns the event and whether it existed already.
  std::pair<BindingEventDescriptor*, bool> FindOrAddEvent(std::string_view name,
                                                          const BindingTypeDescriptor* payload);
  /// Removes every event, type and function.
  void Clear();
  /// Grows by one whenever a function is added or removed.
  uint64_t ChangeCount() const;

  /// Registers the builtin help, asynchronous and callback types and the "OnCallback"
  /// event; a second call first clears everything.
  void RegisterBuiltins();
  bool HasBuiltins() const { return builtinsRegistered_; }

 private:
  friend class BindingTypeBuilder;

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<BindingFunctionDescriptor>, std::less<>> functions_;
  std::map<std::string, std::unique_ptr<BindingEventDescriptor>, std::less<>> events_;
  std::map<std::string, std::unique_ptr<BindingTypeDescriptor>, std::less<>> typesByName_;
  std::unordered_map<uint32_t, BindingTypeDescriptor*> typesByHash_;
  uint64_t changeCount_ = 0;
  bool builtinsRegistered_ = false;
};

/// Chains the registration of one type. While AlreadyExisted() every operation does
/// nothing, so that the first registration of a name wins.
class BindingTypeBuilder {
 public:
  BindingTypeBuilder(BindingRegistry& registry, BindingTypeDescriptor* type, bool alreadyExisted)
      : registry_(&registry), type_(type), alreadyExisted_(alreadyExisted) {}

  bool AlreadyExisted() const { return alreadyExisted_; }
  const BindingTypeDescriptor* Type() const { return type_; }

  /// A field of record S at the member's offset; its kind and converter follow the
  /// member's native type. Element and field struct or enum types must be registered first.
  template <typename S, typename F>
  BindingTypeBuilder& Field(std::string_view name, F S::*member, std::string_view description = {},
                            uint8_t flags = 0);
  /// The generic form.
  BindingTypeBuilder& AddField(std::string_view name, std::string_view description, uint32_t offset,
                               const StaticTypeInfo& typeInfo, BindingTypeIdentifier type,
                               std::unique_ptr<BindingFieldConverter> converter, bool optional,
                               uint8_t flags);
  BindingTypeBuilder& Enumerator(std::string_view name, int32_t value, std::string_view description = {});
  BindingTypeBuilder& Description(std::string_view text);
  BindingTypeBuilder& Tag(std::string_view tag);
  BindingTypeBuilder& Tags(std::vector<std::string> tags);

  BindingRegistry& Registry() const { return *registry_; }

 private:
  BindingRegistry* registry_;
  BindingTypeDescriptor* type_;
  bool alreadyExisted_;
};

template <typename T>
BindingTypeBuilder BindingRegistry::RegisterStruct(std::string_view name) {
  return RegisterType(name, sizeof(T), false, StaticType::Info<T>());
}

template <typename E>
BindingTypeBuilder BindingRegistry::RegisterEnum(std::string_view name) {
  return RegisterType(name, sizeof(E), true, StaticType::Info<E>());
}

}  // namespace Varn
