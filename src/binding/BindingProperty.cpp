// BindingProperty.cpp - payload management, deep copy, access and walking of values.
#include "binding/BindingProperty.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/Base64.h"
#include "diagnostics/MemoryCounters.h"

namespace Varn {
namespace {

const std::string& EmptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}

bool IsHeapKind(BindingProperty::Type type) {
  return type >= BindingProperty::Type::String;
}

}  // namespace

const char* BindingProperty::TypeName(Type type) {
  switch (type) {
    case Type::Empty: return "empty";
    case Type::Bool: return "bool";
    case Type::Signed: return "signed";
    case Type::Unsigned: return "unsigned";
    case Type::Float: return "float";
    case Type::String: return "string";
    case Type::Blob: return "blob";
    case Type::Enum: return "enum";
    case Type::Collection: return "collection";
    case Type::Structure: return "structure";
  }
  return "";
}

const BindingProperty& BindingProperty::EmptyValue() {
  static const BindingProperty* empty = new BindingProperty();
  return *empty;
}

// ---- lifetime -----------------------------------------------------------------

BindingProperty::~BindingProperty() {
  if (ownsArena_ && arena_) {
    delete arena_;  // releases the whole tree at once
    return;
  }
  Clear();
}

void BindingProperty::ReleaseElements(BindingHeapPayload* payload) {
  CountingFree(static_cast<ElementArray*>(payload)->data);
}

void BindingProperty::ReleaseBlob(BindingHeapPayload* payload) {
  static_cast<BlobPayload*>(payload)->bytes.~ByteVector();
}

BindingPropertyArena& BindingProperty::EnsureArena() {
  if (!arena_) arena_ = new BindingPropertyArena();
  return *arena_;
}

void BindingProperty::ReleasePayload() {
  switch (type_) {
    case Type::Empty:
    case Type::Bool:
    case Type::Signed:
    case Type::Unsigned:
    case Type::Float:
      break;
    case Type::String:
      if (payload_.string != EmptyBindingString()) arena_->Release(payload_.string);
      break;
    case Type::Blob:
      arena_->Untrack(payload_.blob);
      payload_.blob->bytes.~ByteVector();
      arena_->Free(sizeof(BlobPayload), payload_.blob);
      break;
    case Type::Enum:
      arena_->Free(sizeof(BindingEnumValue), payload_.enumValue);
      break;
    case Type::Collection: {
      ElementArray* elements = payload_.elements;
      for (uint32_t i = 0; i < elements->size; ++i) elements->data[i].~BindingProperty();
      arena_->Untrack(elements);
      CountingFree(elements->data);
      arena_->Free(sizeof(ElementArray), elements);
      break;
    }
    case Type::Structure: {
      MemberMap* members = payload_.members;
      for (auto& [key, value] : *members) arena_->Release(key.name);
      members->~MemberMap();
      arena_->Free(sizeof(MemberMap), members);
      break;
    }
  }
}

BindingProperty& BindingProperty::operator=(const BindingProperty& other) {
  if (this == &other) return *this;
  if (arena_ && other.arena_ == arena_ && IsHeapKind(other.type_)) {
    // The source may lie inside this value; copy it out before this value is cleared.
    BindingProperty copy(other);
    return *this = std::move(copy);
  }
  CopyFrom(other);
  return *this;
}

BindingProperty& BindingProperty::operator=(BindingProperty&& other) noexcept {
  if (this == &other) return *this;
  if (ownsArena_ && other.ownsArena_) {
    std::swap(payload_, other.payload_);
    std::swap(arena_, other.arena_);
    std::swap(type_, other.type_);
    other.Clear();
    return *this;
  }
  if (arena_ && other.arena_ == arena_) {
    // One tree: clearing this value may free the source, and clearing the source may
    // free this value. Take the content out first, whatever its kind.
    BindingProperty content(other);
    if (!other.Holds(*this)) other.Clear();
    return *this = std::move(content);
  }
  CopyFrom(other);
  other.Clear();
  return *this;
}

bool BindingProperty::Holds(const BindingProperty& inner) const {
  if (type_ == Type::Collection) {
    for (const BindingProperty& element : *this)
      if (&element == &inner || element.Holds(inner)) return true;
  } else if (type_ == Type::Structure) {
    for (const auto& member : *payload_.members)
      if (&member.second == &inner || member.second.Holds(inner)) return true;
  }
  return false;
}

void BindingProperty::CopyFrom(const BindingProperty& source) {
  switch (source.type_) {
    case Type::Empty:
      Clear();
      return;
    case Type::Bool:
    case Type::Signed:
    case Type::Unsigned:
    case Type::Float: {
      Payload payload = source.payload_;
      Type type = source.type_;
      Clear();
      payload_ = payload;
      type_ = type;
      return;
    }
    case Type::String: {
      const BindingString& text = *source.payload_.string;
      BindingString* entry = &text == EmptyBindingString() ? EmptyBindingString() : EnsureArena().Intern(text);
      Clear();
      payload_.string = entry;
      type_ = Type::String;
      return;
    }
    case Type::Blob:
      SetBlob(source.payload_.blob->bytes);
      return;
    case Type::Enum:
      SetEnum(*source.payload_.enumValue);
      return;
    case Type::Collection: {
      Clear();
      MakeCollection();
      const ElementArray& from = *source.payload_.elements;
      Reserve(from.size);
      for (uint32_t i = 0; i < from.size; ++i) Append().CopyFrom(from.data[i]);
      return;
    }
    case Type::Structure: {
      Clear();
      BindingPropertyArena& arena = EnsureArena();
      void* block = arena.Allocate(sizeof(MemberMap));
      payload_.members = new (block) MemberMap(*source.payload_.members, MemberAllocator<MemberPair>(&arena));
      type_ = Type::Structure;
      return;
    }
  }
}

// ---- setters ------------------------------------------------------------------

void BindingProperty::SetBool(bool value) {
  Clear();
  payload_.boolean = value ? 1 : 0;
  type_ = Type::Bool;
}

void BindingProperty::SetInt64(int64_t value) {
  Clear();
  payload_.integer = value;
  type_ = Type::Signed;
}

void BindingProperty::SetUint64(uint64_t value) {
  Clear();
  payload_.unsignedInteger = value;
  type_ = Type::Unsigned;
}

void BindingProperty::SetDouble(double value) {
  Clear();
  payload_.real = value;
  type_ = Type::Float;
}

void BindingProperty::SetString(std::string_view text) {
  // Interned before clearing: the text may be this value's own.
  BindingString* entry = text.empty() ? EmptyBindingString() : EnsureArena().Intern(text);
  Clear();
  payload_.string = entry;
  type_ = Type::String;
}

void BindingProperty::SetString(std::string&& text) {
  BindingString* entry = text.empty() ? EmptyBindingString() : EnsureArena().Intern(std::move(text));
  Clear();
  payload_.string = entry;
  type_ = Type::String;
}

void BindingProperty::SetBlob(const std::vector<uint8_t>& bytes) {
  ByteVector copy(bytes);  // the bytes may be this value's own
  SetBlob(std::move(copy));
}

void BindingProperty::SetBlob(std::vector<uint8_t>&& bytes) {
  BindingPropertyArena& arena = EnsureArena();
  auto* blob = new (arena.Allocate(sizeof(BlobPayload))) BlobPayload();
  blob->bytes = std::move(bytes);
  blob->release = &ReleaseBlob;
  arena.Track(blob);
  Clear();
  payload_.blob = blob;
  type_ = Type::Blob;
}

void BindingProperty::SetBlob(const void* bytes, size_t length) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  SetBlob(ByteVector(begin, begin + length));
}

void BindingProperty::SetEnum(const BindingEnumValue& value) {
  BindingEnumValue copy = value;
  Clear();
  payload_.enumValue = new (EnsureArena().Allocate(sizeof(BindingEnumValue))) BindingEnumValue(copy);
  type_ = Type::Enum;
}

void BindingProperty::MakeCollection() {
  if (type_ == Type::Collection) return;
  Clear();
  BindingPropertyArena& arena = EnsureArena();
  payload_.elements = new (arena.Allocate(sizeof(ElementArray))) ElementArray();
  payload_.elements->release = &ReleaseElements;
  arena.Track(payload_.elements);
  type_ = Type::Collection;
}

void BindingProperty::MakeStructure() {
  if (type_ == Type::Structure) return;
  Clear();
  BindingPropertyArena& arena = EnsureArena();
  payload_.members = new (arena.Allocate(sizeof(MemberMap)))
      MemberMap(MemberAllocator<MemberPair>(&arena));
  type_ = Type::Structure;
}

// ---- getters ------------------------------------------------------------------

bool BindingProperty::GetBool(bool fallback) const {
  return type_ == Type::Bool ? payload_.boolean != 0 : fallback;
}

int64_t BindingProperty::GetInt64(int64_t fallback) const {
  return type_ == Type::Signed ? payload_.integer : fallback;
}

uint64_t BindingProperty::GetUint64(uint64_t fallback) const {
  return type_ == Type::Unsigned ? payload_.unsignedInteger : fallback;
}

double BindingProperty::GetDouble(double fallback) const {
  return type_ == Type::Float ? payload_.real : fallback;
}

const std::string& BindingProperty::GetString() const { return GetString(EmptyText()); }

const std::string& BindingProperty::GetString(const std::string& fallback) const {
  return type_ == Type::String ? payload_.string->text : fallback;
}

const std::vector<uint8_t>& BindingProperty::GetBlob() const {
  static const ByteVector* empty = new ByteVector();
  return type_ == Type::Blob ? payload_.blob->bytes : *empty;
}

const BindingEnumValue& BindingProperty::GetEnum() const {
  static constexpr BindingEnumValue kDefault{};
  return type_ == Type::Enum ? *payload_.enumValue : kDefault;
}

size_t BindingProperty::Size() const {
  switch (type_) {
    case Type::Empty: return 0;
    case Type::Bool:
    case Type::Signed:
    case Type::Unsigned:
    case Type::Float:
    case Type::Enum: return 1;
    case Type::String: return payload_.string->text.size();
    case Type::Blob: return payload_.blob->bytes.size();
    case Type::Collection: return payload_.elements->size;
    case Type::Structure: return payload_.members->size();
  }
  return 0;
}

bool BindingProperty::IsDefault() const {
  switch (type_) {
    case Type::Empty: return true;
    case Type::Bool: return payload_.boolean == 0;
    case Type::Signed:
    case Type::Unsigned: return payload_.unsignedInteger == 0;
    case Type::Float: return payload_.real == 0.0;
    case Type::Enum: return payload_.enumValue->value == 0;
    case Type::String:
    case Type::Blob:
    case Type::Collection:
    case Type::Structure: return Size() == 0;
  }
  return false;
}

// ---- members and elements -------------------------------------------------------

const BindingProperty& BindingProperty::Member(std::string_view name) const {
  if (type_ != Type::Structure) return EmptyValue();
  auto found = payload_.members->find(NameKey(name));
  return found == payload_.members->end() ? EmptyValue() : found->second;
}

bool BindingProperty::HasMember(std::string_view name) const {
  return type_ == Type::Structure && payload_.members->find(NameKey(name)) != payload_.members->end();
}

template <typename Key>
BindingProperty& BindingProperty::InsertMember(Key&& name) {
  MakeStructure();
  MemberMap& members = *payload_.members;
  NameKey lookup{std::string_view(name)};
  // Documents often list members in key order (ours always do): a name after the last
  // member goes to the end without a search.
  auto position = members.end();
  if (members.empty() || !KeyLess()(lookup, std::prev(position)->first)) {
    if (!members.empty() && !KeyLess()(std::prev(position)->first, lookup)) return std::prev(position)->second;
  } else {
    position = members.lower_bound(lookup);
    if (position->first.prefix == lookup.prefix && position->first.name->text == lookup.text)
      return position->second;
  }
  uint64_t prefix = lookup.prefix;
  BindingString* key = arena_->Intern(std::forward<Key>(name));
  return members.emplace_hint(position, MemberKey{prefix, key}, InTree{arena_})->second;
}

BindingProperty& BindingProperty::MemberRef(std::string_view name) {
  // Becoming a structure frees the former payload, which may hold the name's text.
  if (type_ != Type::Structure && IsHeapKind(type_)) return InsertMember(std::string(name));
  return InsertMember(name);
}
BindingProperty& BindingProperty::MemberRef(std::string&& name) { return InsertMember(std::move(name)); }

bool BindingProperty::RemoveMember(std::string_view name) {
  if (type_ != Type::Structure) return false;
  auto found = payload_.members->find(NameKey(name));
  if (found == payload_.members->end()) return false;
  BindingString* key = found->first.name;
  payload_.members->erase(found);
  arena_->Release(key);
  return true;
}

BindingProperty::MemberRange BindingProperty::Members() const {
  static const MemberMap* none = new MemberMap(MemberAllocator<MemberPair>(nullptr));
  const MemberMap& members = type_ == Type::Structure ? *payload_.members : *none;
  return {MemberIterator(members.begin()), MemberIterator(members.end())};
}

const BindingProperty* BindingProperty::begin() const {
  return type_ == Type::Collection ? payload_.elements->data : nullptr;
}

const BindingProperty* BindingProperty::end() const {
  return type_ == Type::Collection ? payload_.elements->data + payload_.elements->size : nullptr;
}

const BindingProperty& BindingProperty::Element(size_t index) const {
  if (type_ != Type::Collection || index >= payload_.elements->size) return EmptyValue();
  return payload_.elements->data[index];
}

void BindingProperty::GrowElements(uint32_t minimum) {
  ElementArray& elements = *payload_.elements;
  size_t capacity = elements.capacity ? elements.capacity * size_t{2} : 4;
  if (capacity < minimum) capacity = minimum;
  if (capacity > kMaxElements) capacity = kMaxElements;
  // Values hold no pointers to themselves, so the array may move with its bytes.
  void* grown = CountingReallocate(elements.data, capacity * sizeof(BindingProperty));
  if (!grown) throw std::bad_alloc();
  elements.data = static_cast<BindingProperty*>(grown);
  elements.capacity = static_cast<uint32_t>(capacity);
}

BindingProperty& BindingProperty::Append() {
  MakeCollection();
  ElementArray& elements = *payload_.elements;
  if (elements.size == elements.capacity) {
    if (elements.size >= kMaxElements) throw std::length_error("collection too long");
    GrowElements(elements.size + 1);
  }
  return *new (&elements.data[elements.size++]) BindingProperty(InTree{arena_});
}

BindingProperty& BindingProperty::ElementRef(size_t index) {
  MakeCollection();
  if (index >= kMaxElements) throw std::length_error("collection too long");
  if (index >= payload_.elements->capacity) GrowElements(static_cast<uint32_t>(index + 1));
  while (payload_.elements->size <= index) Append();
  return payload_.elements->data[index];
}

bool BindingProperty::Reserve(size_t count) {
  if (type_ != Type::Collection) return true;
  if (count > kMaxElements) return false;
  if (count > payload_.elements->capacity) GrowElements(static_cast<uint32_t>(count));
  return true;
}

// ---- walking ------------------------------------------------------------------

void BindingProperty::Walk(BindingPropertyVisitor& visitor) const {
  switch (type_) {
    case Type::Empty: visitor.Null(); return;
    case Type::Bool: visitor.Bool(payload_.boolean != 0); return;
    case Type::Signed: visitor.Int64(payload_.integer); return;
    case Type::Unsigned: visitor.Uint64(payload_.unsignedInteger); return;
    case Type::Float: visitor.Double(payload_.real); return;
    case Type::String: visitor.String(payload_.string->text); return;
    case Type::Blob: visitor.Blob(payload_.blob->bytes); return;
    case Type::Enum: visitor.Enum(*payload_.enumValue); return;
    case Type::Collection: {
      const ElementArray& elements = *payload_.elements;
      visitor.StartArray(elements.size);
      for (uint32_t i = 0; i < elements.size; ++i) {
        visitor.BeginElement(i);
        elements.data[i].Walk(visitor);
        visitor.EndElement(i);
      }
      visitor.EndArray();
      return;
    }
    case Type::Structure: {
      visitor.StartObject(payload_.members->size());
      for (const auto& [key, value] : *payload_.members) {
        visitor.Key(key.name->text);
        value.Walk(visitor);
        visitor.EndMember(key.name->text);
      }
      visitor.EndObject();
      return;
    }
  }
}

// ---- lenient reads --------------------------------------------------------------

bool AsBool(const BindingProperty& value) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty: return false;
    case Type::Bool: return value.GetBool();
    case Type::Signed: return value.GetInt64() != 0;
    case Type::Unsigned: return value.GetUint64() != 0;
    case Type::Float: return value.GetDouble() != 0.0;
    case Type::String: return value.GetString() == "true" || value.GetString() == "1";
    case Type::Blob:
    case Type::Collection:
    case Type::Structure: return value.Size() != 0;
    case Type::Enum: return value.GetEnum().value != 0;
  }
  return false;
}

int64_t AsInt64(const BindingProperty& value, int64_t fallback) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty:
    case Type::Blob:
    case Type::Collection:
    case Type::Structure: return fallback;
    case Type::Bool: return value.GetBool() ? 1 : 0;
    case Type::Signed: return value.GetInt64();
    case Type::Unsigned: return static_cast<int64_t>(value.GetUint64());
    case Type::Float: {
      // Truncated toward zero; out-of-range doubles saturate instead of being undefined.
      double d = value.GetDouble();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d < -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Type::String: return std::strtoll(value.GetString().c_str(), nullptr, 0);
    case Type::Enum: return value.GetEnum().value;
  }
  return fallback;
}

std::string AsText(const BindingProperty& value) {
  using Type = BindingProperty::Type;
  switch (value.GetType()) {
    case Type::Empty:
    case Type::Collection:
    case Type::Structure: return {};
    case Type::Bool: return value.GetBool() ? "true" : "false";
    case Type::Signed: return std::to_string(value.GetInt64());
    case Type::Unsigned: return std::to_string(value.GetUint64());
    case Type::Float: {
      char buffer[512];  // "%f" of the largest double has 309 digits before the point
      std::snprintf(buffer, sizeof(buffer), "%f", value.GetDouble());
      return buffer;
    }
    case Type::String: return value.GetString();
    case Type::Blob: return Base64Encode(value.GetBlob().data(), value.GetBlob().size());
    case Type::Enum: return std::to_string(value.GetEnum().value);
  }
  return {};
}

}  // namespace Varn
