// MsgPack.cpp - an iterative MessagePack decoder with an explicit stack of open
// containers.
#include "encodings/MsgPack.h"

#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/Format.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

using Type = BindingProperty::Type;

/// One open slot or container: what it fills, how many items it expects (elements, or
/// keys and values of a map) and has read, and the map key read last.
struct Frame {
  BindingProperty* target;
  uint64_t expected = 0;
  uint64_t read = 0;
  std::string_view key;  // in the input, which outlives the decoding
};

class MsgPackDecoder {
 public:
  MsgPackDecoder(const uint8_t* bytes, size_t count, BindingResult& result)
      : in_(bytes), count_(count), result_(result) {
    stack_.reserve(16);
  }

  size_t Decode() {
    stack_.push_back({&result_.Value()});
    while (position_ < count_ && result_.IsOk()) {
      Frame* slot = NextSlot();
      if (!slot) break;
      uint8_t first = in_[position_++];
      if (keyDue_) {
        ReadKey(*slot, first);
      } else {
        ReadItem(*slot, first);
      }
    }
    // The input may end only where the root value is complete: a container still
    // waiting for items is a partial value, which fails and is discarded. (A failure has
    // cleared the tree, and the frames with it.)
    for (const Frame& frame : stack_) {
      if (!result_.IsOk()) break;
      if (frame.read < frame.expected)
        result_.SetError(Format(MsgPackErrorText(MsgPackError::InputEndsInContainer), position_));
    }
    while (result_.IsOk() && !stack_.empty()) {
      stack_.back().target->FinishMembers();
      stack_.pop_back();
    }
    return position_;
  }

 private:
  /// The frame the next item fills; a key is due when the top map wants one.
  Frame* NextSlot() {
    keyDue_ = false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      Type type = top.target->GetType();
      if (type == Type::Collection && top.expected != 0) {
        if (top.read == top.expected) {
          stack_.pop_back();
          continue;
        }
        // Appended: an existing collection (a repeated key) keeps its elements.
        ++top.read;
        BindingProperty& element = top.target->Append();
        stack_.push_back({&element});
        return &stack_.back();
      }
      if (type == Type::Structure && top.expected != 0) {
        if (top.read == top.expected) {
          top.target->FinishMembers();
          stack_.pop_back();
          continue;
        }
        if (top.read++ % 2 == 0) {
          keyDue_ = true;
          return &top;
        }
        // Appended as read; the map sorts its members and folds repeated keys when it closes.
        BindingProperty& member = top.target->AppendMember(top.key);
        stack_.push_back({&member});
        return &stack_.back();
      }
      return &top;
    }
    return nullptr;
  }

  bool Need(size_t bytes, const char* what) {
    if (count_ - position_ >= bytes) return true;
    result_.SetError(Format(MsgPackErrorText(MsgPackError::ValueTruncated), what, position_));
    return false;
  }

  template <typename T>
  bool ReadNumber(T& out) {
    static constexpr const char* kNames[] = {nullptr, "8-bit integer", "16-bit integer", nullptr, "32-bit integer",
                                             nullptr, nullptr,          nullptr,          "64-bit integer"};
    if (!Need(sizeof(T), kNames[sizeof(T)])) return false;
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits = (bits << 8) | in_[position_ + i];
    position_ += sizeof(T);
    if constexpr (std::is_floating_point_v<T>) {
      using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      auto narrow = static_cast<Bits>(bits);
      std::memcpy(&out, &narrow, sizeof(T));
    } else {
      out = static_cast<T>(bits);
    }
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
    out = std::string_view(reinterpret_cast<const char*>(in_ + position_), static_cast<size_t>(length));
    // Texts leave the plug-in NUL-terminated: one holding a NUL would arrive cut.
    if (!isBlob && out.find('\0') != std::string_view::npos) {
      result_.SetError(Format(MsgPackErrorText(MsgPackError::TextHoldsNul), position_));
      return false;
    }
    position_ += static_cast<size_t>(length);
    return true;
  }

  void ReadKey(Frame& map, uint8_t first) {
    uint64_t length = 0;
    if (first >= 0xa0 && first <= 0xbf) {
      length = first & 0x1f;
    } else if (first >= 0xd9 && first <= 0xdb) {
      if (!ReadLength(size_t{1} << (first - 0xd9), length)) return;
    } else {
      result_.SetError(Format(MsgPackErrorText(MsgPackError::KeyNotText), position_));
      return;
    }
    std::string_view key;
    if (ReadText(length, key, false)) map.key = key;
  }

  void Open(Frame& slot, bool isMap, uint64_t count) {
    // The stack holds the open containers and, on top, the slot that opens one more.
    if (!NestingAllowed(stack_.size())) {
      result_.SetError(Format(MsgPackErrorText(MsgPackError::NestingTooDeep), position_, kNestingTooDeepMessage));
      return;
    }
    if (isMap) slot.target->MakeStructure();
    else slot.target->MakeCollection();
    // Room for what the count announces, as far as the remaining bytes can hold it (an
    // item takes a byte at least, a map entry two): a false count costs nothing.
    uint64_t room = isMap ? (count_ - position_) / 2 : count_ - position_;
    size_t wanted = slot.target->Size() + static_cast<size_t>(count < room ? count : room);
    if (isMap) slot.target->ReserveMembers(wanted);
    else slot.target->Reserve(wanted);
    slot.expected = isMap ? count * 2 : count;
    slot.read = 0;
    // An empty container is complete at once.
    if (count == 0) stack_.pop_back();
  }

  void Done() { stack_.pop_back(); }

  void ReadItem(Frame& slot, uint8_t first) {
    BindingProperty& target = *slot.target;
    if (first <= 0x7f) {
      target.SetInt64(first);
      return Done();
    }
    if (first >= 0xe0) {
      target.SetInt64(static_cast<int8_t>(first));
      return Done();
    }
    if (first <= 0x8f) return Open(slot, true, first & 0x0f);
    if (first <= 0x9f) return Open(slot, false, first & 0x0f);
    if (first <= 0xbf) return SetText(target, first & 0x1f);
    uint64_t length = 0;
    switch (first) {
      case 0xc0: return Done();
      case 0xc2: target.SetBool(false); return Done();
      case 0xc3: target.SetBool(true); return Done();
      case 0xc4: case 0xc5: case 0xc6: {
        if (!ReadLength(size_t{1} << (first - 0xc4), length)) return;
        std::string_view bytes;
        if (!ReadText(length, bytes, true)) return;
        target.SetBlob(bytes.data(), bytes.size());
        return Done();
      }
      case 0xca: { float f; if (!ReadNumber(f)) return; target.SetDouble(f); return Done(); }
      case 0xcb: { double d; if (!ReadNumber(d)) return; target.SetDouble(d); return Done(); }
      case 0xcc: { uint8_t n; if (!ReadNumber(n)) return; target.SetUint64(n); return Done(); }
      case 0xcd: { uint16_t n; if (!ReadNumber(n)) return; target.SetUint64(n); return Done(); }
      case 0xce: { uint32_t n; if (!ReadNumber(n)) return; target.SetUint64(n); return Done(); }
      case 0xcf: { uint64_t n; if (!ReadNumber(n)) return; target.SetUint64(n); return Done(); }
      case 0xd0: { int8_t n; if (!ReadNumber(n)) return; target.SetInt64(n); return Done(); }
      case 0xd1: { int16_t n; if (!ReadNumber(n)) return; target.SetInt64(n); return Done(); }
      case 0xd2: { int32_t n; if (!ReadNumber(n)) return; target.SetInt64(n); return Done(); }
      case 0xd3: { int64_t n; if (!ReadNumber(n)) return; target.SetInt64(n); return Done(); }
      case 0xd9: case 0xda: case 0xdb:
        if (!ReadLength(size_t{1} << (first - 0xd9), length)) return;
        return SetText(target, length);
      case 0xdc: case 0xdd:
        if (!ReadLength(first == 0xdc ? 2 : 4, length)) return;
        return Open(slot, false, length);
      case 0xde: case 0xdf:
        if (!ReadLength(first == 0xde ? 2 : 4, length)) return;
        return Open(slot, true, length);
      default:
        // 0xc1, ext 8/16/32 and fixext 1-16 are refused.
        result_.SetError(Format(MsgPackErrorText(MsgPackError::Unsupported), position_));
    }
  }

  void SetText(BindingProperty& target, uint64_t length) {
    std::string_view text;
    if (!ReadText(length, text, false)) return;
    target.SetString(text);
    Done();
  }

  const uint8_t* in_;
  size_t count_;
  size_t position_ = 0;
  BindingResult& result_;
  std::vector<Frame> stack_;
  bool keyDue_ = false;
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
