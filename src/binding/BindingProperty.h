// BindingProperty.h - the dynamic value: every argument, response, event payload and
// decoded document is a tree of these.
//
// A root value owns the arena of its tree; every element and member created inside the
// tree shares it. Scalars live in the value itself; each string value and each member key
// longer than six bytes is an arena block of its own (shorter keys live in their member);
// blob, enum, collection and structure payloads hang off arena blocks.
//
// References to an element or member (from ElementRef, Append, MemberRef, AppendMember,
// Member, Element or iteration), and the key texts that iteration shows, may be
// invalidated by inserting into the same collection or structure, and by removing from
// it: elements and members are held in arrays that move when they grow. Use each
// reference before the next insert into its container; inserting into a value below it
// leaves it in place.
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

  BindingProperty() = default;
  BindingProperty(const BindingProperty& other) { CopyFrom(other); }
  /// Never throws, so that containers of values move them. Moving a value out of a
  /// tree copies it; a failed allocation there ends the process.
  BindingProperty(BindingProperty&& other) noexcept { *this = std::move(other); }
  /// Either side may lie inside the other's tree (`root = root.Member("m")`,
  /// `root.MemberRef("m") = root`): the source is copied out before anything is released.
  BindingProperty& operator=(const BindingProperty& other);
  /// Two roots swap their trees (the source keeps the destination's former arena and
  /// is cleared); anything else is copied and the source cleared. A source that holds
  /// the destination keeps its content, since clearing it would destroy the destination.
  BindingProperty& operator=(BindingProperty&& other) noexcept;
  ~BindingProperty();

  /// Releases the payload and becomes Empty; the arena stays.
  void Clear() {
    if (type_ >= Type::String) ReleasePayload();
    type_ = Type::Empty;
    payload_.integer = 0;
  }

  // Setters: each replaces whatever the value held.
  void SetBool(bool value) {
    Clear();
    payload_.boolean = value ? 1 : 0;
    type_ = Type::Bool;
  }
  void SetInt32(int32_t value) { SetInt64(value); }
  void SetUint32(uint32_t value) { SetUint64(value); }
  void SetInt64(int64_t value) {
    Clear();
    payload_.integer = value;
    type_ = Type::Signed;
  }
  void SetUint64(uint64_t value) {
    Clear();
    payload_.unsignedInteger = value;
    type_ = Type::Unsigned;
  }
  void SetDouble(double value) {
    Clear();
    payload_.real = value;
    type_ = Type::Float;
  }
  void SetString(std::string_view text) {
    if (!arena_ || text.empty()) return SetStringOrEmpty(text);
    // Copied before clearing: the text may be this value's own.
    BindingText* entry = arena_->NewText(text);
    Clear();
    payload_.string = entry;
    type_ = Type::String;
  }
  void SetString(const char* text) { SetString(std::string_view(text ? text : "")); }
  void SetString(const std::string& text) { SetString(std::string_view(text)); }
  void SetString(std::string&& text);
  /// Makes the value a String of `size` bytes and returns them for the caller to fill
  /// (their content is unspecified until then): a text made in parts is written where
  /// it stays, with no copy beside it. The view lives while the value holds the text.
  std::span<char> SetStringOfSize(size_t size);
  void SetBlob(const std::vector<uint8_t>& bytes);
  void SetBlob(std::vector<uint8_t>&& bytes);
  void SetBlob(const void* bytes, size_t length);
  void SetEnum(const BindingEnumValue& value);
  /// Keep the content when the kind already matches; otherwise start empty.
  void MakeCollection();
  void MakeStructure();

  // Typed getters: the default when the kind does not match exactly.
  Type GetType() const { return type_; }
  bool GetBool(bool fallback = false) const { return type_ == Type::Bool ? payload_.boolean != 0 : fallback; }
  int64_t GetInt64(int64_t fallback = 0) const { return type_ == Type::Signed ? payload_.integer : fallback; }
  uint64_t GetUint64(uint64_t fallback = 0) const {
    return type_ == Type::Unsigned ? payload_.unsignedInteger : fallback;
  }
  double GetDouble(double fallback = 0.0) const { return type_ == Type::Float ? payload_.real : fallback; }
  /// The text of a String; `fallback` ("" by default) otherwise. The text is followed
  /// by a zero byte, and lives while the value holds it.
  std::string_view GetString(std::string_view fallback = {}) const {
    return type_ == Type::String ? payload_.string->View() : fallback;
  }
  /// The bytes of a Blob; an empty vector otherwise.
  const std::vector<uint8_t>& GetBlob() const;
  /// The enumerator of an Enum; {0, null} otherwise.
  const BindingEnumValue& GetEnum() const;

  bool IsEmpty() const { return type_ == Type::Empty; }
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

  /// The arena of the tree, or null before the tree needed one.
  BindingPropertyArena* Arena() const { return arena_; }
  bool OwnsArena() const { return ownsArena_ != 0; }

  /// The shared empty value returned by read-only lookups that find nothing.
  static const BindingProperty& EmptyValue();

 private:
  friend class BindingTreeBuilder;
  /// Marks a value created inside a tree; only this class can name it.
  struct InTree {
    BindingPropertyArena* arena;
  };

 public:
  /// A value created inside the tree of `tag.arena` (used by the containers).
  explicit BindingProperty(InTree tag) : arena_(tag.arena), ownsArena_(0) {}

 private:
  /// A member's key: its first eight bytes, big-endian and zero-padded, so that most
  /// comparisons settle without reaching the text (ordering the prefixes as numbers
  /// agrees with byte order of the texts; ties compare texts), and the text. A name of
  /// up to kInlineKey bytes, the usual record field, is held in the key itself,
  /// zero-terminated, with its length tagged into the last byte: no block, no pointer to
  /// follow. A longer one is a text of the arena.
  struct MemberKey {
    static constexpr size_t kInlineKey = 6;
    static_assert(std::endian::native == std::endian::little, "the tag byte is a pointer's top byte");

    uint64_t prefix;
    union {
      uint64_t word;  ///< the text's pointer zero-extended, or the inline bytes
      char bytes[8];
    };

    static MemberKey Make(BindingPropertyArena& arena, std::string_view name, uint64_t prefix) {
      MemberKey key{prefix, {0}};
      if (name.size() <= kInlineKey) key.word = ByteOrder(prefix) | uint64_t{0x80u | name.size()} << 56;
      else key.word = reinterpret_cast<uintptr_t>(arena.NewText(name));
      return key;
    }
    static MemberKey Make(BindingPropertyArena& arena, std::string_view name) {
      return Make(arena, name, PrefixOf(name));
    }
    static MemberKey Empty() { return MemberKey{0, {uint64_t{0x80} << 56}}; }
    bool IsInline() const { return (word >> 56) != 0; }
    BindingText* Text() const { return reinterpret_cast<BindingText*>(static_cast<uintptr_t>(word)); }
    std::string_view View() const {
      return IsInline() ? std::string_view(bytes, (word >> 56) & 0x7F) : Text()->View();
    }
    /// The same key in `arena` (a copy of its text when it has one).
    MemberKey CopyInto(BindingPropertyArena& arena) const {
      return IsInline() ? *this : MemberKey{prefix, {reinterpret_cast<uintptr_t>(arena.NewText(Text()->View()))}};
    }
    void Release(BindingPropertyArena& arena) const {
      if (!IsInline()) arena.FreeText(Text());
    }
  };
  /// A name being looked up, with its prefix computed once.
  struct NameKey {
    explicit NameKey(std::string_view t) : prefix(PrefixOf(t)), text(t) {}
    uint64_t prefix;
    std::string_view text;
  };
  static uint64_t PrefixOf(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    if constexpr (std::endian::native == std::endian::little) {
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
      // To big-endian, so that the words order as the texts do (compiles to a byte swap).
      word = (word & 0x00000000FFFFFFFFull) << 32 | (word & 0xFFFFFFFF00000000ull) >> 32;
      word = (word & 0x0000FFFF0000FFFFull) << 16 | (word & 0xFFFF0000FFFF0000ull) >> 16;
      return (word & 0x00FF00FF00FF00FFull) << 8 | (word & 0xFF00FF00FF00FF00ull) >> 8;
    } else {
      uint64_t prefix = 0;
      for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < n ? p[i] : 0);
      return prefix;
    }
  }
  static bool TextBefore(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int order = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return order < 0 || (order == 0 && a.size() < b.size());
  }
  /// TextBefore for texts whose prefixes are equal: names that share their first eight
  /// bytes (settingA1, settingA2) are told apart a word at a time after them.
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
      return a.prefix != b.prefix ? a.prefix < b.prefix : TextBeforeSamePrefix(a.View(), b.View());
    }
    bool operator()(const MemberKey& a, const NameKey& b) const {
      return a.prefix != b.prefix ? a.prefix < b.prefix : TextBeforeSamePrefix(a.View(), b.text);
    }
    bool operator()(const NameKey& a, const MemberKey& b) const {
      return a.prefix != b.prefix ? a.prefix < b.prefix : TextBeforeSamePrefix(a.text, b.View());
    }
  };
  struct MemberSlot;  // a key and its value, defined below the class
  /// Members as one array of the arena, in key order. A decoder may append
  /// members past `sorted` without looking for their keys (AppendMember); FinishMembers
  /// then sorts them in and folds repeated keys. Members move by relocation, like
  /// elements.
  struct MemberArray {
    MemberSlot* data = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;
    uint32_t sorted = 0;  ///< members [0, sorted) are in key order and unique
  };
  /// Elements, contiguous in the arena. Values are moved by relocation: a value holds
  /// no pointer to itself.
  struct ElementArray {
    BindingProperty* data = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;
  };
  using ByteVector = std::vector<uint8_t>;
  struct BlobPayload : BindingHeapPayload {
    ByteVector bytes;
  };
  static void ReleaseBlob(BindingHeapPayload* payload);


  BindingPropertyArena& EnsureArena();
  void CopyFrom(const BindingProperty& source);
  /// True when `inner` is an element or member of this value, at any depth.
  bool Holds(const BindingProperty& inner) const;
  /// Frees a heap payload (kinds String to Structure).
  void ReleasePayload();

  void GrowElements(uint32_t minimum);
  /// SetString of the empty text, or of a root that has no arena yet.
  void SetStringOrEmpty(std::string_view text);
  /// Append and AppendMember past their in-line case (room in an array already there).
  BindingProperty& AppendElement();
  BindingProperty& AppendNamedMember(std::string_view name);
  void GrowMembers(uint32_t minimum);
  template <typename Key>
  BindingProperty& InsertMember(Key&& name);
  /// The first member whose key is not before `name`, among the sorted ones.
  uint32_t LowerBound(const NameKey& name) const;
  /// The member of that name, or null.
  const MemberSlot* FindMember(std::string_view name) const;
  /// Takes in a later occurrence of a repeated key of the same tree, as if its decoding
  /// had continued on this value: an Empty one keeps this value, a collection is
  /// appended to a collection, a structure's members are appended to a structure (left
  /// unsorted: the caller finishes), anything else replaces this value.
  void TakeRepeated(BindingProperty& later);

  union Payload {
    uint8_t boolean;
    int64_t integer;
    uint64_t unsignedInteger;
    double real;
    BindingText* string;
    BlobPayload* blob;
    BindingEnumValue* enumValue;
    ElementArray* elements;
    MemberArray* members;
  };

  Payload payload_{.integer = 0};
  BindingPropertyArena* arena_ = nullptr;
  Type type_ = Type::Empty;
  uint8_t ownsArena_ = 1;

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
  const BindingProperty* begin() const;
  const BindingProperty* end() const;
};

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
  if (type_ == Type::Collection && payload_.elements->size < payload_.elements->capacity) {
    ElementArray& elements = *payload_.elements;
    return *new (&elements.data[elements.size++]) BindingProperty(InTree{arena_});
  }
  return AppendElement();
}

inline BindingProperty& BindingProperty::AppendMember(std::string_view name) {
  if (type_ == Type::Structure && payload_.members->size < payload_.members->capacity) {
    MemberArray& members = *payload_.members;
    MemberKey key = MemberKey::Make(*arena_, name);
    MemberSlot* slot = &members.data[members.size++];
    return (new (slot) MemberSlot{key, BindingProperty(InTree{arena_})})->value;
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

  /// The value a scalar event sets: a new element of the open collection, the member of
  /// the key given last in the open structure, or the root. Valid until the next event.
  BindingProperty& Value();
  /// The name of the next member of the open structure.
  void Key(std::string_view name);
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
  Slot& Push();
  /// Copies a closing structure's members off the stack in key order, stable, so that
  /// each member moves once. True when no key repeats; else FinishMembers must fold the
  /// repeated keys (now side by side).
  bool CopyInKeyOrder(Slot* to, const Slot* from, uint32_t count);
  void Start(BindingProperty::Type type);

  BindingProperty& root_;
  Slot* slots_ = nullptr;  // the open containers' members and elements, and the values they fill
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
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
  static constexpr uint32_t kOrderMemory = 32;
  uint32_t orderCount_ = 0;
  uint64_t orderPrefixes_[kOrderMemory];
  uint8_t order_[kOrderMemory];
  // A small document's stack needs no heap block.
  static constexpr uint32_t kInlineSlots = 24, kInlineOpen = 8;
  alignas(Slot) unsigned char inlineSlots_[kInlineSlots * sizeof(Slot)];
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
