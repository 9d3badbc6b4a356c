// BindingProperty.cpp - a value's storage: payloads and their lifetime, deep copy,
// setters and getters, and elements.
#include "binding/BindingProperty.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "binding/BindingPropertyInternal.h"

namespace Varn {

using Detail::GrowArray;

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added without a name. A number cast to Type that matches no enumerator falls through to the
// final return.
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
  // Allocated once and never deleted, so references to it stay usable even while other static
  // objects are being destroyed at exit.
  static const BindingProperty* empty = new BindingProperty();
  return *empty;
}

// ---- lifetime -----------------------------------------------------------------

BindingProperty::WriteArena::WriteArena(const BindingProperty& value) : arena_(value.Arena()) {
  // Arena() is null only for a root whose payload hangs off no block, such as a number, a short
  // text or a container with no array yet. If building the new payload throws before Keep, the
  // guard destroys the arena made here.
  if (!arena_) {
    arena_ = BindingPropertyArena::Create();
    fresh_ = true;
  }
}

// Runs only the vector's destructor, because the vector's bytes lie outside the arena. The
// BlobPayload block itself is not freed here.
void BindingProperty::ReleaseBlob(BindingHeapPayload* payload) {
  static_cast<BlobPayload*>(payload)->bytes.~ByteVector();
}

// The value's own bytes still name the freed blocks afterwards, so a caller that goes on using the
// value must store a new cell over them, as Clear and SetScalar do.
void BindingProperty::ReleaseAll() noexcept {
  if (BindingPropertyArena* arena = BindingPagePool::ArenaOf(this)) {
    ReleaseIn(*arena);
  } else if (HeapPointer()) {
    // A root's payload is the last thing in its arena: the tree goes at once.
    BindingPropertyArena::Destroy(Arena());
  }
}

void BindingProperty::ReleaseIn(BindingPropertyArena& arena) noexcept {
  switch (Code()) {
    case kString:
      // The block is freed by its text length, so count_ must still be the length it was allocated
      // for.
      arena.FreeBytes(payload_.text, count_);
      break;
    case kBlob:
      // Taken off the arena's tracking before the vector is destroyed, so that the arena does not
      // keep a reference to a dead payload.
      arena.Untrack(payload_.blob);
      payload_.blob->bytes.~ByteVector();
      arena.Free(sizeof(BlobPayload), payload_.blob);
      break;
    case kEnum:
      arena.Free(sizeof(BindingEnumValue), payload_.enumValue);
      break;
    case kCollection:
      // A container that has never grown has a kind but no array.
      if (!payload_.elements) break;
      for (uint32_t i = 0; i < count_; ++i)
        if (payload_.elements[i].HeapPointer()) payload_.elements[i].ReleaseIn(arena);
      // The size comes from the capacity, not from count_, because that is what was allocated. Any
      // code that sets an array must therefore keep the capacity bits exact.
      arena.Free(Capacity() * sizeof(BindingProperty), payload_.elements);
      break;
    case kStructure:
    case kAppending:
      if (!payload_.members) break;
      for (uint32_t i = 0; i < count_; ++i) {
        MemberSlot& member = payload_.members[i];
        member.key.Release(arena);
        if (member.value.HeapPointer()) member.value.ReleaseIn(arena);
      }
      arena.Free(Capacity() * sizeof(MemberSlot), payload_.members);
      break;
    default:
      break;
  }
}

void BindingProperty::Replace(WriteArena& arena, const Cell& cell) noexcept {
  // ReleaseAll would be wrong here: for a root it destroys the whole arena, including the blocks
  // just built for the new cell. A fresh arena means the old payload had no blocks to free.
  if (!arena.IsFresh() && HeapPointer()) ReleaseIn(*arena);
  arena.Keep();
  Store(cell);
}

BindingProperty& BindingProperty::operator=(const BindingProperty& other) {
  if (this == &other) return *this;
  if (other.HeapPointer()) {
    BindingPropertyArena* mine = Arena();
    // A shared arena means one value may contain the other, as in `root = root.Member("m")`. The
    // temporary is a root with its own arena, so the move assignment that follows cannot meet this
    // case again.
    if (mine && mine == other.Arena()) {
      // The source may lie inside this value; copy it out before this value is cleared.
      BindingProperty copy(other);
      return *this = std::move(copy);
    }
  }
  CopyFrom(other);
  return *this;
}

BindingProperty& BindingProperty::operator=(BindingProperty&& other) noexcept {
  if (this == &other) return *this;
  // Swapping the 16 bytes needs no allocation. The destination's former tree ends up in the
  // source, where the Clear below releases it.
  if (OwnsArena() && other.OwnsArena()) {
    // Roots carry no pointer to themselves: their bytes are their trees.
    Cell mine, theirs;
    std::memcpy(static_cast<void*>(&mine), this, sizeof(mine));
    std::memcpy(static_cast<void*>(&theirs), &other, sizeof(theirs));
    Store(theirs);
    other.Store(mine);
    other.Clear();
    return *this;
  }
  BindingPropertyArena* mine = Arena();
  if (mine && mine == other.Arena()) {
    // One tree: clearing this value may free the source, and clearing the source may
    // free this value. Take the content out first, whatever its kind.
    BindingProperty content(other);
    if (!other.Holds(*this)) other.Clear();
    // `content` lives in an arena of its own, so this second assignment either swaps two roots or
    // copies into the tree, and does not recurse further.
    return *this = std::move(content);
  }
  CopyFrom(other);
  other.Clear();
  return *this;
}

// Compares addresses, not contents, and may visit the whole subtree before it answers false.
bool BindingProperty::Holds(const BindingProperty& inner) const {
  if (Code() == kCollection) {
    for (const BindingProperty& element : *this)
      if (&element == &inner || element.Holds(inner)) return true;
  } else if (IsStructure()) {
    for (uint32_t i = 0; i < count_; ++i)
      if (&payload_.members[i].value == &inner || payload_.members[i].value.Holds(inner)) return true;
  }
  return false;
}

BindingProperty::Cell BindingProperty::CopyCell(BindingPropertyArena& arena, const BindingProperty& source) {
  Cell cell;
  // Scalars and short texts are complete after this byte copy, and a long text already has its
  // count and tail. The cases below replace what must differ, chiefly the pointers.
  std::memcpy(static_cast<void*>(&cell), &source, sizeof(cell));
  switch (source.Code()) {
    case kString:
      cell.payload.text = arena.CopyBytes(source.GetString());
      break;
    case kBlob: {
      auto* blob = new (arena.Allocate(sizeof(BlobPayload))) BlobPayload();
      // Copying the bytes can throw. The payload is tracked only after that succeeds, so the arena
      // never lists one that has been destroyed here.
      try {
        blob->bytes = source.payload_.blob->bytes;
      } catch (...) {
        blob->~BlobPayload();
        arena.Free(sizeof(BlobPayload), blob);
        throw;
      }
      blob->release = &ReleaseBlob;
      arena.Track(blob);
      cell.payload.blob = blob;
      break;
    }
    case kEnum:
      cell.payload.enumValue =
          new (arena.Allocate(sizeof(BindingEnumValue))) BindingEnumValue(*source.payload_.enumValue);
      break;
    case kCollection: {
      // The capacity becomes the count, since the new array is allocated at exactly that size. A
      // source with 5 elements and room for 8 gives a copy with capacity 5, which ReleaseIn later
      // frees as 5 * 16 = 80 bytes.
      cell.tail = kCollection << 28 | source.count_;
      // The source may have reserved room and hold nothing; the copy drops that room and starts
      // with no array.
      if (source.count_ == 0) {
        cell.payload.elements = nullptr;
        cell.tail = kCollection << 28;
        break;
      }
      auto* data = static_cast<BindingProperty*>(arena.Allocate(source.count_ * sizeof(BindingProperty)));
      for (uint32_t i = 0; i < source.count_; ++i) {
        Cell element = CopyCell(arena, source.payload_.elements[i]);
        // The array is raw memory, so the cell's bytes are placed directly. Assigning through
        // operator= would first read and release a value that does not exist yet. Cell has no
        // destructor, so the blocks pass to the element.
        std::memcpy(static_cast<void*>(&data[i]), &element, sizeof(element));
      }
      cell.payload.elements = data;
      break;
    }
    case kStructure:
    case kAppending: {
      // The code is kept, so a copy of a structure still in its appending state also needs
      // FinishMembers.
      cell.tail = source.Code() << 28 | source.count_;
      if (source.count_ == 0) {
        cell.payload.members = nullptr;
        cell.tail = kStructure << 28;
        break;
      }
      // The source is in key order already: members are copied one for one.
      auto* data = static_cast<MemberSlot*>(arena.Allocate(source.count_ * sizeof(MemberSlot)));
      for (uint32_t i = 0; i < source.count_; ++i) {
        const MemberSlot& member = source.payload_.members[i];
        MemberKey key = member.key.CopyInto(arena);
        Cell value = CopyCell(arena, member.value);
        std::memcpy(static_cast<void*>(&data[i].key), &key, sizeof(key));
        std::memcpy(static_cast<void*>(&data[i].value), &value, sizeof(value));
      }
      cell.payload.members = data;
      break;
    }
    default:
      break;
  }
  return cell;
}

void BindingProperty::CopyFrom(const BindingProperty& source) {
  if (&source == this) return;
  // This also covers empty containers without an array. The bytes are saved before Clear because
  // the source may be an element or member that Clear frees.
  if (!source.HeapPointer()) {
    Cell cell;
    std::memcpy(static_cast<void*>(&cell), &source, sizeof(cell));
    Clear();
    Store(cell);
    return;
  }
  WriteArena arena(*this);
  Cell cell = CopyCell(*arena, source);
  Replace(arena, cell);
}

// ---- setters ------------------------------------------------------------------

void BindingProperty::SetLongString(std::string_view text) {
  // The length is stored in the 32-bit count_.
  if (text.size() > UINT32_MAX) throw std::length_error("text too long");
  WriteArena arena(*this);
  // Copied before the old payload goes: the text may be this value's own.
  Cell cell{.payload = {.text = arena->CopyBytes(text)}, .count = static_cast<uint32_t>(text.size()), .tail = kString << 28};
  Replace(arena, cell);
}

// The text is copied even from an rvalue, because a long text must live in a block of the arena
// and a short one in the value.
void BindingProperty::SetString(std::string&& text) { SetString(std::string_view(text)); }

std::span<char> BindingProperty::SetStringOfSize(size_t size) {
  if (size <= kInlineText) {
    static constexpr char kZeros[kInlineText] = {};
    Clear();
    // The zeros are placeholders; what matters is the length and kind the cell records. For size
    // 5, byte 14 holds 14 - 5 = 9, and GetString later works back to 5, so the caller fills only
    // bytes 0 to 4.
    Store(ShortCell(std::string_view(kZeros, size)));
    return {reinterpret_cast<char*>(this), size};
  }
  if (size > UINT32_MAX) throw std::length_error("text too long");
  WriteArena arena(*this);
  Cell cell{.payload = {.text = arena->NewBytes(size)}, .count = static_cast<uint32_t>(size), .tail = kString << 28};
  Replace(arena, cell);
  return {payload_.text, size};
}

void BindingProperty::SetBlob(const std::vector<uint8_t>& bytes) {
  ByteVector copy(bytes);  // the bytes may be this value's own
  SetBlob(std::move(copy));
}

void BindingProperty::SetBlob(std::vector<uint8_t>&& bytes) {
  WriteArena arena(*this);
  auto* blob = new (arena->Allocate(sizeof(BlobPayload))) BlobPayload();
  // Moving the vector takes over its buffer without copying and does not throw, so no cleanup is
  // needed between allocating the payload and tracking it.
  blob->bytes = std::move(bytes);
  blob->release = &ReleaseBlob;
  arena->Track(blob);
  Replace(arena, Cell{.payload = {.blob = blob}, .count = 0, .tail = kBlob << 28});
}

void BindingProperty::SetBlob(const void* bytes, size_t length) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  SetBlob(ByteVector(begin, begin + length));
}

void BindingProperty::SetEnum(const BindingEnumValue& value) {
  BindingEnumValue copy = value;
  WriteArena arena(*this);
  auto* held = new (arena->Allocate(sizeof(BindingEnumValue))) BindingEnumValue(copy);
  Replace(arena, Cell{.payload = {.enumValue = held}, .count = 0, .tail = kEnum << 28});
}

void BindingProperty::MakeCollection() {
  // An existing collection keeps its elements and capacity. Otherwise Clear leaves a null payload
  // and the tail gives capacity 0, so the first append allocates the array.
  if (Code() == kCollection) return;
  Clear();
  tail_ = kCollection << 28;
}

void BindingProperty::MakeStructure() {
  // A structure with unsorted appended members also counts as a match and stays in that state.
  if (IsStructure()) return;
  Clear();
  tail_ = kStructure << 28;
}

// ---- getters ------------------------------------------------------------------

const std::vector<uint8_t>& BindingProperty::GetBlob() const {
  static const ByteVector* empty = new ByteVector();
  return Code() == kBlob ? payload_.blob->bytes : *empty;
}

const BindingEnumValue& BindingProperty::GetEnum() const {
  static constexpr BindingEnumValue kDefault{};
  return Code() == kEnum ? *payload_.enumValue : kDefault;
}

size_t BindingProperty::Size() const {
  switch (Code()) {
    case kEmpty: return 0;
    case kBool:
    case kSigned:
    case kUnsigned:
    case kFloat:
    case kEnum: return 1;
    case kShortString: return kInlineText - ShortRoom();
    case kBlob: return payload_.blob->bytes.size();
    case kString:
    case kCollection:
    case kStructure:
    // Texts count bytes and containers count entries. Until FinishMembers folds them, repeated
    // keys are counted separately.
    case kAppending: return count_;
    default: return 0;
  }
}

bool BindingProperty::IsDefault() const {
  switch (Code()) {
    case kEmpty: return true;
    case kBool: return payload_.boolean == 0;
    case kSigned:
    // Signed and unsigned numbers share the same eight bytes, so one test for zero serves both.
    case kUnsigned: return payload_.unsignedInteger == 0;
    // Negative zero compares equal and counts as default; NaN does not.
    case kFloat: return payload_.real == 0.0;
    case kEnum: return payload_.enumValue->value == 0;
    default: return Size() == 0;
  }
}

// ---- elements -----------------------------------------------------------------

const BindingProperty& BindingProperty::Element(size_t index) const {
  if (Code() != kCollection || index >= count_) return EmptyValue();
  return payload_.elements[index];
}

void BindingProperty::GrowElements(BindingPropertyArena& arena, uint32_t minimum) {
  // Room goes 0, 4, 8, 16 and so on, unless the minimum is larger: asking for 100 with room for 8
  // gives 100, not 16.
  size_t capacity = Capacity() ? Capacity() * size_t{2} : 4;
  if (capacity < minimum) capacity = minimum;
  // A capacity above 28 bits would spill into the kind stored in the top four bits of tail_.
  // Callers check their request against the same limit first, so the clamp never falls below the
  // minimum.
  if (capacity > kMaxElements) capacity = kMaxElements;
  // Values hold no pointers to themselves, so the array may move with its bytes.
  payload_.elements = static_cast<BindingProperty*>(
      GrowArray(arena, payload_.elements, Capacity() * sizeof(BindingProperty), capacity * sizeof(BindingProperty)));
  // Updated only after the move, because GrowArray needs the old capacity to know the old block's
  // size.
  SetCapacity(static_cast<uint32_t>(capacity));
}

BindingProperty& BindingProperty::AppendElement() {
  MakeCollection();
  if (count_ == Capacity()) {
    if (count_ >= kMaxElements) throw std::length_error("collection too long");
    WriteArena arena(*this);
    GrowElements(*arena, count_ + 1);
    // Keep comes after the array is in place. If growing throws, a new arena is destroyed and the
    // value remains an empty collection.
    arena.Keep();
  }
  return *new (&payload_.elements[count_++]) BindingProperty();
}

BindingProperty& BindingProperty::ElementRef(size_t index) {
  MakeCollection();
  // Checked before index + 1 is narrowed to 32 bits. The value has already become a collection by
  // the time this throws.
  if (index >= kMaxElements) throw std::length_error("collection too long");
  if (index >= Capacity()) {
    WriteArena arena(*this);
    GrowElements(*arena, static_cast<uint32_t>(index + 1));
    arena.Keep();
  }
  while (count_ <= index) new (&payload_.elements[count_++]) BindingProperty();
  return payload_.elements[index];
}

bool BindingProperty::ReserveMembers(size_t count) {
  // Reserving never changes the kind: on anything but a structure it does nothing and still
  // reports success.
  if (!IsStructure()) return true;
  if (count > kMaxElements) return false;
  if (count > Capacity()) {
    WriteArena arena(*this);
    GrowMembers(*arena, static_cast<uint32_t>(count));
    arena.Keep();
  }
  return true;
}

bool BindingProperty::Reserve(size_t count) {
  if (Code() != kCollection) return true;
  if (count > kMaxElements) return false;
  if (count > Capacity()) {
    WriteArena arena(*this);
    // At least doubles the room, so reserving 5 with room for 4 gives 8. The array may move, which
    // invalidates references to its elements even though none is added.
    GrowElements(*arena, static_cast<uint32_t>(count));
    arena.Keep();
  }
  return true;
}

}  // namespace Varn
