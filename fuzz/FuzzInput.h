// FuzzInput.h - helpers shared by the fuzz targets: a reader of lines and bytes, and
// host values built from bytes as a core might hand them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "abi/HostRecords.h"

namespace Varn::Fuzz {

/// Reads an input front to back: lines, single bytes, little-endian words and the rest.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  size_t Left() const { return size_ - at_; }
  /// The text up to the next line feed (dropped), or to the end.
  std::string_view Line() {
    std::string_view rest(reinterpret_cast<const char*>(data_ + at_), Left());
    size_t end = rest.find('\n');
    at_ += end == std::string_view::npos ? rest.size() : end + 1;
    return rest.substr(0, end);
  }
  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{Byte()} << (8 * i);
    return value;
  }
  uint64_t Quad() { return Word() | uint64_t{Word()} << 32; }
  std::string_view Bytes(size_t count) {
    count = count < Left() ? count : Left();
    std::string_view bytes(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return bytes;
  }
  std::string_view Rest() { return Bytes(Left()); }
  /// Takes everything left without reading it.
  void Skip() { at_ = size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

/// Host values decoded from bytes, owning every buffer they point into. Each buffer has
/// exactly its size, so that a read past it is reported by the address sanitizer.
///
/// One byte per value: the low four bits are the kind (11 to 15 stay invalid kinds),
/// the high four are flags. Scalars take the next one or eight bytes. Texts and blobs:
/// a length byte and that many bytes (texts are NUL-terminated, as the core sends them);
/// flag 1 gives a null pointer, flag 2 a length word that need not match. Collections
/// and structures: a count byte and that many values (members: a name length byte, 0xFF
/// for a null name, then the name); flag 1 gives a null array with a count word.
/// Kind 15 with flag 15 is the kind word 0xFFFFFFFF.
class HostValueBuilder {
 public:
  static constexpr size_t kMaxValues = 20000;
  static constexpr size_t kMaxDepth = 700;  // beyond the decoders' nesting limit

  explicit HostValueBuilder(Cursor& cursor) : cursor_(cursor) {}

  HostValue Build() {
    HostValue value{};
    Fill(value, 0);
    return value;
  }

 private:
  template <typename T>
  T* Array(size_t count) {
    auto& block = blocks_.emplace_back(new unsigned char[count * sizeof(T)]);
    std::memset(block.get(), 0, count * sizeof(T));
    return reinterpret_cast<T*>(block.get());
  }
  const char* Text(std::string_view bytes) {
    char* text = Array<char>(bytes.size() + 1);
    std::memcpy(text, bytes.data(), bytes.size());
    return text;
  }

  void Fill(HostValue& out, size_t depth) {
    std::memset(&out, 0, sizeof(out));
    if (cursor_.Empty() || ++values_ > kMaxValues) return;
    uint8_t code = cursor_.Byte();
    uint32_t kind = code & 15;
    uint8_t flags = code >> 4;
    out.kind = kind == 15 && flags == 15 ? 0xFFFFFFFFu : kind;
    switch (kind) {
      case kHostEmpty: return;
      case kHostBool: out.boolean = cursor_.Byte(); return;
      case kHostSigned:
      case kHostUnsigned:
      case kHostFloat: out.unsignedValue = cursor_.Quad(); return;
      case kHostBorrowedString:
      case kHostString:
      case kHostBorrowedBlob:
      case kHostBlob: {
        size_t length = cursor_.Byte();
        std::string_view bytes = cursor_.Bytes(length);
        bool text = kind == kHostBorrowedString || kind == kHostString;
        const void* data = (flags & 1) ? nullptr
                           : text      ? static_cast<const void*>(Text(bytes))
                                       : static_cast<const void*>(Blob(bytes));
        uint32_t stated = (flags & 2) ? cursor_.Word() : static_cast<uint32_t>(bytes.size());
        // A blob's stated length is believed whenever it has bytes: only a null blob may lie.
        if (!text && data) stated = static_cast<uint32_t>(bytes.size());
        out.text.data = static_cast<const char*>(data);
        out.text.length = stated;
        return;
      }
      case kHostCollection:
      case kHostStructure: {
        if (flags & 1) {
          out.collection.items = nullptr;
          out.collection.count = cursor_.Word();
          return;
        }
        size_t count = cursor_.Byte();
        if (depth >= kMaxDepth) count = 0;
        if (kind == kHostCollection) {
          std::vector<HostValue> items(count);
          size_t made = 0;
          for (; made < count && !cursor_.Empty(); ++made) Fill(items[made], depth + 1);
          HostValue* array = made ? Array<HostValue>(made) : nullptr;
          if (made) std::memcpy(array, items.data(), made * sizeof(HostValue));
          out.collection.items = array;
          out.collection.count = static_cast<uint32_t>(made);
          return;
        }
        std::vector<HostMember> members(count);
        size_t made = 0;
        for (; made < count && !cursor_.Empty(); ++made) {
          uint8_t length = cursor_.Byte();
          members[made].name = length == 0xFF ? nullptr : Text(cursor_.Bytes(length));
          members[made].ownsName = 0;
          Fill(members[made].value, depth + 1);
        }
        HostMember* array = made ? Array<HostMember>(made) : nullptr;
        if (made) std::memcpy(array, members.data(), made * sizeof(HostMember));
        out.structure.items = array;
        out.structure.count = static_cast<uint32_t>(made);
        return;
      }
      default: return;  // an invalid kind with a zero payload
    }
  }
  const uint8_t* Blob(std::string_view bytes) {
    if (bytes.empty()) return Array<uint8_t>(1);  // a non-null pointer to nothing
    uint8_t* blob = Array<uint8_t>(bytes.size());
    std::memcpy(blob, bytes.data(), bytes.size());
    return blob;
  }

  Cursor& cursor_;
  size_t values_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

}  // namespace Varn::Fuzz
