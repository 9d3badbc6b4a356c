// BindingProperty.cpp - payload management, deep copy, access and walking of values.
#include "binding/BindingProperty.h"

#include <algorithm>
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

bool IsHeapKind(BindingProperty::Type type) {
  return type >= BindingProperty::Type::String;
}

/// An array of `bytes` grown to `grownBytes`: in place when it is the arena's last
/// block, else moved by its bytes (values and members hold no pointers to themselves).
void* GrowArray(BindingPropertyArena& arena, void* data, size_t bytes, size_t grownBytes) {
  if (data && arena.Extend(data, bytes, grownBytes)) return data;
  void* grown = arena.Allocate(grownBytes);
  if (data) {
    std::memcpy(grown, data, bytes);
    arena.Free(bytes, data);
  }
  return grown;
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
        arena_->FreeText(members->data[i].key.name);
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
        MemberSlot* slot = new (&to.data[i]) MemberSlot{{member.key.prefix, arena_->NewText(member.key.name->View())}, BindingProperty(InTree{arena_})};
        ++to.size;
        ++to.sorted;
        slot->value.CopyFrom(member.value);
      }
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
  // Copied before clearing: the text may be this value's own.
  BindingText* entry = text.empty() ? EmptyBindingText() : EnsureArena().NewText(text);
  Clear();
  payload_.string = entry;
  type_ = Type::String;
}

void BindingProperty::SetString(std::string&& text) { SetString(std::string_view(text)); }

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

// ---- members and elements -------------------------------------------------------

uint32_t BindingProperty::LowerBound(const NameKey& name) const {
  const MemberArray& members = *payload_.members;
  uint32_t first = 0, count = members.sorted;
  while (count > 0) {
    uint32_t half = count / 2;
    if (KeyLess()(members.data[first + half].key, name)) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

const BindingProperty& BindingProperty::AppendedMember(size_t position, std::string_view name) const {
  if (type_ == Type::Structure && position < payload_.members->size) {
    const MemberSlot& slot = payload_.members->data[position];
    if (slot.key.name->View() == name) return slot.value;
  }
  return Member(name);
}

const BindingProperty::MemberSlot* BindingProperty::FindMember(std::string_view name) const {
  if (type_ != Type::Structure) return nullptr;
  const MemberArray& members = *payload_.members;
  NameKey lookup(name);
  uint32_t position = LowerBound(lookup);
  if (position < members.sorted) {
    const MemberSlot& found = members.data[position];
    if (found.key.prefix == lookup.prefix && found.key.name->View() == lookup.text) return &found;
  }
  // Members appended by a decoder that has not finished (never seen outside one).
  for (uint32_t i = members.size; i-- > members.sorted;)
    if (members.data[i].key.prefix == lookup.prefix && members.data[i].key.name->View() == lookup.text)
      return &members.data[i];
  return nullptr;
}

const BindingProperty& BindingProperty::Member(std::string_view name) const {
  const MemberSlot* found = FindMember(name);
  return found ? found->value : EmptyValue();
}

bool BindingProperty::HasMember(std::string_view name) const { return FindMember(name) != nullptr; }

void BindingProperty::GrowMembers(uint32_t minimum) {
  MemberArray& members = *payload_.members;
  size_t capacity = members.capacity ? members.capacity * size_t{2} : 4;
  if (capacity < minimum) capacity = minimum;
  if (capacity > kMaxElements) capacity = kMaxElements;
  if (capacity < minimum) throw std::length_error("structure too large");
  // Members hold no pointers to themselves, so the array may move with its bytes.
  members.data = static_cast<MemberSlot*>(
      GrowArray(*arena_, members.data, members.capacity * sizeof(MemberSlot), capacity * sizeof(MemberSlot)));
  members.capacity = static_cast<uint32_t>(capacity);
}

template <typename Key>
BindingProperty& BindingProperty::InsertMember(Key&& name) {
  MakeStructure();
  if (payload_.members->sorted != payload_.members->size) FinishMembers();
  MemberArray& members = *payload_.members;
  NameKey lookup{std::string_view(name)};
  // Documents often list members in key order (ours always do): a name after the last
  // member goes to the end without a search.
  uint32_t position = members.size;
  if (position != 0) {
    const MemberKey& last = members.data[position - 1].key;
    if (KeyLess()(lookup, last)) {
      position = LowerBound(lookup);
      const MemberKey& found = members.data[position].key;
      if (found.prefix == lookup.prefix && found.name->View() == lookup.text) return members.data[position].value;
    } else if (!KeyLess()(last, lookup)) {
      return members.data[position - 1].value;
    }
  }
  uint64_t prefix = lookup.prefix;
  BindingText* key = arena_->NewText(std::string_view(name));
  if (members.size == members.capacity) {
    if (members.size >= kMaxElements) {
      arena_->FreeText(key);
      throw std::length_error("structure too large");
    }
    GrowMembers(members.size + 1);
  }
  MemberSlot* slot = &members.data[position];
  std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot),
               (members.size - position) * sizeof(MemberSlot));
  ++members.size;
  ++members.sorted;
  return (new (slot) MemberSlot{{prefix, key}, BindingProperty(InTree{arena_})})->value;
}

BindingProperty& BindingProperty::MemberRef(std::string_view name) {
  // Becoming a structure frees the former payload, which may hold the name's text.
  if (type_ != Type::Structure && IsHeapKind(type_)) return InsertMember(std::string(name));
  return InsertMember(name);
}
BindingProperty& BindingProperty::MemberRef(std::string&& name) { return InsertMember(std::move(name)); }

BindingProperty& BindingProperty::AppendMember(std::string_view name) {
  if (type_ != Type::Structure && IsHeapKind(type_)) return MemberRef(name);
  MakeStructure();
  MemberArray& members = *payload_.members;
  uint64_t prefix = PrefixOf(name);
  BindingText* key = arena_->NewText(name);
  if (members.size == members.capacity) {
    if (members.size >= kMaxElements) {
      arena_->FreeText(key);
      throw std::length_error("structure too large");
    }
    GrowMembers(members.size + 1);
  }
  MemberSlot* slot = &members.data[members.size++];
  return (new (slot) MemberSlot{{prefix, key}, BindingProperty(InTree{arena_})})->value;
}

void BindingProperty::TakeRepeated(BindingProperty& later) {
  switch (later.type_) {
    case Type::Empty:
      return;  // null keeps what the key held
    case Type::Collection:
      if (type_ == Type::Collection) {
        ElementArray& from = *later.payload_.elements;
        ElementArray& to = *payload_.elements;
        if (size_t{to.size} + from.size > kMaxElements) throw std::length_error("collection too long");
        if (to.size + from.size > to.capacity) GrowElements(to.size + from.size);
        ElementArray& grown = *payload_.elements;
        if (from.size)
          std::memcpy(static_cast<void*>(grown.data + grown.size), static_cast<const void*>(from.data),
                      from.size * sizeof(BindingProperty));
        grown.size += from.size;
        from.size = 0;
        later.Clear();
        return;
      }
      break;
    case Type::Structure:
      if (type_ == Type::Structure) {
        MemberArray& from = *later.payload_.members;
        MemberArray& to = *payload_.members;
        if (size_t{to.size} + from.size > kMaxElements) throw std::length_error("structure too large");
        if (to.size + from.size > to.capacity) GrowMembers(to.size + from.size);
        MemberArray& grown = *payload_.members;
        if (from.size)
          std::memcpy(static_cast<void*>(grown.data + grown.size), static_cast<const void*>(from.data),
                      from.size * sizeof(MemberSlot));
        grown.size += from.size;
        from.size = 0;
        later.Clear();
        return;
      }
      break;
    default:
      break;
  }
  // Replaced: the later payload moves over, within the one tree.
  Clear();
  payload_ = later.payload_;
  type_ = later.type_;
  later.payload_.integer = 0;
  later.type_ = Type::Empty;
}

/// Up to this many members are sorted in place; more are sorted by index.
constexpr uint32_t kInsertionSortLimit = 32;

void BindingProperty::FinishMembers() {
  if (type_ != Type::Structure) return;
  MemberArray& members = *payload_.members;
  if (members.sorted == members.size) return;
  KeyLess less;
  // Most documents list their keys in order: then nothing moves.
  uint32_t i = members.sorted;
  while (i < members.size && (i == 0 || less(members.data[i - 1].key, members.data[i].key))) ++i;
  if (i == members.size) {
    members.sorted = members.size;
    return;
  }
  // Stable, so that the occurrences of a repeated key keep their order. Members move by
  // their bytes.
  auto move = [](MemberSlot* to, const MemberSlot* from) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(MemberSlot));
  };
  if (members.size <= kInsertionSortLimit) {
    alignas(MemberSlot) unsigned char held[sizeof(MemberSlot)];
    auto* moving = reinterpret_cast<MemberSlot*>(held);
    for (; i < members.size; ++i) {
      if (!less(members.data[i].key, members.data[i - 1].key)) continue;
      move(moving, &members.data[i]);
      uint32_t j = i;
      for (; j > 0 && less(moving->key, members.data[j - 1].key); --j) move(&members.data[j], &members.data[j - 1]);
      move(&members.data[j], moving);
    }
  } else {
    std::vector<uint32_t> order(members.size);
    for (uint32_t k = 0; k < members.size; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return less(members.data[a].key, members.data[b].key); });
    auto* sorted = static_cast<MemberSlot*>(arena_->Allocate(members.capacity * sizeof(MemberSlot)));
    for (uint32_t k = 0; k < members.size; ++k) move(&sorted[k], &members.data[order[k]]);
    arena_->Free(members.capacity * sizeof(MemberSlot), members.data);
    members.data = sorted;
  }
  // Repeated keys now stand side by side, in the order they were read.
  uint32_t count = 0;
  for (uint32_t k = 0; k < members.size;) {
    if (count != k) move(&members.data[count], &members.data[k]);
    MemberSlot& first = members.data[count++];
    bool merged = false;
    for (++k; k < members.size && !less(first.key, members.data[k].key); ++k) {
      MemberSlot& repeated = members.data[k];
      first.value.TakeRepeated(repeated.value);
      arena_->FreeText(repeated.key.name);
      repeated.value.~BindingProperty();
      merged = true;
    }
    // The members of structures taken in are sorted in once, after the last of them.
    if (merged) first.value.FinishMembers();
  }
  members.size = members.sorted = count;
}

bool BindingProperty::RemoveMember(std::string_view name) {
  if (type_ != Type::Structure) return false;
  if (payload_.members->sorted != payload_.members->size) FinishMembers();
  const MemberSlot* found = FindMember(name);
  if (!found) return false;
  MemberArray& members = *payload_.members;
  auto position = static_cast<uint32_t>(found - members.data);
  MemberSlot& member = members.data[position];
  arena_->FreeText(member.key.name);
  member.value.~BindingProperty();
  std::memmove(static_cast<void*>(&members.data[position]), static_cast<const void*>(&members.data[position + 1]),
               (members.size - position - 1) * sizeof(MemberSlot));
  --members.size;
  --members.sorted;
  return true;
}

BindingProperty::MemberRange BindingProperty::Members() const {
  if (type_ != Type::Structure) return {MemberIterator(nullptr), MemberIterator(nullptr)};
  const MemberArray& members = *payload_.members;
  return {MemberIterator(members.data), MemberIterator(members.data + members.size)};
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
  elements.data = static_cast<BindingProperty*>(
      GrowArray(*arena_, elements.data, elements.capacity * sizeof(BindingProperty), capacity * sizeof(BindingProperty)));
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

// ---- building from decoder events -----------------------------------------------

BindingTreeBuilder::BindingTreeBuilder(BindingProperty& root)
    : root_(root),
      slots_(reinterpret_cast<Slot*>(inlineSlots_)),
      capacity_(kInlineSlots),
      open_(inlineOpen_),
      openCapacity_(kInlineOpen) {
  root_.Clear();
}

BindingTreeBuilder::~BindingTreeBuilder() {
  // Values still on the stack (a failed decoding) hold only blocks of the root's
  // arena, which the root releases.
  if (slots_ != reinterpret_cast<Slot*>(inlineSlots_)) CountingFree(slots_);
  if (open_ != inlineOpen_) CountingFree(open_);
}

namespace {

/// A stack grown to at least one more entry, moved by its bytes.
template <typename T>
T* GrowStack(T* data, uint32_t& capacity, const void* inlineData) {
  if (capacity > UINT32_MAX / 2 / sizeof(T)) throw std::length_error("document too large");
  uint32_t grown = capacity * 2;
  void* block = CountingAllocate(size_t{grown} * sizeof(T));
  if (!block) throw std::bad_alloc();
  std::memcpy(block, static_cast<const void*>(data), size_t{capacity} * sizeof(T));
  if (data != inlineData) CountingFree(data);
  capacity = grown;
  return static_cast<T*>(block);
}

}  // namespace

BindingTreeBuilder::Slot& BindingTreeBuilder::Push() {
  if (size_ == capacity_) slots_ = GrowStack(slots_, capacity_, inlineSlots_);
  Slot* slot = &slots_[size_++];
  bool isMember = open_[depth_ - 1].type == BindingProperty::Type::Structure;
  new (slot) Slot{{isMember ? keyPrefix_ : 0, isMember ? key_ : EmptyBindingText()},
                  BindingProperty(BindingProperty::InTree{root_.arena_})};
  key_ = EmptyBindingText();
  keyPrefix_ = 0;
  return *slot;
}

BindingProperty& BindingTreeBuilder::Value() {
  if (depth_ == 0) return root_;
  return Push().value;
}

void BindingTreeBuilder::Key(std::string_view name) {
  root_.arena_->FreeText(key_);  // a key without a value (never from a well-formed document)
  key_ = root_.arena_->NewText(name);
  keyPrefix_ = BindingProperty::PrefixOf(name);
}

void BindingTreeBuilder::Start(BindingProperty::Type type) {
  if (depth_ == 0) {
    root_.Clear();
    root_.EnsureArena();
    // The root's own place: the container's members follow it on the stack.
    if (size_ == capacity_) slots_ = GrowStack(slots_, capacity_, inlineSlots_);
    new (&slots_[size_++]) Slot{{0, EmptyBindingText()}, BindingProperty(BindingProperty::InTree{root_.arena_})};
  } else {
    Push();
  }
  if (depth_ == openCapacity_) open_ = GrowStack(open_, openCapacity_, inlineOpen_);
  open_[depth_++] = {size_, type};
}

void BindingTreeBuilder::StartStructure() { Start(BindingProperty::Type::Structure); }
void BindingTreeBuilder::StartCollection() { Start(BindingProperty::Type::Collection); }

void BindingTreeBuilder::End() {
  if (depth_ == 0) return;
  Open open = open_[--depth_];
  BindingPropertyArena& arena = *root_.arena_;
  uint32_t count = size_ - open.first;
  BindingProperty& container = slots_[open.first - 1].value;
  Slot* items = slots_ + open.first;
  if (open.type == BindingProperty::Type::Structure) {
    auto* members = new (arena.Allocate(sizeof(BindingProperty::MemberArray))) BindingProperty::MemberArray();
    if (count) {
      members->data = static_cast<Slot*>(arena.Allocate(size_t{count} * sizeof(Slot)));
      std::memcpy(static_cast<void*>(members->data), static_cast<const void*>(items), size_t{count} * sizeof(Slot));
    }
    members->size = members->capacity = count;
    container.payload_.members = members;
    container.type_ = BindingProperty::Type::Structure;
    container.FinishMembers();
  } else {
    auto* elements = new (arena.Allocate(sizeof(BindingProperty::ElementArray))) BindingProperty::ElementArray();
    if (count) {
      elements->data = static_cast<BindingProperty*>(arena.Allocate(size_t{count} * sizeof(BindingProperty)));
      for (uint32_t i = 0; i < count; ++i)
        std::memcpy(static_cast<void*>(&elements->data[i]), static_cast<const void*>(&items[i].value),
                    sizeof(BindingProperty));
    }
    elements->size = elements->capacity = count;
    container.payload_.elements = elements;
    container.type_ = BindingProperty::Type::Collection;
  }
  size_ = open.first;
  if (depth_ == 0) {
    // The root takes the finished tree, which lives in its arena.
    BindingProperty& built = slots_[--size_].value;
    root_.payload_ = built.payload_;
    root_.type_ = built.type_;
  }
}

void BindingTreeBuilder::Finish() {
  while (depth_ > 0) End();
}

// ---- walking ------------------------------------------------------------------

void BindingProperty::Walk(BindingPropertyVisitor& visitor) const {
  switch (type_) {
    case Type::Empty: visitor.Null(); return;
    case Type::Bool: visitor.Bool(payload_.boolean != 0); return;
    case Type::Signed: visitor.Int64(payload_.integer); return;
    case Type::Unsigned: visitor.Uint64(payload_.unsignedInteger); return;
    case Type::Float: visitor.Double(payload_.real); return;
    case Type::String: visitor.String(payload_.string->View()); return;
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
      const MemberArray& members = *payload_.members;
      visitor.StartObject(members.size);
      for (uint32_t i = 0; i < members.size; ++i) {
        std::string_view key = members.data[i].key.name->View();
        visitor.Key(key);
        members.data[i].value.Walk(visitor);
        visitor.EndMember(key);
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
    case Type::String: return std::strtoll(value.GetString().data(), nullptr, 0);  // zero-terminated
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
    case Type::String: return std::string(value.GetString());
    case Type::Blob: return Base64Encode(value.GetBlob().data(), value.GetBlob().size());
    case Type::Enum: return std::to_string(value.GetEnum().value);
  }
  return {};
}

}  // namespace Varn
