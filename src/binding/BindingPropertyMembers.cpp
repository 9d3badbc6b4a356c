// BindingPropertyMembers.cpp - a structure's members: kept sorted by name, found by
// binary search, appended by decoders and sorted once when the structure closes.
#include "binding/BindingProperty.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "binding/BindingPropertyInternal.h"

namespace Varn {

using Detail::GrowArray;

uint32_t BindingProperty::LowerBound(const NameKey& name) const {
  const MemberSlot* members = payload_.members;
  uint32_t first = 0, count = count_;
  while (count > 0) {
    uint32_t half = count / 2;
    if (KeyLess()(members[first + half].key, name)) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

const BindingProperty& BindingProperty::AppendedMember(size_t position, std::string_view name) const {
  if (IsStructure() && position < count_) {
    const MemberSlot& slot = payload_.members[position];
    if (slot.key.View() == name) return slot.value;
  }
  return Member(name);
}

const BindingProperty::MemberSlot* BindingProperty::FindMember(std::string_view name) const {
  uint32_t code = Code();
  if (code != kStructure && code != kAppending) return nullptr;
  NameKey lookup(name);
  if (code == kAppending) {
    // Members appended by a decoder that has not finished (never seen outside one).
    for (uint32_t i = 0; i < count_; ++i)
      if (payload_.members[i].key.head == lookup.head && payload_.members[i].key.View() == lookup.text)
        return &payload_.members[i];
    return nullptr;
  }
  uint32_t position = LowerBound(lookup);
  if (position < count_) {
    const MemberSlot& found = payload_.members[position];
    if (found.key.head == lookup.head && found.key.View() == lookup.text) return &found;
  }
  return nullptr;
}

const BindingProperty& BindingProperty::Member(std::string_view name) const {
  const MemberSlot* found = FindMember(name);
  return found ? found->value : EmptyValue();
}

bool BindingProperty::HasMember(std::string_view name) const { return FindMember(name) != nullptr; }

void BindingProperty::GrowMembers(BindingPropertyArena& arena, uint32_t minimum) {
  size_t capacity = Capacity() ? Capacity() * size_t{2} : 4;
  if (capacity < minimum) capacity = minimum;
  if (capacity > kMaxElements) capacity = kMaxElements;
  if (capacity < minimum) throw std::length_error("structure too large");
  // Members hold no pointers to themselves, so the array may move with its bytes.
  payload_.members = static_cast<MemberSlot*>(
      GrowArray(arena, payload_.members, Capacity() * sizeof(MemberSlot), capacity * sizeof(MemberSlot)));
  SetCapacity(static_cast<uint32_t>(capacity));
}

template <typename Key>
BindingProperty& BindingProperty::InsertMember(Key&& name) {
  MakeStructure();
  if (Code() == kAppending) FinishMembers();
  NameKey lookup{std::string_view(name)};
  // Documents often list members in key order (ours always do): a name after the last
  // member goes to the end without a search.
  uint32_t position = count_;
  if (position != 0) {
    const MemberKey& last = payload_.members[position - 1].key;
    if (KeyLess()(lookup, last)) {
      position = LowerBound(lookup);
      const MemberKey& found = payload_.members[position].key;
      if (found.head == lookup.head && found.View() == lookup.text) return payload_.members[position].value;
    } else if (!KeyLess()(last, lookup)) {
      return payload_.members[position - 1].value;
    }
  }
  WriteArena arena(*this);
  // Made before anything moves: the name may be a key of this structure.
  MemberKey key = MemberKey::Make(arena.get(), std::string_view(name));
  if (count_ == Capacity()) {
    if (count_ >= kMaxElements) {
      key.Release(*arena);
      throw std::length_error("structure too large");
    }
    GrowMembers(*arena, count_ + 1);
  }
  arena.Keep();
  MemberSlot* slot = &payload_.members[position];
  std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot), (count_ - position) * sizeof(MemberSlot));
  ++count_;
  return (new (slot) MemberSlot{key, BindingProperty()})->value;
}

BindingProperty& BindingProperty::MemberRef(std::string_view name) {
  // Becoming a structure frees the former payload, which may hold the name's text (in a
  // block, or in the value itself); finishing appended members moves keys held in place
  // and folds repeated ones.
  if (!IsStructure() && Code() >= kString) return InsertMember(std::string(name));
  if (Code() == kAppending) return InsertMember(std::string(name));
  return InsertMember(name);
}
BindingProperty& BindingProperty::MemberRef(std::string&& name) { return InsertMember(std::move(name)); }

BindingProperty& BindingProperty::AppendNamedMember(std::string_view name) {
  if (!IsStructure() && Code() >= kString) return MemberRef(name);
  MakeStructure();
  WriteArena arena(*this);
  MemberKey key = MemberKey::Make(arena.get(), name);
  if (count_ == Capacity()) {
    if (count_ >= kMaxElements) {
      key.Release(*arena);
      throw std::length_error("structure too large");
    }
    GrowMembers(*arena, count_ + 1);
  }
  arena.Keep();
  MemberSlot* slot = &payload_.members[count_];
  new (slot) MemberSlot{key, BindingProperty()};
  if (Code() == kStructure && count_ != 0 && !KeyLess()(payload_.members[count_ - 1].key, slot->key))
    SetCode(kAppending);
  ++count_;
  return slot->value;
}

void BindingProperty::TakeRepeated(BindingPropertyArena& arena, BindingProperty& later) {
  switch (later.Code()) {
    case kEmpty:
      return;  // null keeps what the key held
    case kCollection:
      if (Code() == kCollection) {
        uint32_t size = count_, added = later.count_;
        if (size_t{size} + added > kMaxElements) throw std::length_error("collection too long");
        if (size + added > Capacity()) GrowElements(arena, size + added);
        if (added)
          std::memcpy(static_cast<void*>(payload_.elements + size), static_cast<const void*>(later.payload_.elements),
                      added * sizeof(BindingProperty));
        count_ = size + added;
        if (later.payload_.elements) arena.Free(later.Capacity() * sizeof(BindingProperty), later.payload_.elements);
        later.Store(Cell{});
        return;
      }
      break;
    case kStructure:
    case kAppending:
      if (IsStructure()) {
        uint32_t size = count_, added = later.count_;
        if (size_t{size} + added > kMaxElements) throw std::length_error("structure too large");
        if (size + added > Capacity()) GrowMembers(arena, size + added);
        if (added) {
          std::memcpy(static_cast<void*>(payload_.members + size), static_cast<const void*>(later.payload_.members),
                      added * sizeof(MemberSlot));
          SetCode(kAppending);
        }
        count_ = size + added;
        if (later.payload_.members) arena.Free(later.Capacity() * sizeof(MemberSlot), later.payload_.members);
        later.Store(Cell{});
        return;
      }
      break;
    default:
      break;
  }
  // Replaced: the later payload moves over, within the one tree.
  if (HeapPointer()) ReleaseIn(arena);
  Cell moved;
  std::memcpy(static_cast<void*>(&moved), &later, sizeof(moved));
  Store(moved);
  later.Store(Cell{});
}

/// Up to this many members are sorted in place; more are sorted by index.
constexpr uint32_t kInsertionSortLimit = 32;

void BindingProperty::FinishMembers() {
  if (Code() != kAppending) return;
  FinishMembersIn(*Arena());
}

void BindingProperty::FinishMembersIn(BindingPropertyArena& arena) {
  if (Code() != kAppending) return;
  MemberSlot* data = payload_.members;
  uint32_t size = count_;
  KeyLess less;
  // Most documents list their keys in order: then nothing moves.
  uint32_t i = 1;
  while (i < size && less(data[i - 1].key, data[i].key)) ++i;
  if (i >= size) {
    SetCode(kStructure);
    return;
  }
  // Stable, so that the occurrences of a repeated key keep their order. Members move by
  // their bytes.
  auto move = [](MemberSlot* to, const MemberSlot* from) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(MemberSlot));
  };
  if (size <= kInsertionSortLimit) {
    alignas(MemberSlot) unsigned char held[sizeof(MemberSlot)];
    auto* moving = reinterpret_cast<MemberSlot*>(held);
    for (; i < size; ++i) {
      if (!less(data[i].key, data[i - 1].key)) continue;
      move(moving, &data[i]);
      uint32_t j = i;
      for (; j > 0 && less(moving->key, data[j - 1].key); --j) move(&data[j], &data[j - 1]);
      move(&data[j], moving);
    }
  } else {
    std::vector<uint32_t> order(size);
    for (uint32_t k = 0; k < size; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(data[a].key, data[b].key); });
    auto* sorted = static_cast<MemberSlot*>(arena.Allocate(Capacity() * sizeof(MemberSlot)));
    for (uint32_t k = 0; k < size; ++k) move(&sorted[k], &data[order[k]]);
    arena.Free(Capacity() * sizeof(MemberSlot), data);
    payload_.members = data = sorted;
  }
  // Repeated keys now stand side by side, in the order they were read.
  uint32_t count = 0;
  for (uint32_t k = 0; k < size;) {
    if (count != k) move(&data[count], &data[k]);
    MemberSlot& first = data[count++];
    bool merged = false;
    for (++k; k < size && !less(first.key, data[k].key); ++k) {
      MemberSlot& repeated = data[k];
      first.value.TakeRepeated(arena, repeated.value);
      repeated.key.Release(arena);
      if (repeated.value.HeapPointer()) repeated.value.ReleaseIn(arena);
      merged = true;
    }
    // The members of structures taken in are sorted in once, after the last of them.
    if (merged) first.value.FinishMembersIn(arena);
  }
  count_ = count;
  SetCode(kStructure);
}

bool BindingProperty::RemoveMember(std::string_view name) {
  if (!IsStructure()) return false;
  if (Code() == kAppending) FinishMembers();
  const MemberSlot* found = FindMember(name);
  if (!found) return false;
  BindingPropertyArena& arena = *Arena();
  auto position = static_cast<uint32_t>(found - payload_.members);
  MemberSlot& member = payload_.members[position];
  member.key.Release(arena);
  if (member.value.HeapPointer()) member.value.ReleaseIn(arena);
  std::memmove(static_cast<void*>(&payload_.members[position]), static_cast<const void*>(&payload_.members[position + 1]),
               (count_ - position - 1) * sizeof(MemberSlot));
  --count_;
  return true;
}

BindingProperty::MemberRange BindingProperty::Members() const {
  if (!IsStructure()) return {MemberIterator(nullptr), MemberIterator(nullptr)};
  return {MemberIterator(payload_.members), MemberIterator(payload_.members + count_)};
}

}  // namespace Varn
