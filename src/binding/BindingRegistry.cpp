// BindingRegistry.cpp - tables of types, functions and events; type builder.
#include "binding/BindingRegistry.h"

namespace Varn {

// Keeps types, functions and events in tables keyed by name that own their descriptors, with a
// second index from type hash to raw pointers into the type table. Registry lookups and changes
// lock mutex_ only while they touch a table, so a returned pointer lasts only until its entry is
// removed, replaced or cleared. A type enters the table first and is filled in afterwards through
// the builder, which writes to the descriptor without the lock. A builder for a name that was
// already registered ignores what it is given.
const char* BindingTypeKindName(BindingTypeKind kind) {
  switch (kind) {
    case BindingTypeKind::None: return "";
    case BindingTypeKind::Bool: return "bool";
    case BindingTypeKind::Int8: return "int8";
    case BindingTypeKind::Uint8: return "uint8";
    case BindingTypeKind::Int16: return "int16";
    case BindingTypeKind::Uint16: return "uint16";
    case BindingTypeKind::Int32: return "int32";
    case BindingTypeKind::Uint32: return "uint32";
    case BindingTypeKind::Int64: return "int64";
    case BindingTypeKind::Uint64: return "uint64";
    case BindingTypeKind::Float: return "float";
    case BindingTypeKind::Double: return "double";
    case BindingTypeKind::String: return "string";
    case BindingTypeKind::Object: return "object";
    case BindingTypeKind::Blob: return "blob";
    case BindingTypeKind::Vector: return "vector";
    case BindingTypeKind::Enum: return "enum";
    case BindingTypeKind::Struct: return "struct";
    case BindingTypeKind::Callback: return "callback";
    case BindingTypeKind::Map: return "map";
  }
  return "";
}

BindingRegistry::~BindingRegistry() { Clear(); }

// The first registration of a name wins: a repeat ignores size, isEnum and info and returns a
// builder marked as already existing. The descriptor keeps the address of info, which must
// therefore outlive it.
BindingTypeBuilder BindingRegistry::RegisterType(std::string_view name, uint32_t size, bool isEnum,
                                                 const StaticTypeInfo& info) {
  std::lock_guard guard(mutex_);
  auto found = typesByName_.find(name);
  if (found != typesByName_.end()) return BindingTypeBuilder(*this, found->second.get(), true);
  auto type = std::make_unique<BindingTypeDescriptor>();
  type->size = size;
  type->isEnum = isEnum;
  type->name = std::string(name);
  type->hash = info.hash;
  type->info = &info;
  type->registry = this;
  // Taken before the move below, which leaves the unique_ptr null; the hash index and the builder
  // both need it.
  BindingTypeDescriptor* raw = type.get();
  typesByName_.emplace(std::string(name), std::move(type));
  // The identity of void stands for no type and is never looked up.
  if (info.hash != StaticType::HashCode<void>()) typesByHash_[info.hash] = raw;
  return BindingTypeBuilder(*this, raw, false);
}

// Matches by hash alone, so a type registered with the identity of void can be found only by name.
const BindingTypeDescriptor* BindingRegistry::FindType(const StaticTypeInfo& info) const {
  std::lock_guard guard(mutex_);
  auto found = typesByHash_.find(info.hash);
  return found == typesByHash_.end() ? nullptr : found->second;
}

const BindingTypeDescriptor* BindingRegistry::FindType(std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto found = typesByName_.find(name);
  return found == typesByName_.end() ? nullptr : found->second.get();
}

const BindingFunctionDescriptor* BindingRegistry::FindFunction(std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto found = functions_.find(name);
  return found == functions_.end() ? nullptr : found->second.get();
}

const BindingEventDescriptor* BindingRegistry::FindEvent(std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto found = events_.find(name);
  return found == events_.end() ? nullptr : found->second.get();
}

namespace {
// The caller must hold mutex_ while this walks the table. The list is a snapshot of non-owning
// pointers in table order, and later removals leave them dangling.
template <typename Table>
auto ListOf(const Table& table) {
  std::vector<const typename Table::mapped_type::element_type*> list;
  list.reserve(table.size());
  for (const auto& [name, descriptor] : table) list.push_back(descriptor.get());
  return list;
}
}  // namespace

std::vector<const BindingTypeDescriptor*> BindingRegistry::Types() const {
  std::lock_guard guard(mutex_);
  return ListOf(typesByName_);
}

std::vector<const BindingFunctionDescriptor*> BindingRegistry::Functions() const {
  std::lock_guard guard(mutex_);
  return ListOf(functions_);
}

std::vector<const BindingEventDescriptor*> BindingRegistry::Events() const {
  std::lock_guard guard(mutex_);
  return ListOf(events_);
}

// Enumerators are keyed by name, so finding a value means scanning them. This takes no lock.
bool BindingRegistry::IsEnumerator(const BindingTypeDescriptor& type, int32_t value) {
  for (const auto& [name, enumerator] : type.enumerators)
    if (enumerator.value == value) return true;
  return false;
}

// Returns null both for an unregistered type and for a value without an enumerator. When several
// enumerators share a value, the first in table order is returned. The text belongs to the
// descriptor and lives no longer than it.
const char* BindingRegistry::EnumeratorName(const StaticTypeInfo& info, int32_t value) const {
  const BindingTypeDescriptor* type = FindType(info);
  if (!type) return nullptr;
  for (const auto& [name, enumerator] : type->enumerators)
    if (enumerator.value == value) return enumerator.name.c_str();
  return nullptr;
}

// The result is not in the table yet, so a caller can fill in its argument slots before
// AddFunction makes it visible to lookups.
std::unique_ptr<BindingFunctionDescriptor> BindingRegistry::MakeFunction(std::string_view name,
                                                                         size_t argumentCount) {
  auto function = std::make_unique<BindingFunctionDescriptor>();
  function->name = std::string(name);
  function->arguments.resize(argumentCount);
  function->registry = this;
  return function;
}

// Unlike types and events, where the first entry stays, a function of the same name is replaced
// and its old descriptor destroyed. The pointer must not be null, since its name is read here.
void BindingRegistry::AddFunction(std::unique_ptr<BindingFunctionDescriptor> function) {
  std::lock_guard guard(mutex_);
  std::string name = function->name;
  functions_[name] = std::move(function);
  ++changeCount_;
}

// The descriptor is already in the table when the caller receives it, so lookups can return it
// before its arguments are filled in.
BindingFunctionDescriptor* BindingRegistry::AddFunction(std::string_view name, size_t argumentCount) {
  auto function = MakeFunction(name, argumentCount);
  BindingFunctionDescriptor* raw = function.get();
  AddFunction(std::move(function));
  return raw;
}

bool BindingRegistry::RemoveFunction(std::string_view name) {
  std::lock_guard guard(mutex_);
  auto found = functions_.find(name);
  if (found == functions_.end()) return false;
  functions_.erase(found);
  ++changeCount_;
  return true;
}

bool BindingRegistry::RemoveType(std::string_view name) {
  std::lock_guard guard(mutex_);
  auto found = typesByName_.find(name);
  if (found == typesByName_.end()) return false;
  auto byHash = typesByHash_.find(found->second->hash);
  // Two names may share a hash, and the later registration takes the index entry. If A and then B
  // were registered with one hash, removing A must leave the entry pointing to B. This comes
  // before the erase below, which destroys the descriptor being compared.
  if (byHash != typesByHash_.end() && byHash->second == found->second.get()) typesByHash_.erase(byHash);
  typesByName_.erase(found);
  return true;
}

// The flag is true when the event already existed, the reverse of what a standard emplace reports.
// In that case the payload argument is ignored and the stored one stays.
std::pair<BindingEventDescriptor*, bool> BindingRegistry::FindOrAddEvent(
    std::string_view name, const BindingTypeDescriptor* payload) {
  std::lock_guard guard(mutex_);
  auto found = events_.find(name);
  if (found != events_.end()) return {found->second.get(), true};
  auto event = std::make_unique<BindingEventDescriptor>();
  event->name = std::string(name);
  event->payload = payload;
  BindingEventDescriptor* raw = event.get();
  events_.emplace(std::string(name), std::move(event));
  return {raw, false};
}

void BindingRegistry::Clear() {
  std::lock_guard guard(mutex_);
  events_.clear();
  // Dropped before the table that owns the types, so the index never holds pointers to destroyed
  // descriptors.
  typesByHash_.clear();
  typesByName_.clear();
  // Must be tested before the functions are cleared. Clearing five functions raises the count by
  // one, and clearing none leaves it alone.
  if (!functions_.empty()) ++changeCount_;
  functions_.clear();
}

// Tracks changes to the function table only; types and events do not move it. It is no size:
// adding a function and then removing it raises it by two.
uint64_t BindingRegistry::ChangeCount() const {
  std::lock_guard guard(mutex_);
  return changeCount_;
}

// ---- builder ------------------------------------------------------------------

BindingTypeBuilder& BindingTypeBuilder::AddField(std::string_view name, std::string_view description,
                                                 uint32_t offset, const StaticTypeInfo& typeInfo,
                                                 BindingTypeIdentifier type,
                                                 std::unique_ptr<BindingFieldConverter> converter,
                                                 bool optional, uint8_t flags) {
  // The converter was passed by value, so returning here destroys it along with the parameter.
  if (alreadyExisted_) return *this;
  BindingFieldDescriptor field;
  field.name = std::string(name);
  field.nameHash = Fnv1a32(name);
  field.description = std::string(description);
  field.typeInfo = &typeInfo;
  field.offset = offset;
  field.type = type;
  field.flags = flags;
  field.converter = std::move(converter);
  field.owner = type_;
  field.optional = optional;
  type_->fields.push_back(std::move(field));
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::Enumerator(std::string_view name, int32_t value,
                                                   std::string_view description) {
  if (alreadyExisted_) return *this;
  // Repeating a name within one build overwrites the earlier enumerator, value and description
  // included.
  type_->enumerators[std::string(name)] = {value, std::string(name), std::string(description), type_};
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::Description(std::string_view text) {
  if (!alreadyExisted_) type_->description = std::string(text);
  return *this;
}

// Adds to the list and skips empty text, whereas Tags replaces the whole list and drops what
// earlier Tag calls added.
BindingTypeBuilder& BindingTypeBuilder::Tag(std::string_view tag) {
  if (!alreadyExisted_ && !tag.empty()) type_->tags.emplace_back(tag);
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::Tags(std::vector<std::string> tags) {
  if (!alreadyExisted_) type_->tags = std::move(tags);
  return *this;
}

}  // namespace Varn
