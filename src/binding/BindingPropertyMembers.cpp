// BindingPropertyMembers.cpp - a structure's members: kept sorted by name, found by
// binary search, appended by decoders and sorted once when the structure closes.
#include "binding/BindingProperty.h"

#include <algorithm>
#include <cstring>

#include "binding/BindingPropertyInternal.h"

namespace Varn {

using Detail::GrowArray;
using Detail::IsHeapKind;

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
    if (slot.key.View() == name) return slot.value;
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
    if (found.key.prefix == lookup.prefix && found.key.View() == lookup.text) return &found;
  }
  // Members appended by a decoder that has not finished (never seen outside one).
  for (uint32_t i = members.size; i-- > members.sorted;)
    if (members.data[i].key.prefix == lookup.prefix && members.data[i].key.View() == lookup.text)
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
      if (found.prefix == lookup.prefix && found.View() == lookup.text) return members.data[position].value;
    } else if (!KeyLess()(last, lookup)) {
      return members.data[position - 1].value;
    }
  }
  // Made before anything moves: the name may be a key of this structure.
  MemberKey key = MemberKey::Make(*arena_, std::string_view(name), lookup.prefix);
  if (members.size == members.capacity) {
    if (members.size >= kMaxElements) {
      key.Release(*arena_);
      throw std::length_error("structure too large");
    }
    GrowMembers(members.size + 1);
  }
  MemberSlot* slot = &members.data[position];
  std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot),
               (members.size - position) * sizeof(MemberSlot));
  ++members.size;
  ++members.sorted;
  return (new (slot) MemberSlot{key, BindingProperty(InTree{arena_})})->value;
}

BindingProperty& BindingProperty::MemberRef(std::string_view name) {
  // Becoming a structure frees the former payload, which may hold the name's text;
  // finishing appended members moves keys held in place and folds repeated ones.
  if (type_ != Type::Structure && IsHeapKind(type_)) return InsertMember(std::string(name));
  if (type_ == Type::Structure && payload_.members->sorted != payload_.members->size)
    return InsertMember(std::string(name));
  return InsertMember(name);
}
BindingProperty& BindingProperty::MemberRef(std::string&& name) { return InsertMember(std::move(name)); }

BindingProperty& BindingProperty::AppendNamedMember(std::string_view name) {
  if (type_ != Type::Structure && IsHeapKind(type_)) return MemberRef(name);
  MakeStructure();
  MemberArray& members = *payload_.members;
  MemberKey key = MemberKey::Make(*arena_, name);
  if (members.size == members.capacity) {
    if (members.size >= kMaxElements) {
      key.Release(*arena_);
      throw std::length_error("structure too large");
    }
    GrowMembers(members.size + 1);
  }
  MemberSlot* slot = &members.data[members.size++];
  return (new (slot) MemberSlot{key, BindingProperty(InTree{arena_})})->value;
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
      repeated.key.Release(*arena_);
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
  member.key.Release(*arena_);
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

}  // namespace Varn
