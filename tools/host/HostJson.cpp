// HostJson.cpp - host values as JSON for the core side, on RapidJSON.
#include "HostJson.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <cstring>

#include "TextCodecs.h"

namespace Varn::Host {
namespace {

// Converts HostValue trees to JSON text and back, and manages the malloc blocks behind the trees
// it makes. Text is parsed into a RapidJSON document that Build turns into owned kinds, while Copy
// makes the same owned kinds from an existing value. Both may stop halfway, and their public
// wrappers then pass the partial tree to FreeHostValue. That works because a node gets its kind
// after its own allocation succeeded, and because child arrays start zeroed, so entries not yet
// reached read as Empty.
template <typename T>
T* AllocateZeroed(size_t count) {
  // calloc may answer a zero count with null or with a block. Null is fixed here, so callers must
  // check the count to tell an empty array from a refused one.
  if (count == 0) return nullptr;
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

void Write(rapidjson::Writer<rapidjson::StringBuffer>& writer, const HostValue& value) {
  switch (value.kind) {
    case kHostBool: writer.Bool(value.boolean != 0); break;
    case kHostSigned: writer.Int64(value.signedValue); break;
    case kHostUnsigned: writer.Uint64(value.unsignedValue); break;
    case kHostFloat: writer.Double(value.real); break;
    case kHostBorrowedString:
    case kHostString:
      writer.String(value.text.data ? value.text.data : "", value.text.data ? value.text.length : 0);
      break;
    case kHostBorrowedBlob:
    case kHostBlob: {
      std::string_view bytes(reinterpret_cast<const char*>(value.blob.data), value.blob.data ? value.blob.length : 0);
      std::string text = Tools::Base64Encode(bytes);
      writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
      break;
    }
    case kHostCollection:
      writer.StartArray();
      for (uint32_t i = 0; value.collection.items && i < value.collection.count; ++i)
        Write(writer, value.collection.items[i]);
      writer.EndArray();
      break;
    case kHostStructure:
      writer.StartObject();
      for (uint32_t i = 0; value.structure.items && i < value.structure.count; ++i) {
        const HostMember& member = value.structure.items[i];
        writer.Key(member.name ? member.name : "");
        Write(writer, member.value);
      }
      writer.EndObject();
      break;
    default: writer.Null(); break;
  }
}

/// False when the heap refused a block; what was built stays in `out` for FreeHostValue.
bool Build(const rapidjson::Value& json, HostValue& out) {
  // Zeroed before anything can fail, so an early return leaves a value that FreeHostValue can
  // walk. A JSON null matches no branch below and stays Empty.
  std::memset(&out, 0, sizeof(out));
  if (json.IsBool()) {
    out.kind = kHostBool;
    out.boolean = json.GetBool() ? 1 : 0;
  } else if (json.IsInt64()) {
    // The signed test comes first, so 5 becomes signed and unsigned is left for
    // 9223372036854775808 and above. Integers too large for 64 bits, and numbers written with a
    // fraction such as 1.0, become floats.
    out.kind = kHostSigned;
    out.signedValue = json.GetInt64();
  } else if (json.IsUint64()) {
    out.kind = kHostUnsigned;
    out.unsignedValue = json.GetUint64();
  } else if (json.IsNumber()) {
    out.kind = kHostFloat;
    out.real = json.GetDouble();
  } else if (json.IsString()) {
    char* text = CopyText(std::string_view(json.GetString(), json.GetStringLength()));
    if (!text) return false;
    out.kind = kHostString;
    out.text.data = text;
    out.text.length = json.GetStringLength();
  } else if (json.IsArray()) {
    auto* items = AllocateZeroed<HostValue>(json.Size());
    if (!items && json.Size() != 0) return false;
    out.kind = kHostCollection;
    out.collection.count = json.Size();
    // Count and items are stored before the children are built, so a failure in a later child
    // still lets the cleanup reach the earlier ones.
    out.collection.items = items;
    for (rapidjson::SizeType i = 0; i < json.Size(); ++i)
      if (!Build(json[i], items[i])) return false;
  } else if (json.IsObject()) {
    auto* items = AllocateZeroed<HostMember>(json.MemberCount());
    if (!items && json.MemberCount() != 0) return false;
    out.kind = kHostStructure;
    out.structure.count = json.MemberCount();
    out.structure.items = items;
    uint32_t i = 0;
    for (const auto& member : json.GetObject()) {
      // Members are stored in document order, and repeated names each keep their own entry.
      HostMember& item = items[i++];
      item.name = CopyText(std::string_view(member.name.GetString(), member.name.GetStringLength()));
      if (!item.name) return false;
      // Set after the copy succeeded; FreeHostValue frees a name on the strength of this flag.
      item.ownsName = 1;
      if (!Build(member.value, item.value)) return false;
    }
  }
  return true;
}

}  // namespace

char* CopyText(std::string_view text) {
  // One byte more than the text for the terminator, so an empty text still gets a real block and
  // null means failure.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void FreeHeaders(const HostHeader* headers, uint32_t count) {
  for (uint32_t i = 0; headers && i < count; ++i) {
    std::free(const_cast<char*>(headers[i].name));
    std::free(const_cast<char*>(headers[i].value));
  }
  std::free(const_cast<HostHeader*>(headers));
}

std::string HostValueToJson(const HostValue& value) {
  if (value.kind == kHostEmpty) return "null";
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  Write(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool JsonToHostValue(std::string_view json, HostValue& out) {
  std::memset(&out, 0, sizeof(out));
  // RapidJSON reports blank input as a parse error, so it is accepted here first, with `out`
  // already Empty.
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  if (document.HasParseError()) return false;
  if (Build(document, out)) return true;
  // Releases the partial tree and zeroes `out`, so the caller has nothing to free after a false
  // result.
  FreeHostValue(out);
  return false;
}

// Walks the tree depth first, freeing children before the array that holds them. Borrowed strings
// and blobs fall to the default case: their memory belongs to someone else and the value is merely
// zeroed.
void FreeHostValue(HostValue& value) {
  switch (value.kind) {
    case kHostString: std::free(const_cast<char*>(value.text.data)); break;
    case kHostBlob: std::free(const_cast<uint8_t*>(value.blob.data)); break;
    case kHostCollection:
      for (uint32_t i = 0; value.collection.items && i < value.collection.count; ++i)
        FreeHostValue(value.collection.items[i]);
      std::free(value.collection.items);
      break;
    case kHostStructure:
      for (uint32_t i = 0; value.structure.items && i < value.structure.count; ++i) {
        HostMember& member = value.structure.items[i];
        if (member.ownsName) std::free(const_cast<char*>(member.name));
        FreeHostValue(member.value);
      }
      std::free(value.structure.items);
      break;
    default: break;
  }
  // Leaves the value Empty, so freeing it a second time does nothing.
  std::memset(&value, 0, sizeof(value));
}

namespace {

/// False when the heap refused a block; what was copied stays in `out` for FreeHostValue.
bool Copy(const HostValue& in, HostValue& out) {
  // This runs before `in` is read, so `in` and `out` must be different objects.
  std::memset(&out, 0, sizeof(out));
  switch (in.kind) {
    case kHostBorrowedString:
    case kHostString: {
      // Borrowed text becomes an owned copy, and null data becomes an owned empty string.
      char* text = CopyText(std::string_view(in.text.data ? in.text.data : "", in.text.data ? in.text.length : 0));
      if (!text) return false;
      out.kind = kHostString;
      out.text.data = text;
      out.text.length = in.text.data ? in.text.length : 0;
      return true;
    }
    case kHostBorrowedBlob:
    case kHostBlob: {
      uint32_t length = in.blob.data ? in.blob.length : 0;
      // malloc(0) may return null, which would look like a refused block, so an empty blob still
      // takes one byte.
      auto* bytes = static_cast<uint8_t*>(std::malloc(length ? length : 1));
      if (!bytes) return false;
      if (length) std::memcpy(bytes, in.blob.data, length);
      out.kind = kHostBlob;
      out.blob.data = bytes;
      out.blob.length = length;
      return true;
    }
    case kHostCollection: {
      // Null items count as none, so the copy's count agrees with its array even where the
      // source's did not.
      uint32_t count = in.collection.items ? in.collection.count : 0;
      auto* items = AllocateZeroed<HostValue>(count);
      if (!items && count != 0) return false;
      out.kind = kHostCollection;
      out.collection.count = count;
      out.collection.items = items;
      for (uint32_t i = 0; i < count; ++i)
        if (!Copy(in.collection.items[i], items[i])) return false;
      return true;
    }
    case kHostStructure: {
      uint32_t count = in.structure.items ? in.structure.count : 0;
      auto* items = AllocateZeroed<HostMember>(count);
      if (!items && count != 0) return false;
      out.kind = kHostStructure;
      out.structure.count = count;
      out.structure.items = items;
      for (uint32_t i = 0; i < count; ++i) {
        const HostMember& member = in.structure.items[i];
        items[i].name = CopyText(member.name ? member.name : "");
        if (!items[i].name) return false;
        // The copy owns its names even where the source merely borrowed them.
        items[i].ownsName = 1;
        if (!Copy(member.value, items[i].value)) return false;
      }
      return true;
    }
    // Scalars and Empty own no memory, so copying the bytes is a full copy.
    default: std::memcpy(&out, &in, sizeof(out)); return true;
  }
}

}  // namespace

bool CopyHostValue(const HostValue& in, HostValue& out) {
  if (Copy(in, out)) return true;
  FreeHostValue(out);
  return false;
}

}  // namespace Varn::Host
