// BindingProperty.cpp - a value's storage: payloads and their lifetime, deep copy,
// setters and getters, and elements.
#include "binding/BindingProperty.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "binding/BindingPropertyInternal.h"
#include "diagnostics/MemoryCounters.h"

namespace Varn {

using Detail::GrowArray;
using Detail::IsHeapKind;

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
      // The shared empty text needs no arena: a root may hold it without one.
      if (payload_.string != EmptyBindingText()) arena_->FreeText(payload_.string);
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
      arena_->Free(elements->capacity * sizeof(BindingProperty), elements->data);
      arena_->Free(sizeof(ElementArray), elements);
      break;
    }
    case Type::Structure: {
      MemberArray* members = payload_.members;
      for (uint32_t i = 0; i < members->size; ++i) {
        members->data[i].key.Release(*arena_);
        members->data[i].value.~BindingProperty();
      }
      arena_->Free(members->capacity * sizeof(MemberSlot), members->data);
      arena_->Free(sizeof(MemberArray), members);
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
    const MemberArray& members = *payload_.members;
    for (uint32_t i = 0; i < members.size; ++i)
      if (&members.data[i].value == &inner || members.data[i].value.Holds(inner)) return true;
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
      SetString(source.payload_.string->View());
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
      MakeStructure();
      // The source is in key order already: members are copied one for one.
      const MemberArray& from = *source.payload_.members;
      if (from.size > payload_.members->capacity) GrowMembers(from.size);
      MemberArray& to = *payload_.members;
      for (uint32_t i = 0; i < from.size; ++i) {
        const MemberSlot& member = from.data[i];
        MemberSlot* slot = new (&to.data[i]) MemberSlot{member.key.CopyInto(*arena_), BindingProperty(InTree{arena_})};
        ++to.size;
        ++to.sorted;
        slot->value.CopyFrom(member.value);
      }
      return;
    }
  }
}

// ---- setters ------------------------------------------------------------------

void BindingProperty::SetStringOrEmpty(std::string_view text) {
  // Copied before clearing: the text may be this value's own.
  BindingText* entry = text.empty() ? EmptyBindingText() : EnsureArena().NewText(text);
  Clear();
  payload_.string = entry;
  type_ = Type::String;
}

void BindingProperty::SetString(std::string&& text) { SetString(std::string_view(text)); }

std::span<char> BindingProperty::SetStringOfSize(size_t size) {
  BindingText* entry = size == 0 ? EmptyBindingText() : EnsureArena().NewTextOfSize(size);
  Clear();
  payload_.string = entry;
  type_ = Type::String;
  return {entry->Data(), size};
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
  type_ = Type::Collection;
}

void BindingProperty::MakeStructure() {
  if (type_ == Type::Structure) return;
  Clear();
  BindingPropertyArena& arena = EnsureArena();
  payload_.members = new (arena.Allocate(sizeof(MemberArray))) MemberArray();
  type_ = Type::Structure;
}

// ---- getters ------------------------------------------------------------------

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
    case Type::String: return payload_.string->size;
    case Type::Blob: return payload_.blob->bytes.size();
    case Type::Collection: return payload_.elements->size;
    case Type::Structure: return payload_.members->size;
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

// ---- elements -----------------------------------------------------------------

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
  elements.data = static_cast<BindingProperty*>(
      GrowArray(*arena_, elements.data, elements.capacity * sizeof(BindingProperty), capacity * sizeof(BindingProperty)));
  elements.capacity = static_cast<uint32_t>(capacity);
}

BindingProperty& BindingProperty::AppendElement() {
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

bool BindingProperty::ReserveMembers(size_t count) {
  if (type_ != Type::Structure) return true;
  if (count > kMaxElements) return false;
  if (count > payload_.members->capacity) GrowMembers(static_cast<uint32_t>(count));
  return true;
}

bool BindingProperty::Reserve(size_t count) {
  if (type_ != Type::Collection) return true;
  if (count > kMaxElements) return false;
  if (count > payload_.elements->capacity) GrowElements(static_cast<uint32_t>(count));
  return true;
}

}  // namespace Varn
