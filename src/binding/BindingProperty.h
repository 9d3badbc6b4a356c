// BindingProperty.h - the dynamic value: every argument, response, event payload and
// decoded document is a tree of these.
//
// A value is 16 bytes on every build. Scalars and texts of up to kInlineText bytes live
// in the value itself; a longer text, a blob, an enum and the members or elements of a
// container are blocks of the tree's arena. A root value owns the arena of its tree
// (made when the tree first needs a block, released with the last payload); every
// element and member inside the tree shares it, and finds it from its own address.
//
// References to an element or member (from ElementRef, Append, MemberRef, AppendMember,
// Member, Element or iteration), and the key texts that iteration shows, may be
// invalidated by inserting into the same collection or structure, and by removing from
// it: elements and members are held in arrays that move when they grow. Use each
// reference before the next insert into its container; inserting into a value below it
// leaves it in place. A view of a text (GetString) lives while its value holds the text,
// and, for a text of up to kInlineText bytes, which the value holds in itself, while the
// value stays where it is: such a view dies with the reference to its value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/BindingArena.h"

namespace Varn {

struct StaticTypeInfo;  // identity of a registered type

/// An enumerator: its value and the identity of the enum type it belongs to.
struct BindingEnumValue {
  int32_t value = 0;
  const StaticTypeInfo* type = nullptr;
};

class BindingPropertyVisitor;
class BindingTreeBuilder;

class BindingProperty {
 public:
  enum class Type : uint8_t {
    Empty = 0,
    Bool = 1,
    Signed = 2,
    Unsigned = 3,
    Float = 4,
    String = 5,
    Blob = 6,
    Enum = 7,
    Collection = 8,
    Structure = 9,
  };
  /// "empty", "bool", ... "structure"; "" for numbers above 9.
  static const char* TypeName(Type type);

  /// Texts up to this many bytes are held in the value itself.
  static constexpr size_t kInlineText = 14;

  BindingProperty() = default;
  BindingProperty(const BindingProperty& other) { CopyFrom(other); }
  /// Never throws, so that containers of values move them. Moving a value out of a
  /// tree copies it; a failed allocation there ends the process.
  BindingProperty(BindingProperty&& other) noexcept { *this = std::move(other); }
  /// Either side may lie inside the other's tree (`root = root.Member("m")`,
  /// `root.MemberRef("m") = root`): the source is copied out before anything is released.
  BindingProperty& operator=(const BindingProperty& other);
  /// Two roots swap their trees (the source keeps the destination's former tree and is
  /// cleared); anything else is copied and the source cleared. A source that holds the
  /// destination keeps its content, since clearing it would destroy the destination.
  BindingProperty& operator=(BindingProperty&& other) noexcept;
  ~BindingProperty() {
    if (HeapPointer()) ReleaseAll();
  }

  /// Releases the payload and becomes Empty; a root's arena goes with its last payload.
  void Clear() {
    if (HeapPointer()) ReleaseAll();
    Store(Cell{});
  }

  // Setters: each replaces whatever the value held.
  void SetBool(bool value) { SetScalar(kBool, Payload{.boolean = static_cast<uint8_t>(value ? 1 : 0)}); }
  void SetInt32(int32_t value) { SetInt64(value); }
  void SetUint32(uint32_t value) { SetUint64(value); }
  void SetInt64(int64_t value) { SetScalar(kSigned, Payload{.integer = value}); }
  void SetUint64(uint64_t value) { SetScalar(kUnsigned, Payload{.unsignedInteger = value}); }
  void SetDouble(double value) { SetScalar(kFloat, Payload{.real = value}); }
  void SetString(std::string_view text) {
    if (text.size() > kInlineText) return SetLongString(text);
    // Copied before clearing: the text may be this value's own.
    Cell cell = ShortCell(text);
    Clear();
    Store(cell);
  }
  void SetString(const char* text) { SetString(std::string_view(text ? text : "")); }
  void SetString(const std::string& text) { SetString(std::string_view(text)); }
  void SetString(std::string&& text);
  /// Makes the value a String of `size` bytes and returns them for the caller to fill
  /// (their content is unspecified until then): a text made in parts is written where
  /// it stays, with no copy beside it. The view lives while the value holds the text
  /// and stays where it is.
  std::span<char> SetStringOfSize(size_t size);
  void SetBlob(const std::vector<uint8_t>& bytes);
  void SetBlob(std::vector<uint8_t>&& bytes);
  void SetBlob(const void* bytes, size_t length);
  void SetEnum(const BindingEnumValue& value);
  /// Keep the content when the kind already matches; otherwise start empty.
  void MakeCollection();
  void MakeStructure();

  // Typed getters: the default when the kind does not match exactly.
  Type GetType() const {
    // Two selects rather than a table: no load between the value and a writer's switch.
    uint32_t code = Code();
    code = code == kShortString ? uint32_t{kString} : code;
    code = code == kAppending ? uint32_t{kStructure} : code;
    return static_cast<Type>(code);
  }
  bool GetBool(bool fallback = false) const { return Code() == kBool ? payload_.boolean != 0 : fallback; }
  int64_t GetInt64(int64_t fallback = 0) const { return Code() == kSigned ? payload_.integer : fallback; }
  uint64_t GetUint64(uint64_t fallback = 0) const {
    return Code() == kUnsigned ? payload_.unsignedInteger : fallback;
  }
  double GetDouble(double fallback = 0.0) const { return Code() == kFloat ? payload_.real : fallback; }
  /// The text of a String; `fallback` ("" by default) otherwise. The text is followed
  /// by a zero byte; see the file's comment for how long the view lives.
  std::string_view GetString(std::string_view fallback = {}) const {
    uint32_t code = Code();
    if (code == kShortString) return {reinterpret_cast<const char*>(this), kInlineText - ShortRoom()};
    return code == kString ? std::string_view(payload_.text, count_) : fallback;
  }
  /// The bytes of a Blob; an empty vector otherwise.
  const std::vector<uint8_t>& GetBlob() const;
  /// The enumerator of an Enum; {0, null} otherwise.
  const BindingEnumValue& GetEnum() const;

  bool IsEmpty() const { return Code() == kEmpty; }
  size_t Size() const;
  bool IsDefault() const;

  // Members of a structure, kept in byte order of their names.
  /// Read-only: the shared empty value when absent or not a structure.
  const BindingProperty& Member(std::string_view name) const;
  bool HasMember(std::string_view name) const;
  /// For writing: makes this a structure and returns the member, inserted Empty when new.
  /// The name may be a text of this value itself (`v.MemberRef(v.GetString())`).
  BindingProperty& MemberRef(std::string_view name);
  BindingProperty& MemberRef(std::string&& name);
  BindingProperty& MemberRef(const char* name) { return MemberRef(std::string_view(name)); }
  BindingProperty& MemberRef(const std::string& name) { return MemberRef(std::string_view(name)); }
  /// Removes a member; false when there was none.
  bool RemoveMember(std::string_view name);
  /// For decoders: makes this a structure and adds a member at the end without looking
  /// for its key. FinishMembers must follow before the structure is read or written
  /// by any other means.
  BindingProperty& AppendMember(std::string_view name);
  /// Sorts the appended members in and folds each repeated key into its first
  /// occurrence, as if the later occurrences' decoding had continued on it: null keeps
  /// the earlier value, a collection extends a collection, a structure merges into a
  /// structure (by the same rule, member by member), anything else replaces it. Nested
  /// structures must have been finished when they closed.
  void FinishMembers();
  /// For decoders: the member that AppendMember added when the structure held
  /// `position` members, while it still stands there under `name`; Member(name) once
  /// sorting has moved it.
  const BindingProperty& AppendedMember(size_t position, std::string_view name) const;

  // Elements of a collection.
  /// Read-only: the shared empty value when out of range or not a collection.
  const BindingProperty& Element(size_t index) const;
  /// For writing: makes this a collection and appends Empty elements up to `index`.
  BindingProperty& ElementRef(size_t index);
  /// Makes this a collection and adds one Empty element at the end.
  BindingProperty& Append();
  /// Grows a collection's capacity; false (and no change) beyond kMaxElements.
  bool Reserve(size_t count);
  /// Grows a structure's room for members, as Reserve does for elements.
  bool ReserveMembers(size_t count);
  static constexpr size_t kMaxElements = 0x0FFFFFFF;

  /// Depth-first walk; the visitor's results are ignored.
  void Walk(BindingPropertyVisitor& visitor) const;

  /// The arena of the tree, or null while the tree needs none.
  BindingPropertyArena* Arena() const {
    if (BindingPropertyArena* arena = BindingPagePool::ArenaOf(this)) return arena;
    if (Code() == kString) return BindingPropertyArena::ArenaOfBytes(payload_.text, count_);
    const void* heap = HeapPointer();
    return heap ? BindingPagePool::ArenaOf(heap) : nullptr;
  }
  /// True for a root, false for a value inside a tree.
  bool OwnsArena() const { return BindingPagePool::ArenaOf(this) == nullptr; }

  /// The shared empty value returned by read-only lookups that find nothing.
  static const BindingProperty& EmptyValue();

 private:
  friend class BindingTreeBuilder;
  /// What the top four bits of tail_ hold: the kind, with the two ways of holding a text
  /// and a structure whose appended members are not sorted in yet.
  enum Code : uint32_t {
    kEmpty = 0,
    kBool = 1,
    kSigned = 2,
    kUnsigned = 3,
    kFloat = 4,
    kString = 5,     ///< payload_.text, count_ bytes and a zero, a block of the arena
    kBlob = 6,
    kEnum = 7,
    kCollection = 8, ///< payload_.elements, count_ of them, room for Capacity()
    kStructure = 9,  ///< payload_.members in key order, count_ of them, room for Capacity()
    kAppending = 10, ///< a structure with members appended past the sorted ones
    kShortString = 11,  ///< bytes 0-13 the text, byte 14 kInlineText minus its length
  };
  static constexpr uint32_t kCapacityMask = 0x0FFFFFFF;

  /// A member's key, 16 bytes: a name of up to kInlineKey bytes lies in the key itself,
  /// zero-padded, with its length tagged into the last byte; a longer one keeps its first
  /// eight bytes here and the whole text in the arena. Either way the first word holds
  /// the name's first eight bytes (zero-padded), so that most comparisons settle on it
  /// (read as a big-endian number, it orders as the texts do; ties compare texts).
  struct MemberKey {
    static constexpr size_t kInlineKey = 14;
    static_assert(std::endian::native == std::endian::little, "the tag byte is a pointer's top byte");

    uint64_t head;  ///< the first eight bytes, as they lie in memory
    union {
      uint64_t word;  ///< the text's pointer zero-extended, or the inline bytes from the ninth
      char bytes[8];
    };

    /// A key of `name`, which needs `arena` only when longer than kInlineKey.
    static MemberKey Make(BindingPropertyArena* arena, std::string_view name) {
      if (name.size() <= kInlineKey) return MakeInline(name);
      MemberKey key;
      key.head = HeadOf(name);
      key.word = reinterpret_cast<uintptr_t>(arena->NewText(name));
      return key;
    }
    /// A key of a name of up to kInlineKey bytes, held in the key.
    static MemberKey MakeInline(std::string_view name) {
      MemberKey key;
      key.head = HeadOf(name);
      // Built in registers: bytes stored one by one and read back as words would stall.
      key.word = uint64_t{0x80u | name.size()} << 56;
      if (name.size() > 8) key.word |= HeadOf(name.substr(8));
      return key;
    }
    static MemberKey Empty() { return MemberKey{0, {uint64_t{0x80} << 56}}; }
    bool IsInline() const { return (word >> 56) != 0; }
    uint64_t Prefix() const { return ByteOrder(head); }
    BindingText* Text() const { return reinterpret_cast<BindingText*>(static_cast<uintptr_t>(word)); }
    std::string_view View() const {
      return IsInline() ? std::string_view(reinterpret_cast<const char*>(this), (word >> 56) & 0x7F) : Text()->View();
    }
    /// The same key in `arena` (a copy of its text when it has one).
    MemberKey CopyInto(BindingPropertyArena& arena) const {
      return IsInline() ? *this : MemberKey{head, {reinterpret_cast<uintptr_t>(arena.NewText(Text()->View()))}};
    }
    void Release(BindingPropertyArena& arena) const {
      if (!IsInline()) arena.FreeText(Text());
    }
  };
  /// A name being looked up, with its first word and prefix computed once.
  struct NameKey {
    explicit NameKey(std::string_view t) : head(HeadOf(t)), prefix(ByteOrder(head)), text(t) {}
    uint64_t head;
    uint64_t prefix;
    std::string_view text;
  };
  /// The first eight bytes of `text`, zero-padded, as a word read from memory.
  static uint64_t HeadOf(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    // Read in whole words (overlapping for 4 to 7 bytes): bytes copied one by one
    // into a buffer and read back as a word stall the load on every key.
    uint64_t word = 0;
    if (n >= 8) {
      std::memcpy(&word, p, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      word = head | uint64_t{tail} << ((n - 4) * 8);
    } else if (n > 0) {
      word = p[0] | uint64_t{p[n / 2]} << (n / 2 * 8) | uint64_t{p[n - 1]} << ((n - 1) * 8);
    }
    return word;
  }
  static bool TextBefore(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int order = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return order < 0 || (order == 0 && a.size() < b.size());
  }
  /// TextBefore for texts whose first eight bytes are equal: names that share them
  /// (settingA1, settingA2) are told apart a word at a time after them.
  static bool TextBeforeSamePrefix(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n < 8) return TextBefore(a, b);
    for (size_t i = 8; i < n; i += 8) {
      size_t at = i + 8 <= n ? i : n - 8;  // the last word overlaps bytes known equal
      uint64_t x, y;
      std::memcpy(&x, a.data() + at, 8);
      std::memcpy(&y, b.data() + at, 8);
      if (x != y) return ByteOrder(x) < ByteOrder(y);
    }
    return a.size() < b.size();
  }
  /// A word read from memory, as a number that orders as its bytes do.
  static uint64_t ByteOrder(uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) {
      word = (word & 0x00000000FFFFFFFFull) << 32 | (word & 0xFFFFFFFF00000000ull) >> 32;
      word = (word & 0x0000FFFF0000FFFFull) << 16 | (word & 0xFFFF0000FFFF0000ull) >> 16;
      word = (word & 0x00FF00FF00FF00FFull) << 8 | (word & 0xFF00FF00FF00FF00ull) >> 8;
    }
    return word;
  }
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const MemberKey& a, const MemberKey& b) const {
      return a.head != b.head ? a.Prefix() < b.Prefix() : TextBeforeSamePrefix(a.View(), b.View());
    }
    bool operator()(const MemberKey& a, const NameKey& b) const {
      return a.head != b.head ? a.Prefix() < b.prefix : TextBeforeSamePrefix(a.View(), b.text);
    }
    bool operator()(const NameKey& a, const MemberKey& b) const {
      return a.head != b.head ? a.prefix < b.Prefix() : TextBeforeSamePrefix(a.text, b.View());
    }
  };
  struct MemberSlot;  // a key and its value, defined below the class
  using ByteVector = std::vector<uint8_t>;
  struct BlobPayload : BindingHeapPayload {
    ByteVector bytes;
  };
  static void ReleaseBlob(BindingHeapPayload* payload);

  union Payload {
    uint8_t boolean;
    int64_t integer;
    uint64_t unsignedInteger;
    double real;
    char* text;
    BlobPayload* blob;
    BindingEnumValue* enumValue;
    BindingProperty* elements;
    MemberSlot* members;
  };
  /// A value's bytes, built aside before they replace the value's own.
  struct Cell {
    Payload payload{.integer = 0};
    uint32_t count = 0;
    uint32_t tail = 0;
  };

  uint32_t Code() const { return tail_ >> 28; }
  uint32_t Capacity() const { return tail_ & kCapacityMask; }
  void SetCapacity(uint32_t capacity) { tail_ = (tail_ & ~kCapacityMask) | capacity; }
  void SetCode(uint32_t code) { tail_ = (tail_ & kCapacityMask) | code << 28; }
  /// Byte 14 of a short text: kInlineText minus its length, so that a text of the full
  /// length ends in a zero byte there.
  uint32_t ShortRoom() const { return (tail_ >> 16) & 0xFF; }
  bool IsStructure() const { return Code() == kStructure || Code() == kAppending; }
  /// The block a payload hangs off (a text, a blob, an enum, an array), or null.
  const void* HeapPointer() const {
    uint32_t code = Code();
    return code >= kString && code <= kAppending ? static_cast<const void*>(payload_.text) : nullptr;
  }
  static Cell ShortCell(std::string_view text) {
    // Built in registers, as keys are.
    uint64_t second = uint64_t{kInlineText - text.size()} << 48 | uint64_t{kShortString} << 60;
    if (text.size() > 8) second |= HeadOf(text.substr(8));
    Cell cell;
    cell.payload.unsignedInteger = HeadOf(text);
    cell.count = static_cast<uint32_t>(second);
    cell.tail = static_cast<uint32_t>(second >> 32);
    return cell;
  }
  /// Field by field: a cell is built a field at a time, and one wide load of it would
  /// wait for all of those stores.
  void Store(const Cell& cell) {
    payload_ = cell.payload;
    count_ = cell.count;
    tail_ = cell.tail;
  }
  void SetScalar(uint32_t code, Payload payload) {
    if (HeapPointer()) ReleaseAll();
    payload_ = payload;
    count_ = 0;
    tail_ = code << 28;
  }

  /// The arena a new payload of this value goes to: its tree's, or a new one for a root
  /// that holds none; the new one is destroyed with the guard unless kept.
  class WriteArena {
   public:
    explicit WriteArena(const BindingProperty& value);
    ~WriteArena() {
      if (fresh_) BindingPropertyArena::Destroy(arena_);
    }
    WriteArena(const WriteArena&) = delete;
    WriteArena& operator=(const WriteArena&) = delete;
    BindingPropertyArena& operator*() const { return *arena_; }
    BindingPropertyArena* operator->() const { return arena_; }
    BindingPropertyArena* get() const { return arena_; }
    /// The new payload holds a block of a new arena: the value owns it now.
    void Keep() { fresh_ = false; }
    bool IsFresh() const { return fresh_; }

   private:
    BindingPropertyArena* arena_;
    bool fresh_ = false;
  };

  /// Releases the payload: block by block inside a tree, the whole arena for a root.
  void ReleaseAll() noexcept;
  /// Frees the blocks of this value's payload, at any depth, in `arena`; the value's
  /// bytes are left as they were.
  void ReleaseIn(BindingPropertyArena& arena) noexcept;
  /// Replaces the payload with `cell`, whose blocks are in `arena`: the old payload's
  /// blocks go back to it unless it is new.
  void Replace(WriteArena& arena, const Cell& cell) noexcept;
  void SetLongString(std::string_view text);
  void CopyFrom(const BindingProperty& source);
  /// A copy of `source` built in `arena`, for a value of that tree.
  static Cell CopyCell(BindingPropertyArena& arena, const BindingProperty& source);
  /// True when `inner` is an element or member of this value, at any depth.
  bool Holds(const BindingProperty& inner) const;

  void GrowElements(BindingPropertyArena& arena, uint32_t minimum);
  void GrowMembers(BindingPropertyArena& arena, uint32_t minimum);
  /// Append and AppendMember past their in-line case (room in an array already there).
  BindingProperty& AppendElement();
  BindingProperty& AppendNamedMember(std::string_view name);
  template <typename Key>
  BindingProperty& InsertMember(Key&& name);
  /// The first member whose key is not before `name`, among the sorted ones.
  uint32_t LowerBound(const NameKey& name) const;
  /// The member of that name, or null.
  const MemberSlot* FindMember(std::string_view name) const;
  void FinishMembersIn(BindingPropertyArena& arena);
  /// Takes in a later occurrence of a repeated key of the same tree, as if its decoding
  /// had continued on this value: an Empty one keeps this value, a collection is
  /// appended to a collection, a structure's members are appended to a structure (left
  /// unsorted: the caller finishes), anything else replaces this value.
  void TakeRepeated(BindingPropertyArena& arena, BindingProperty& later);

  Payload payload_{.integer = 0};
  uint32_t count_ = 0;  ///< a text's length, a container's size
  uint32_t tail_ = 0;   ///< a container's capacity (low 28 bits), the code (top 4)

 public:
  /// A member as seen while iterating: its name and value.
  struct MemberView {
    std::string_view key;
    const BindingProperty& value;
  };
  class MemberIterator {
   public:
    explicit MemberIterator(const MemberSlot* it) : it_(it) {}
    MemberView operator*() const;
    MemberIterator& operator++();
    bool operator==(const MemberIterator& other) const { return it_ == other.it_; }

   private:
    const MemberSlot* it_;
  };
  struct MemberRange {
    MemberIterator first, last;
    MemberIterator begin() const { return first; }
    MemberIterator end() const { return last; }
  };
  /// Members in key order; empty for any other kind.
  MemberRange Members() const;
  /// Elements in index order; empty for any other kind.
  const BindingProperty* begin() const { return Code() == kCollection ? payload_.elements : nullptr; }
  const BindingProperty* end() const { return Code() == kCollection ? payload_.elements + count_ : nullptr; }
};

static_assert(sizeof(BindingProperty) == 16, "a value is two words");

struct BindingProperty::MemberSlot {
  MemberKey key;
  BindingProperty value;
};

inline BindingProperty::MemberView BindingProperty::MemberIterator::operator*() const {
  return {it_->key.View(), it_->value};
}

inline BindingProperty::MemberIterator& BindingProperty::MemberIterator::operator++() {
  ++it_;
  return *this;
}

inline BindingProperty& BindingProperty::Append() {
  if (Code() == kCollection && count_ < Capacity()) return *new (&payload_.elements[count_++]) BindingProperty();
  return AppendElement();
}

inline BindingProperty& BindingProperty::AppendMember(std::string_view name) {
  uint32_t code = Code();
  if ((code == kStructure || code == kAppending) && count_ < Capacity() && name.size() <= MemberKey::kInlineKey) {
    MemberSlot* slot = &payload_.members[count_];
    new (slot) MemberSlot{MemberKey::MakeInline(name), BindingProperty()};
    // A name after the last one keeps the members sorted.
    if (code == kStructure && count_ != 0 && !KeyLess()(payload_.members[count_ - 1].key, slot->key)) SetCode(kAppending);
    ++count_;
    return slot->value;
  }
  return AppendNamedMember(name);
}

/// Builds a tree from a decoder's events, depth first, the way a document lists it.
/// The members or elements of an open container wait on a stack (reused by the next
/// first inside the builder) and move into an array of their exact size when it closes;
/// a structure then sorts its members and folds repeated keys (see FinishMembers).
class BindingTreeBuilder {
 public:
  /// Builds into `root`, a root value, which is cleared first.
  explicit BindingTreeBuilder(BindingProperty& root);
  ~BindingTreeBuilder();
  BindingTreeBuilder(const BindingTreeBuilder&) = delete;
  BindingTreeBuilder& operator=(const BindingTreeBuilder&) = delete;

  /// The value a scalar event sets (null, a bool, a number): a new element of the open
  /// collection, the member of the key given last in the open structure, or the root.
  /// Valid until the next event. A text goes through String.
  BindingProperty& Value();
  // The next value, set at once (what Value and its setters do, in line).
  void Null() { Put(BindingProperty::Cell{}); }
  void Bool(bool value) {
    Put({.payload = {.boolean = static_cast<uint8_t>(value ? 1 : 0)}, .count = 0, .tail = BindingProperty::kBool << 28});
  }
  void Int64(int64_t value) { Put({.payload = {.integer = value}, .count = 0, .tail = BindingProperty::kSigned << 28}); }
  void Uint64(uint64_t value) {
    Put({.payload = {.unsignedInteger = value}, .count = 0, .tail = BindingProperty::kUnsigned << 28});
  }
  void Double(double value) { Put({.payload = {.real = value}, .count = 0, .tail = BindingProperty::kFloat << 28}); }
  /// Sets the next value to a text.
  void String(std::string_view text) {
    if (depth_ != 0 && text.size() <= BindingProperty::kInlineText) return Put(BindingProperty::ShortCell(text));
    LongString(text);
  }
  /// The name of the next member of the open structure.
  void Key(std::string_view name) {
    if (name.size() <= BindingProperty::MemberKey::kInlineKey && key_.IsInline()) {
      key_ = BindingProperty::MemberKey::MakeInline(name);
      return;
    }
    LongKey(name);
  }
  /// Open a container as the next value; closed by End.
  void StartStructure();
  void StartCollection();
  void End();
  /// Open containers.
  size_t Depth() const { return depth_; }
  /// Closes what is still open and leaves the value in the root.
  void Finish();

 private:
  using Slot = BindingProperty::MemberSlot;
  /// A new slot on the member stack under the key given last.
  Slot& Push() {
    if (size_ == capacity_) [[unlikely]] GrowSlots();
    Slot* slot = &slots_[size_++];
    // Word by word, as Key wrote them: one wide load of two stores would wait for both.
    slot->key.head = key_.head;
    slot->key.word = key_.word;
    key_.head = 0;
    key_.word = BindingProperty::MemberKey::Empty().word;
    return *slot;
  }
  /// A new value on the element stack.
  BindingProperty& PushElement() {
    if (elementCount_ == elementCapacity_) [[unlikely]] GrowElements();
    return elements_[elementCount_++];
  }
  /// The next value's place: an element of the open collection or a member of the open
  /// structure; its content is left to the caller.
  BindingProperty& Next() { return inCollection_ ? PushElement() : Push().value; }
  void Put(const BindingProperty::Cell& cell) {
    if (depth_ == 0) [[unlikely]] return PutRoot(cell);
    Next().Store(cell);
  }
  void PutRoot(const BindingProperty::Cell& cell);
  void GrowSlots();
  void GrowElements();
  void LongString(std::string_view text);
  void LongKey(std::string_view name);
  BindingPropertyArena& Arena();
  /// Copies a closing structure's members off the stack in key order, stable, so that
  /// each member moves once. True when no key repeats; else FinishMembers must fold the
  /// repeated keys (now side by side).
  bool CopyInKeyOrder(Slot* to, const Slot* from, uint32_t count);
  void Start(BindingProperty::Type type);

  BindingProperty& root_;
  BindingPropertyArena* arena_ = nullptr;  // the tree's, made at the first block it needs
  bool handedOver_ = false;                 // the root holds the tree, and so the arena
  // The open structures' members and the open collections' elements, on two stacks.
  // A container's own place is on its parent's stack; the root's is the first slot.
  Slot* slots_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  BindingProperty* elements_ = nullptr;
  uint32_t elementCount_ = 0;
  uint32_t elementCapacity_ = 0;
  bool inCollection_ = false;  // the innermost open container is a collection
  struct Open {
    uint32_t first;  // its first member or element on the stack
    BindingProperty::Type type;
  };
  Open* open_ = nullptr;  // open containers, innermost last
  uint32_t depth_ = 0;
  uint32_t openCapacity_ = 0;
  BindingProperty::MemberKey key_ = BindingProperty::MemberKey::Empty();
  // The order of the last structure whose keys came out of order, when their prefixes
  // decided it (up to kOrderMemory members): the next one with the same prefixes takes it.
  // The prefixes are kept as the keys' first words.
  static constexpr uint32_t kOrderMemory = 32;
  uint32_t orderCount_ = 0;
  uint64_t orderPrefixes_[kOrderMemory];
  uint8_t order_[kOrderMemory];
  // A small document's stack needs no heap block.
  static constexpr uint32_t kInlineSlots = 24, kInlineElements = 16, kInlineOpen = 8;
  alignas(Slot) unsigned char inlineSlots_[kInlineSlots * sizeof(Slot)];
  alignas(BindingProperty) unsigned char inlineElements_[kInlineElements * sizeof(BindingProperty)];
  Open inlineOpen_[kInlineOpen];
};

/// What Walk calls, depth-first. Elements come between BeginElement and EndElement;
/// members between Key and EndMember, in key order.
class BindingPropertyVisitor {
 public:
  virtual bool Null() = 0;
  virtual bool Bool(bool value) = 0;
  virtual bool Int64(int64_t value) = 0;
  virtual bool Uint64(uint64_t value) = 0;
  virtual bool Double(double value) = 0;
  virtual bool String(std::string_view text) = 0;
  virtual bool Blob(const std::vector<uint8_t>& bytes) = 0;
  virtual bool Enum(const BindingEnumValue& value) = 0;
  virtual bool StartArray(size_t count) = 0;
  virtual bool BeginElement(size_t index) = 0;
  virtual bool EndElement(size_t index) = 0;
  virtual bool EndArray() = 0;
  virtual bool StartObject(size_t count) = 0;
  virtual bool Key(std::string_view key) = 0;
  virtual bool EndMember(std::string_view key) = 0;
  virtual bool EndObject() = 0;
  virtual ~BindingPropertyVisitor() = default;
};

// Lenient reads that accept whatever form a value arrives in; they never fail.
/// Empty false; numbers true when not 0 (NaN true); String true for "true" and "1";
/// Blob, Collection, Structure true when not empty; Enum true when not 0.
bool AsBool(const BindingProperty& value);
/// Signed, Unsigned (bits), Bool, Float (truncated), Enum, String (parsed with automatic
/// base, saturating); the default for Empty, Blob, Collection and Structure.
int64_t AsInt64(const BindingProperty& value, int64_t fallback = 0);
/// Decimal numbers, "%f" doubles, "true"/"false", base64 blobs; "" for Empty,
/// Collection and Structure.
std::string AsText(const BindingProperty& value);

}  // namespace Varn
