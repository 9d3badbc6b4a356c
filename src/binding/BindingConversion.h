// BindingConversion.h - native records to values and back, driven by registered types.
//
// ToNative assigns a value to native storage leniently (numbers from text, booleans
// from "true"/"1", enums by name or number, blobs from base64) and refuses anything
// out of range with a message naming the field. FromNative builds a value tree from
// native storage. Both report through a BindingResult; the first failure wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "binding/BindingRegistry.h"

namespace Varn {

/// The built-in rules, one per native shape. `name` is the field (or top-level) name
/// used in messages; each rule does nothing when `result` has already failed.
namespace Conversion {

// The scalar, text, value and blob rules put `out` in its zero or empty state before they look at
// `source`, even when `result` has failed earlier. The integer and floating-point traits below
// count on this: they copy the wide value back without testing `result`.
void AssignBool(BindingResult& result, bool& out, const BindingProperty& source, std::string_view name);
/// Integers of the kind's range (Int8 to Int64), delivered as 64 bits. Messages name
/// the type by `typeName`, or by the kind's name when it is null.
void AssignSigned(BindingResult& result, int64_t& out, const BindingProperty& source,
                  std::string_view name, BindingTypeKind kind, const char* typeName = nullptr);
void AssignUnsigned(BindingResult& result, uint64_t& out, const BindingProperty& source,
                    std::string_view name, BindingTypeKind kind, const char* typeName = nullptr);
/// Float or Double range.
void AssignReal(BindingResult& result, double& out, const BindingProperty& source,
                std::string_view name, BindingTypeKind kind, const char* typeName = nullptr);
void AssignText(BindingResult& result, std::string& out, const BindingProperty& source,
                std::string_view name, const BindingRegistry& registry);
// Takes no name because this rule reports nothing: it accepts any source, Empty included.
void AssignObject(BindingResult& result, BindingProperty& out, const BindingProperty& source);
void AssignBlob(BindingResult& result, std::vector<uint8_t>& out, const BindingProperty& source,
                std::string_view name);
/// Stores the enumerator in the descriptor's size; `typeName` names an unregistered enum.
void AssignEnum(BindingResult& result, void* storage, size_t nativeSize, const BindingProperty& source,
                std::string_view name, const BindingTypeDescriptor* type, const char* typeName);
/// A registered struct: each field from the member of its name, in registration order.
void AssignStruct(BindingResult& result, void* storage, const BindingProperty& source,
                  std::string_view name, const BindingTypeDescriptor* type, const BindingRegistry& registry);
/// Fails with the "required" message for an Empty source; true when the rule may go on.
bool RequireValue(BindingResult& result, const BindingProperty& source, std::string_view name);
/// Checks a vector's source; true when its elements may be assigned.
bool CheckVectorSource(BindingResult& result, const BindingProperty& source, std::string_view name,
                       bool ofBool);
bool CheckMapSource(BindingResult& result, const BindingProperty& source, std::string_view name);

/// Native to value: an enum read in `nativeSize` bytes, and a registered struct.
void ReadEnum(BindingResult& result, const void* storage, size_t nativeSize, bool isSigned,
              const BindingTypeDescriptor* type, const StaticTypeInfo& fallbackInfo);
void ReadStruct(BindingResult& result, const void* storage, const BindingTypeDescriptor* type,
                const BindingRegistry& registry);

}  // namespace Conversion

/// How a native type converts: its kind, the element kind of containers, the registered
/// descriptor it needs, and the two directions. Specialised below for every supported shape.
template <typename T, typename = void>
struct NativeTraits;

// The primary template is only declared, so a type with no matching specialisation, such as a
// pointer, has no kKind and the concept is false. A class that isn't one of the other shapes
// counts as convertible even when it was never registered; that comes out at run time as a missing
// descriptor.
template <typename T>
concept ConvertibleNative = requires { NativeTraits<T>::kKind; };

namespace ConversionDetail {

// Choosing by size and signedness covers integer types whose width or sign differs between
// platforms: a 4-byte long gives Int32, an 8-byte one Int64. A size other than 1, 2 or 4 counts as
// 64 bits.
template <typename T>
constexpr BindingTypeKind IntegerKind() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? BindingTypeKind::Int8
           : sizeof(T) == 2 ? BindingTypeKind::Int16
           : sizeof(T) == 4 ? BindingTypeKind::Int32
                            : BindingTypeKind::Int64;
  } else {
    return sizeof(T) == 1 ? BindingTypeKind::Uint8
           : sizeof(T) == 2 ? BindingTypeKind::Uint16
           : sizeof(T) == 4 ? BindingTypeKind::Uint32
                            : BindingTypeKind::Uint64;
  }
}

template <typename T>
constexpr bool kIsString = std::is_same_v<T, std::string>;
template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
// The specialisations name only the key and mapped types, so they match maps with the default
// comparator or hash and the default allocator. A std::map<std::string, int, std::greater<>>
// doesn't match and is taken for a struct by kIsRecord.
template <typename T>
struct IsStringMap : std::false_type {};
template <typename E>
struct IsStringMap<std::map<std::string, E>> : std::true_type {};
template <typename E>
struct IsStringMap<std::unordered_map<std::string, E>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

/// A registered struct: any class that is not one of the other shapes.
template <typename T>
constexpr bool kIsRecord = std::is_class_v<T> && !kIsString<T> && !std::is_same_v<T, BindingProperty> &&
                           !IsVector<T>::value && !IsStringMap<T>::value && !IsOptional<T>::value;

}  // namespace ConversionDetail

template <>
struct NativeTraits<bool> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::Bool;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  // Plain types have no registered description, so they answer null, and their conversions ignore
  // the descriptor argument.
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  static void ToNative(BindingResult& r, bool& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor*, const BindingRegistry&) {
    Conversion::AssignBool(r, out, v, name);
  }
  static void FromNative(BindingResult& r, const bool& in, const BindingTypeDescriptor*, const BindingRegistry&) {
    if (r.IsOk()) r.Value().SetBool(in);
  }
};

template <typename T>
struct NativeTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr BindingTypeKind kKind = ConversionDetail::IntegerKind<T>();
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  static void ToNative(BindingResult& r, T& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor*, const BindingRegistry&) {
    // The conversion runs in 64 bits so that one rule serves each width. It gets the same kKind
    // that describes T, so `wide` is either within T's range or 0, and the cast changes nothing.
    // For int8_t, 200 is refused by the rule and doesn't wrap to -56.
    if constexpr (std::is_signed_v<T>) {
      int64_t wide = 0;
      Conversion::AssignSigned(r, wide, v, name, kKind);
      out = static_cast<T>(wide);
    } else {
      uint64_t wide = 0;
      Conversion::AssignUnsigned(r, wide, v, name, kKind);
      out = static_cast<T>(wide);
    }
  }
  // The native width isn't kept: an int8_t and an int64_t both go through SetInt64. The value can
  // be assigned to a different width later, as long as the number fits.
  static void FromNative(BindingResult& r, const T& in, const BindingTypeDescriptor*, const BindingRegistry&) {
    if (!r.IsOk()) return;
    if constexpr (std::is_signed_v<T>) r.Value().SetInt64(in);
    else r.Value().SetUint64(in);
  }
};

template <typename T>
struct NativeTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  // Values carry doubles, so a wider type would lose range and precision. Where long double is no
  // larger than double it passes and counts as Double.
  static_assert(sizeof(T) <= sizeof(double), "long double fields are not supported");
  static constexpr BindingTypeKind kKind = sizeof(T) == 4 ? BindingTypeKind::Float : BindingTypeKind::Double;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  static void ToNative(BindingResult& r, T& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor*, const BindingRegistry&) {
    double wide = 0;
    Conversion::AssignReal(r, wide, v, name, kKind);
    // AssignReal has already tested the Float limit, so narrowing to float can only round: 0.1
    // becomes the nearest float, and 1e39 never arrives here as an infinity.
    out = static_cast<T>(wide);
  }
  static void FromNative(BindingResult& r, const T& in, const BindingTypeDescriptor*, const BindingRegistry&) {
    if (r.IsOk()) r.Value().SetDouble(in);
  }
};

template <>
struct NativeTraits<std::string> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::String;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  // The two directions treat zero bytes differently: this one stores the whole text, while
  // FromNative stops at the first. A text of "ab", a zero byte and "cd" is assigned as five
  // characters and read back as "ab".
  static void ToNative(BindingResult& r, std::string& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor*, const BindingRegistry& registry) {
    Conversion::AssignText(r, out, v, name, registry);
  }
  static void FromNative(BindingResult& r, const std::string& in, const BindingTypeDescriptor*,
                         const BindingRegistry&) {
    if (r.IsOk()) r.Value().SetString(std::string_view(in.c_str()));  // up to the first zero byte
  }
};

template <>
struct NativeTraits<BindingProperty> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::Object;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  // A field of this type takes the source tree as it is, which suits data whose shape is known
  // only at run time. No kind is refused, so the name for messages goes unused.
  static void ToNative(BindingResult& r, BindingProperty& out, const BindingProperty& v, std::string_view,
                       const BindingTypeDescriptor*, const BindingRegistry&) {
    Conversion::AssignObject(r, out, v);
  }
  static void FromNative(BindingResult& r, const BindingProperty& in, const BindingTypeDescriptor*,
                         const BindingRegistry&) {
    if (r.IsOk()) r.Value() = in;
  }
};

// The general vector trait excludes uint8_t elements, so bytes become a blob and not a collection
// of numbers. This specialisation names the default allocator; a byte vector with another
// allocator matches neither trait and isn't convertible.
template <>
struct NativeTraits<std::vector<uint8_t>> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::Blob;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  static void ToNative(BindingResult& r, std::vector<uint8_t>& out, const BindingProperty& v,
                       std::string_view name, const BindingTypeDescriptor*, const BindingRegistry&) {
    Conversion::AssignBlob(r, out, v, name);
  }
  static void FromNative(BindingResult& r, const std::vector<uint8_t>& in, const BindingTypeDescriptor*,
                         const BindingRegistry&) {
    if (r.IsOk()) r.Value().SetBlob(in);
  }
};

template <typename E>
struct NativeTraits<E, std::enable_if_t<std::is_enum_v<E>>> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::Enum;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  // A null answer means that the enum is unregistered, which still allows reading it but makes
  // each assignment fail.
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry& registry) {
    return registry.FindType<E>();
  }
  static void ToNative(BindingResult& r, E& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor* type, const BindingRegistry&) {
    // The rule isn't a template: it gets the enum as an address and a byte count, and so serves
    // enums of different underlying types. sizeof(E) matters only when there is no descriptor to
    // give the size.
    Conversion::AssignEnum(r, &out, sizeof(E), v, name, type, StaticType::Name<E>());
  }
  static void FromNative(BindingResult& r, const E& in, const BindingTypeDescriptor* type,
                         const BindingRegistry&) {
    // Signedness has to come from the underlying type because the raw bytes don't tell: in a
    // one-byte enum, 0xFF is -1 or 255 depending on it.
    Conversion::ReadEnum(r, &in, sizeof(E), std::is_signed_v<std::underlying_type_t<E>>, type,
                         StaticType::Info<E>());
  }
};

template <typename S>
struct NativeTraits<S, std::enable_if_t<ConversionDetail::kIsRecord<S>>> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::Struct;
  static constexpr BindingTypeKind kElementKind = BindingTypeKind::None;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry& registry) {
    return registry.FindType<S>();
  }
  /// A struct given as a whole (argument or struct field) must be present.
  static void ToNative(BindingResult& r, S& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor* type, const BindingRegistry& registry) {
    // The presence check comes first so that an Empty source is reported as required; AssignStruct
    // alone would complain that the input is not a structure.
    if (Conversion::RequireValue(r, v, name)) Conversion::AssignStruct(r, &out, v, name, type, registry);
  }
  static void FromNative(BindingResult& r, const S& in, const BindingTypeDescriptor* type,
                         const BindingRegistry& registry) {
    Conversion::ReadStruct(r, &in, type, registry);
  }
};

/// Element rules of vectors and maps: structs assign without the presence check.
template <typename E>
void AssignElement(BindingResult& r, E& out, const BindingProperty& v, std::string_view name,
                   const BindingTypeDescriptor* type, const BindingRegistry& registry) {
  if constexpr (ConversionDetail::kIsRecord<E>) Conversion::AssignStruct(r, &out, v, name, type, registry);
  else NativeTraits<E>::ToNative(r, out, v, name, type, registry);
}

/// Converts one element into a fresh result and appends or stores it; false on failure,
/// after copying the element's message into `r`.
template <typename E>
bool ReadElement(BindingResult& r, BindingProperty& slot, const E& in, const BindingTypeDescriptor* type,
                 const BindingRegistry& registry) {
  // FromNative writes to the root value of its result, and the root of `r` is the list or
  // structure being filled, so the element needs a result of its own.
  BindingResult element;
  NativeTraits<E>::FromNative(element, in, type, registry);
  if (!element.IsOk()) {
    r.SetError(element.GetError());
    return false;
  }
  // `slot` refers into the value held by `r`. Nothing may be added to that value between obtaining
  // the slot and this move, which is why the element is converted apart from `r`.
  slot = std::move(element.Value());
  return true;
}

template <typename E, typename A>
struct NativeTraits<std::vector<E, A>, std::enable_if_t<!std::is_same_v<E, uint8_t>>> {
  static constexpr BindingTypeKind kKind = BindingTypeKind::Vector;
  static constexpr BindingTypeKind kElementKind = NativeTraits<E>::kKind;
  // Collections don't nest directly: std::vector<std::vector<int>> is refused at compile time, but
  // a registered struct that holds a vector can itself be an element.
  static_assert(kElementKind != BindingTypeKind::Vector && kElementKind != BindingTypeKind::Map &&
                    kElementKind != BindingTypeKind::Enum,
                "vectors hold scalars, texts, values, blobs or registered structs");
  // The descriptor handed on describes the elements, not the vector, and goes unchanged into each
  // element conversion.
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry& registry) {
    return NativeTraits<E>::Descriptor(registry);
  }
  static void ToNative(BindingResult& r, std::vector<E, A>& out, const BindingProperty& v,
                       std::string_view name, const BindingTypeDescriptor* type, const BindingRegistry& registry) {
    out.clear();
    if (!Conversion::CheckVectorSource(r, v, name, std::is_same_v<E, bool>)) return;
    // After the clear, resize value-initialises each element, so no old content survives and the
    // length equals the source's from the start.
    out.resize(v.Size());
    // Stops at the first failure; elements not reached keep their defaults, so the vector has its
    // full length even then. Messages carry the vector's name, without the index.
    for (size_t i = 0; i < out.size() && r.IsOk(); ++i) {
      const BindingProperty& element = v.Element(i);
      // An Empty element keeps its place with the default value, so 1, Empty, 3 read into integers
      // gives 1, 0, 3.
      if (element.IsEmpty()) continue;
      // std::vector<bool> packs bits and hands out proxies, so `out[i]` can't bind to a bool&; the
      // bit goes through a local variable.
      if constexpr (std::is_same_v<E, bool>) {
        bool bit = false;
        AssignElement(r, bit, element, name, type, registry);
        out[i] = bit;
      } else {
        AssignElement(r, out[i], element, name, type, registry);
      }
    }
  }
  static void FromNative(BindingResult& r, const std::vector<E, A>& in, const BindingTypeDescriptor* type,
                         const BindingRegistry& registry) {
    if (!r.IsOk()) return;
    BindingProperty& list = r.Value();
    list.MakeCollection();
    list.Reserve(in.size());
    for (const auto& item : in) {
      bool ok;
      // The cast makes ReadElement deduce bool, whatever type the library uses for reading a
      // packed bit.
      if constexpr (std::is_same_v<E, bool>) ok = ReadElement(r, list.Append(), static_cast<bool>(item), type, registry);
      else ok = ReadElement(r, list.Append(), item, type, registry);
      if (!ok) return;
    }
  }
};

template <typename M>
struct NativeTraits<M, std::enable_if_t<ConversionDetail::IsStringMap<M>::value>> {
  using E = typename M::mapped_type;
  static constexpr BindingTypeKind kKind = BindingTypeKind::Map;
  static constexpr BindingTypeKind kElementKind = NativeTraits<E>::kKind;
  // The comparison relies on the numeric order of BindingTypeKind: kinds up to Blob are allowed,
  // later ones aren't. Moving or inserting a kind in that enum can change which maps compile.
  static_assert(static_cast<uint32_t>(kElementKind) <= static_cast<uint32_t>(BindingTypeKind::Blob),
                "maps hold scalars, texts, values or blobs");
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry&) { return nullptr; }
  static void ToNative(BindingResult& r, M& out, const BindingProperty& v, std::string_view name,
                       const BindingTypeDescriptor* type, const BindingRegistry& registry) {
    out.clear();
    if (!Conversion::CheckMapSource(r, v, name)) return;
    for (const auto& member : v.Members()) {
      if (!r.IsOk()) return;
      // Keys carry the identity here, not positions, so an Empty member gets no entry: "a" with 1
      // and "b" with Empty give a map that holds just "a".
      if (member.value.IsEmpty()) continue;
      // `operator[]` creates the entry before the conversion runs, so a member that fails leaves
      // its key behind with a default value. Messages use the map's name, not the key.
      NativeTraits<E>::ToNative(r, out[std::string(member.key)], member.value, name, type, registry);
    }
  }
  static void FromNative(BindingResult& r, const M& in, const BindingTypeDescriptor* type,
                         const BindingRegistry& registry) {
    if (!r.IsOk()) return;
    r.Value().MakeStructure();
    for (const auto& [key, item] : in)
      if (!ReadElement(r, r.Value().MemberRef(key), item, type, registry)) return;
  }
};

/// An optional field: an Empty source leaves it absent, an absent field reads as Empty.
template <typename E>
struct NativeTraits<std::optional<E>> {
  // The kind is that of the wrapped type, so std::optional<int32_t> is described as Int32 and its
  // optionality is recorded separately.
  static constexpr BindingTypeKind kKind = NativeTraits<E>::kKind;
  static constexpr BindingTypeKind kElementKind = NativeTraits<E>::kElementKind;
  static constexpr bool kOptional = true;
  static const BindingTypeDescriptor* Descriptor(const BindingRegistry& registry) {
    return NativeTraits<E>::Descriptor(registry);
  }
  static void ToNative(BindingResult& r, std::optional<E>& out, const BindingProperty& v,
                       std::string_view name, const BindingTypeDescriptor* type, const BindingRegistry& registry) {
    if (!r.IsOk()) return;
    // Struct, vector and map conversions skip Empty values before they call a converter, so this
    // reset takes effect when an Empty source is passed directly. Within a struct, a missing
    // member leaves the optional as it was.
    if (v.IsEmpty()) {
      out.reset();
      return;
    }
    // emplace creates the value before the conversion, so after a failure the optional isn't
    // empty: it holds what the inner rule left, such as 0 for an integer.
    NativeTraits<E>::ToNative(r, out.emplace(), v, name, type, registry);
  }
  static void FromNative(BindingResult& r, const std::optional<E>& in, const BindingTypeDescriptor* type,
                         const BindingRegistry& registry) {
    if (!r.IsOk()) return;
    if (!in) {
      r.Value().Clear();
      return;
    }
    NativeTraits<E>::FromNative(r, *in, type, registry);
  }
};

/// The converter made for a field of native type T.
template <typename T>
class NativeFieldConverter final : public BindingFieldConverter {
 public:
  // `field` must point to a constructed T, which the cast can't check. The pairing holds because
  // BindingTypeBuilder::Field makes the converter and the offset from the same member pointer.
  void ToNative(BindingResult& result, void* field, const BindingProperty& source, std::string_view name,
                const BindingTypeDescriptor* type, const BindingRegistry& registry) const override {
    NativeTraits<T>::ToNative(result, *static_cast<T*>(field), source, name, type, registry);
  }
  void FromNative(BindingResult& result, const void* field, const BindingTypeDescriptor* type,
                  const BindingRegistry& registry) const override {
    NativeTraits<T>::FromNative(result, *static_cast<const T*>(field), type, registry);
  }
};

/// Assigns `source` to `out`; `type` is the registered descriptor of a struct or enum
/// (or of a container's element), null otherwise.
template <typename T>
void ToNative(BindingResult& result, T& out, const BindingProperty& source, std::string_view name,
              const BindingTypeDescriptor* type, const BindingRegistry& registry) {
  NativeTraits<T>::ToNative(result, out, source, name, type, registry);
}

template <typename T>
void FromNative(BindingResult& result, const T& in, const BindingTypeDescriptor* type,
                const BindingRegistry& registry) {
  NativeTraits<T>::FromNative(result, in, type, registry);
}

/// The forms most callers want: the descriptor is looked up by the type's identity.
template <typename T>
[[nodiscard]] BindingResult ToNative(const BindingProperty& source, T& out, const BindingRegistry& registry,
                                     std::string_view name = {}) {
  BindingResult result;
  // The lookup may give null for an unregistered type; the struct and enum rules turn that into an
  // error in the returned result.
  ToNative(result, out, source, name, NativeTraits<T>::Descriptor(registry), registry);
  return result;
}

template <typename T>
[[nodiscard]] BindingResult FromNative(const T& in, const BindingRegistry& registry) {
  BindingResult result;
  FromNative(result, in, NativeTraits<T>::Descriptor(registry), registry);
  return result;
}

template <typename S, typename F>
BindingTypeBuilder& BindingTypeBuilder::Field(std::string_view name, F S::*member, std::string_view description,
                                              uint8_t flags) {
  // The member's offset, taken from storage of S that is never constructed or read.
  alignas(S) static unsigned char probe[sizeof(S)];
  const S* record = reinterpret_cast<const S*>(probe);
  // Subtracting the start of the storage from the member's address gives the byte offset: an
  // 8-byte-aligned double after a single int32_t gives 8. AssignStruct and ReadStruct add it to
  // the record's address to find the field again.
  auto offset = static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(&(record->*member)) - probe);
  constexpr bool kOptional = ConversionDetail::IsOptional<F>::value;
  // The descriptor is looked up now, while the field is being added. If a nested struct or enum
  // isn't found at this point, null goes into the identifier, so register nested types before the
  // types that contain them.
  BindingTypeIdentifier type{NativeTraits<F>::kKind, NativeTraits<F>::kElementKind,
                             NativeTraits<F>::Descriptor(*registry_)};
  return AddField(name, description, offset, StaticType::Info<F>(), type,
                  std::make_unique<NativeFieldConverter<F>>(), kOptional, flags);
}

}  // namespace Varn
