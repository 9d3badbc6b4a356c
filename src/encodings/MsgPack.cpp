// MsgPack.cpp - an iterative MessagePack decoder with an explicit stack of open
// containers.
#include "encodings/MsgPack.h"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "diagnostics/Format.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

/// The big-endian number of `sizeof(T)` bytes at `in`.
template <typename T>
T LoadBigEndian(const uint8_t* in) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(in[0]);
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    Bits bits;
    std::memcpy(&bits, in, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
      else if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
      else bits = __builtin_bswap64(bits);
    }
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
  }
}

/// Decodes one value in a single loop: each value is read straight into the slot its
/// container appended for it, and only open containers stand on the stack (with the
/// items they still expect), so that a scalar costs no stack traffic.
class MsgPackDecoder {
 public:
  MsgPackDecoder(const uint8_t* bytes, size_t count, BindingResult& result)
      : in_(bytes), count_(count), result_(result) {
    stack_.reserve(16);
  }

  size_t Decode() {
    // An empty input is an empty value, nothing consumed.
    if (count_ == 0) return 0;
    BindingProperty* target = &result_.Value();
    for (;;) {
      if (!ReadValue(*target)) return position_;
      // The next slot: an element or member of the innermost container that expects
      // more; complete containers close on the way (a map sorts its members and folds
      // repeated keys then).
      for (;;) {
        if (stack_.empty()) return position_;
        Open& top = stack_.back();
        if (top.remaining == 0) {
          if (top.isMap) top.container->FinishMembers();
          stack_.pop_back();
          continue;
        }
        // The input may end only where the root value is complete: a container still
        // waiting for items is a partial value, which fails and is discarded.
        if (position_ == count_) return EndsInContainer();
        --top.remaining;
        if (!top.isMap) {
          // Appended: an existing collection (a repeated key) keeps its elements.
          target = &top.container->Append();
          break;
        }
        std::string_view key;
        if (!ReadKey(key)) return position_;
        if (position_ == count_) return EndsInContainer();
        // Appended as read; the map sorts its members and folds repeated keys when it closes.
        target = &top.container->AppendMember(key);
        break;
      }
    }
  }

 private:
  /// An open array or map: the items it still expects (a map entry is one).
  struct Open {
    BindingProperty* container;
    uint64_t remaining;
    bool isMap;
  };

  size_t EndsInContainer() {
    result_.SetError(Format(MsgPackErrorText(MsgPackError::InputEndsInContainer), position_));
    return position_;
  }

  bool Truncated(size_t size) {
    static constexpr const char* kNames[] = {nullptr, "8-bit integer", "16-bit integer", nullptr, "32-bit integer",
                                             nullptr, nullptr,          nullptr,          "64-bit integer"};
    result_.SetError(Format(MsgPackErrorText(MsgPackError::ValueTruncated), kNames[size], position_));
    return false;
  }

  template <typename T>
  bool ReadNumber(T& out) {
    if (count_ - position_ < sizeof(T)) return Truncated(sizeof(T));
    out = LoadBigEndian<T>(in_ + position_);
    position_ += sizeof(T);
    return true;
  }

  /// A length or count of 1, 2 or 4 bytes.
  bool ReadLength(size_t bytes, uint64_t& out) {
    switch (bytes) {
      case 1: { uint8_t n; if (!ReadNumber(n)) return false; out = n; return true; }
      case 2: { uint16_t n; if (!ReadNumber(n)) return false; out = n; return true; }
      default: { uint32_t n; if (!ReadNumber(n)) return false; out = n; return true; }
    }
  }

  /// The next `length` bytes, in place: a text is copied once, into the tree.
  bool ReadText(uint64_t length, std::string_view& out, bool isBlob) {
    if (count_ - position_ < length) {
      MsgPackError error = isBlob ? MsgPackError::BytesTruncated : MsgPackError::TextTruncated;
      result_.SetError(Format(MsgPackErrorText(error), length, position_));
      return false;
    }
    const uint8_t* text = in_ + position_;
    // Texts leave the plug-in NUL-terminated: one holding a NUL would arrive cut. (The
    // library's scan: a word-at-a-time loop written here cost more at every length.)
    if (!isBlob && length != 0 && std::memchr(text, 0, static_cast<size_t>(length))) {
      result_.SetError(Format(MsgPackErrorText(MsgPackError::TextHoldsNul), position_));
      return false;
    }
    out = std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    position_ += static_cast<size_t>(length);
    return true;
  }

  bool ReadKey(std::string_view& key) {
    uint8_t first = in_[position_++];
    uint64_t length = 0;
    if (first >= 0xa0 && first <= 0xbf) {
      length = first & 0x1f;
    } else if (first >= 0xd9 && first <= 0xdb) {
      if (!ReadLength(size_t{1} << (first - 0xd9), length)) return false;
    } else {
      result_.SetError(Format(MsgPackErrorText(MsgPackError::KeyNotText), position_));
      return false;
    }
    return ReadText(length, key, false);
  }

  bool OpenContainer(BindingProperty& target, bool isMap, uint64_t count) {
    // The containers already open and the one being opened.
    if (!NestingAllowed(stack_.size() + 1)) {
      result_.SetError(Format(MsgPackErrorText(MsgPackError::NestingTooDeep), position_, kNestingTooDeepMessage));
      return false;
    }
    if (isMap) target.MakeStructure();
    else target.MakeCollection();
    // Room for what the count announces, as far as the remaining bytes can hold it (an
    // item takes a byte at least, a map entry two): a false count costs nothing.
    uint64_t room = isMap ? (count_ - position_) / 2 : count_ - position_;
    size_t wanted = target.Size() + static_cast<size_t>(count < room ? count : room);
    if (isMap) target.ReserveMembers(wanted);
    else target.Reserve(wanted);
    // An empty container is complete at once.
    if (count != 0) stack_.push_back({&target, count, isMap});
    return true;
  }

  bool SetText(BindingProperty& target, uint64_t length) {
    std::string_view text;
    if (!ReadText(length, text, false)) return false;
    target.SetString(text);
    return true;
  }

  template <typename T>
  bool SetNumber(BindingProperty& target) {
    T n;
    if (!ReadNumber(n)) return false;
    if constexpr (std::is_floating_point_v<T>) target.SetDouble(n);
    else if constexpr (std::is_signed_v<T>) target.SetInt64(n);
    else target.SetUint64(n);
    return true;
  }

  /// Reads one value into `target`: a scalar whole, a container opened. False on failure.
  bool ReadValue(BindingProperty& target) {
    uint8_t first = in_[position_++];
    if (first <= 0x7f) {
      target.SetInt64(first);
      return true;
    }
    if (first >= 0xe0) {
      target.SetInt64(static_cast<int8_t>(first));
      return true;
    }
    if (first <= 0x8f) return OpenContainer(target, true, first & 0x0f);
    if (first <= 0x9f) return OpenContainer(target, false, first & 0x0f);
    if (first <= 0xbf) return SetText(target, first & 0x1f);
    uint64_t length = 0;
    switch (first) {
      case 0xc0: return true;
      case 0xc2: target.SetBool(false); return true;
      case 0xc3: target.SetBool(true); return true;
      case 0xc4: case 0xc5: case 0xc6: {
        if (!ReadLength(size_t{1} << (first - 0xc4), length)) return false;
        std::string_view bytes;
        if (!ReadText(length, bytes, true)) return false;
        target.SetBlob(bytes.data(), bytes.size());
        return true;
      }
      case 0xca: return SetNumber<float>(target);
      case 0xcb: return SetNumber<double>(target);
      case 0xcc: return SetNumber<uint8_t>(target);
      case 0xcd: return SetNumber<uint16_t>(target);
      case 0xce: return SetNumber<uint32_t>(target);
      case 0xcf: return SetNumber<uint64_t>(target);
      case 0xd0: return SetNumber<int8_t>(target);
      case 0xd1: return SetNumber<int16_t>(target);
      case 0xd2: return SetNumber<int32_t>(target);
      case 0xd3: return SetNumber<int64_t>(target);
      case 0xd9: case 0xda: case 0xdb:
        if (!ReadLength(size_t{1} << (first - 0xd9), length)) return false;
        return SetText(target, length);
      case 0xdc: case 0xdd:
        if (!ReadLength(first == 0xdc ? 2 : 4, length)) return false;
        return OpenContainer(target, false, length);
      case 0xde: case 0xdf:
        if (!ReadLength(first == 0xde ? 2 : 4, length)) return false;
        return OpenContainer(target, true, length);
      default:
        // 0xc1, ext 8/16/32 and fixext 1-16 are refused.
        result_.SetError(Format(MsgPackErrorText(MsgPackError::Unsupported), position_));
        return false;
    }
  }

  const uint8_t* in_;
  size_t count_;
  size_t position_ = 0;
  BindingResult& result_;
  std::vector<Open> stack_;
};

}  // namespace

const char* MsgPackErrorText(MsgPackError error) {
  switch (error) {
    case MsgPackError::ValueTruncated: return "Invalid MessagePack data. %1 value at position %2 is truncated.";
    case MsgPackError::TextTruncated: return "Invalid MessagePack data. String of size %1 at position %2 is truncated.";
    case MsgPackError::BytesTruncated:
      return "Invalid MessagePack data. Raw bytes of size %1 at position %2 are truncated.";
    case MsgPackError::TextHoldsNul: return "Invalid MessagePack data. String at position %1 holds a NUL character.";
    case MsgPackError::KeyNotText: return "Invalid MessagePack data at position %1. Map keys must be strings.";
    case MsgPackError::NestingTooDeep: return "Invalid MessagePack data at position %1. %2";
    case MsgPackError::Unsupported: return "Invalid MessagePack data at position %1.";
    case MsgPackError::InputEndsInContainer:
      return "Invalid MessagePack data. The input ends inside an array or map at position %1.";
  }
  return "Invalid MessagePack data.";
}

BindingResult FromMsgPack(const void* bytes, size_t count, size_t* consumed) {
  BindingResult result;
  MsgPackDecoder decoder(static_cast<const uint8_t*>(bytes), bytes ? count : 0, result);
  size_t position = decoder.Decode();
  if (consumed) *consumed = position;
  return result;
}

}  // namespace Varn
