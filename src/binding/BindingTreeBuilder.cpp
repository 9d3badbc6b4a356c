// BindingTreeBuilder.cpp - values built from decoder events on an explicit stack.
#include "binding/BindingProperty.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "diagnostics/MemoryCounters.h"

namespace Varn {

BindingTreeBuilder::BindingTreeBuilder(BindingProperty& root)
    : root_(root),
      slots_(reinterpret_cast<Slot*>(inlineSlots_)),
      capacity_(kInlineSlots),
      elements_(reinterpret_cast<BindingProperty*>(inlineElements_)),
      elementCapacity_(kInlineElements),
      open_(inlineOpen_),
      openCapacity_(kInlineOpen) {
  root_.Clear();
}

BindingTreeBuilder::~BindingTreeBuilder() {
  // Values still on the stack (a failed decoding) hold only blocks of the arena, which
  // goes unless the root took the tree.
  if (arena_ && !handedOver_) BindingPropertyArena::Destroy(arena_);
  if (slots_ != reinterpret_cast<Slot*>(inlineSlots_)) CountingFree(slots_);
  if (elements_ != reinterpret_cast<BindingProperty*>(inlineElements_)) CountingFree(elements_);
  if (open_ != inlineOpen_) CountingFree(open_);
}

namespace {

/// A stack grown to at least one more entry, moved by its bytes.
template <typename T>
T* GrowStack(T* data, uint32_t& capacity, const void* inlineData) {
  if (capacity > UINT32_MAX / 2 / sizeof(T)) throw std::length_error("document too large");
  // Doubled, not more: the stack of a long document is large in a 32-bit process.
  uint32_t grown = capacity * 2;
  void* block = CountingAllocate(size_t{grown} * sizeof(T));
  if (!block) throw std::bad_alloc();
  std::memcpy(block, static_cast<const void*>(data), size_t{capacity} * sizeof(T));
  if (data != inlineData) CountingFree(data);
  capacity = grown;
  return static_cast<T*>(block);
}

}  // namespace

BindingPropertyArena& BindingTreeBuilder::Arena() {
  if (!arena_) arena_ = BindingPropertyArena::Create();
  return *arena_;
}

void BindingTreeBuilder::GrowSlots() {
  static_assert(sizeof(Slot) == 32, "a member is its key and its value");
  slots_ = GrowStack(slots_, capacity_, inlineSlots_);
}

void BindingTreeBuilder::GrowElements() { elements_ = GrowStack(elements_, elementCapacity_, inlineElements_); }

void BindingTreeBuilder::PutRoot(const BindingProperty::Cell& cell) {
  root_.Clear();
  root_.Store(cell);
}

BindingProperty& BindingTreeBuilder::Value() {
  if (depth_ == 0) return root_;
  return *new (&Next()) BindingProperty();
}

void BindingTreeBuilder::LongString(std::string_view text) {
  if (depth_ == 0) return root_.SetString(text);
  // The stack lies outside the tree: its values are given their texts here, in the
  // tree's arena, rather than by their setters.
  if (text.size() > UINT32_MAX) throw std::length_error("text too long");
  Put({.payload = {.text = Arena().CopyBytes(text)},
       .count = static_cast<uint32_t>(text.size()),
       .tail = BindingProperty::kString << 28});
}

void BindingTreeBuilder::LongKey(std::string_view name) {
  if (arena_) key_.Release(*arena_);  // a key without a value (never from a well-formed document)
  key_ = BindingProperty::MemberKey::Make(name.size() > BindingProperty::MemberKey::kInlineKey ? &Arena() : nullptr, name);
}

void BindingTreeBuilder::Start(BindingProperty::Type type) {
  if (depth_ == 0) {
    if (handedOver_) {  // a second document: the root's clearing takes the first one's arena
      arena_ = nullptr;
      handedOver_ = false;
    }
    root_.Clear();
    // The root's own place: the container's members follow it on the stack.
    if (size_ == capacity_) GrowSlots();
    new (&slots_[size_++]) Slot{BindingProperty::MemberKey::Empty(), BindingProperty()};
  } else {
    new (&Next()) BindingProperty();
  }
  if (depth_ == openCapacity_) open_ = GrowStack(open_, openCapacity_, inlineOpen_);
  inCollection_ = type == BindingProperty::Type::Collection;
  open_[depth_++] = {inCollection_ ? elementCount_ : size_, type};
}

void BindingTreeBuilder::StartStructure() { Start(BindingProperty::Type::Structure); }
void BindingTreeBuilder::StartCollection() { Start(BindingProperty::Type::Collection); }

void BindingTreeBuilder::End() {
  if (depth_ == 0) return;
  Open open = open_[--depth_];
  BindingProperty::Cell cell;
  bool unique = true;
  if (open.type == BindingProperty::Type::Structure) {
    uint32_t count = size_ - open.first;
    Slot* data = count ? static_cast<Slot*>(Arena().Allocate(size_t{count} * sizeof(Slot))) : nullptr;
    unique = count == 0 || CopyInKeyOrder(data, slots_ + open.first, count);
    cell.payload.members = data;
    cell.count = count;
    cell.tail = (unique ? BindingProperty::kStructure : BindingProperty::kAppending) << 28 | count;
    size_ = open.first;
  } else {
    uint32_t count = elementCount_ - open.first;
    BindingProperty* data = nullptr;
    if (count) {
      data = static_cast<BindingProperty*>(Arena().Allocate(size_t{count} * sizeof(BindingProperty)));
      std::memcpy(static_cast<void*>(data), static_cast<const void*>(elements_ + open.first),
                  size_t{count} * sizeof(BindingProperty));
    }
    cell.payload.elements = data;
    cell.count = count;
    cell.tail = BindingProperty::kCollection << 28 | count;
    elementCount_ = open.first;
  }
  // The container's own place is the top of its parent's stack, now that its own
  // members or elements are off it.
  inCollection_ = depth_ != 0 && open_[depth_ - 1].type == BindingProperty::Type::Collection;
  BindingProperty& container = inCollection_ ? elements_[elementCount_ - 1] : slots_[size_ - 1].value;
  container.Store(cell);
  if (!unique) container.FinishMembersIn(*arena_);
  if (depth_ == 0) {
    // The root takes the finished tree, which lives in the arena.
    std::memcpy(static_cast<void*>(&cell), &slots_[--size_].value, sizeof(cell));
    root_.Store(cell);
    handedOver_ = root_.HeapPointer() != nullptr;
  }
}

bool BindingTreeBuilder::CopyInKeyOrder(Slot* to, const Slot* from, uint32_t count) {
  auto copyInOrder = [&](const auto* order) {
    for (uint32_t k = 0; k < count; ++k)
      std::memcpy(static_cast<void*>(&to[k]), static_cast<const void*>(&from[order[k]]), sizeof(Slot));
  };
  // Records of one kind list the same keys in the same order. When the keys' prefixes
  // alone told the last such structure's keys apart, they alone decided its order: the
  // same prefixes in the same places sort the same way. Looked at first: a structure
  // like the last one needs no comparison of its keys.
  if (count == orderCount_) {
    uint32_t k = 0;
    while (k < count && from[k].key.head == orderPrefixes_[k]) ++k;
    if (k == count) {
      copyInOrder(order_);
      return true;
    }
  }
  BindingProperty::KeyLess less;
  uint32_t i = 1;
  while (i < count && less(from[i - 1].key, from[i].key)) ++i;
  if (i == count) {  // most documents list their keys in order, each once
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), size_t{count} * sizeof(Slot));
    return true;
  }
  // Positions are sorted rather than the members themselves: a member is ten times the
  // size of its position, and is then moved only once.
  uint32_t inlineOrder[kOrderMemory];
  std::vector<uint32_t> heapOrder;
  uint32_t* order = inlineOrder;
  if (count > kOrderMemory) {
    heapOrder.resize(count);
    order = heapOrder.data();
  }
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  auto before = [&](uint32_t a, uint32_t b) { return less(from[a].key, from[b].key); };
  if (count <= kOrderMemory) {
    for (; i < count; ++i) {
      uint32_t moving = order[i];
      uint32_t j = i;
      for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order, order + count, before);
  }
  copyInOrder(order);
  if (count > kOrderMemory) return false;
  for (uint32_t k = 1; k < count; ++k)
    if (to[k - 1].key.Prefix() >= to[k].key.Prefix()) return false;  // the texts had a say, or a key repeats
  orderCount_ = count;
  for (uint32_t k = 0; k < count; ++k) {
    orderPrefixes_[k] = from[k].key.head;
    order_[k] = static_cast<uint8_t>(order[k]);
  }
  return true;
}

void BindingTreeBuilder::Finish() {
  while (depth_ > 0) End();
}

}  // namespace Varn
