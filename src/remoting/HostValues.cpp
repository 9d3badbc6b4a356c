// HostValues.cpp - conversion between values and host values, and their release.
#include "remoting/HostValues.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

#include "diagnostics/Format.h"
#include "diagnostics/MemoryCounters.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

using Type = BindingProperty::Type;

const char* HostKindName(uint32_t kind) {
  switch (kind) {
    case kHostBool: return "bool";
    case kHostSigned: return "signed";
    case kHostUnsigned: return "unsigned";
    case kHostFloat: return "float";
    case kHostBorrowedString:
    case kHostString: return "string";
    case kHostBorrowedBlob:
    case kHostBlob: return "blob";
    case kHostCollection: return "collection";
    case kHostStructure: return "structure";
    default: return "";
  }
}

// A failing allocator that tests put in place; null: the counting heap. A host value
// takes a block per text, name and array, so its blocks are counted in one burst.
HostAllocateFunction hostAllocate = nullptr;

void* Allocate(CountedBurst& burst, size_t size) { return hostAllocate ? hostAllocate(size) : burst.Allocate(size); }

/// What answers keep until the core releases them, by record: a few at a time, in a
/// tree that holds no memory once they are released. The count lets every release of
/// an answer that keeps nothing (nearly all) skip the lock.
struct ResponseHolds {
  std::mutex mutex;
  std::map<const CoreResponse*, std::shared_ptr<const void>> byResponse;
};
ResponseHolds& Holds() {
  static ResponseHolds holds;
  return holds;
}
std::atomic<size_t> holdCount{0};

void DropHold(const CoreResponse* response) {
  if (holdCount.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<const void> dropped;  // released after the lock
  ResponseHolds& holds = Holds();
  std::lock_guard lock(holds.mutex);
  auto found = holds.byResponse.find(response);
  if (found == holds.byResponse.end()) return;
  dropped = std::move(found->second);
  holds.byResponse.erase(found);
  holdCount.fetch_sub(1, std::memory_order_release);
}

/// A zeroed array of `count` items, or null when `count` is 0 or the heap refuses it.
template <typename T>
T* AllocateArray(CountedBurst& burst, size_t count) {
  if (count == 0 || count > SIZE_MAX / sizeof(T)) return nullptr;
  auto* items = static_cast<T*>(Allocate(burst, count * sizeof(T)));
  if (items) std::memset(items, 0, count * sizeof(T));
  return items;
}

char* CopyText(CountedBurst& burst, std::string_view text) {
  if (text.size() == SIZE_MAX) return nullptr;
  auto* copy = static_cast<char*>(Allocate(burst, text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

bool SetText(CountedBurst& burst, HostValue& out, std::string_view text) {
  char* copy = CopyText(burst, text);
  if (!copy) return false;
  out.kind = kHostString;
  out.text.data = copy;
  out.text.length = static_cast<uint32_t>(text.size());
  return true;
}

/// Fills `out`, which is empty; false when the heap refused a block, leaving in `out`
/// only what ReleaseHostValue frees.
bool Fill(CountedBurst& burst, HostValue& out, const BindingProperty& value, const BindingRegistry* registry) {
  switch (value.GetType()) {
    case Type::Empty: out.kind = kHostEmpty; return true;
    case Type::Bool: out.kind = kHostBool; out.boolean = value.GetBool() ? 1 : 0; return true;
    case Type::Signed: out.kind = kHostSigned; out.signedValue = value.GetInt64(); return true;
    case Type::Unsigned: out.kind = kHostUnsigned; out.unsignedValue = value.GetUint64(); return true;
    case Type::Float: out.kind = kHostFloat; out.real = value.GetDouble(); return true;
    case Type::String: return SetText(burst, out, std::string_view(value.GetString().data()));  // up to the first NUL
    case Type::Blob: {
      const std::vector<uint8_t>& bytes = value.GetBlob();
      auto* copy = AllocateArray<uint8_t>(burst, bytes.size());
      if (!copy && !bytes.empty()) return false;
      if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
      out.kind = kHostBlob;
      out.blob.data = copy;
      out.blob.length = static_cast<uint32_t>(bytes.size());
      return true;
    }
    case Type::Enum: {
      const BindingEnumValue& e = value.GetEnum();
      const char* name = registry && e.type ? registry->EnumeratorName(*e.type, e.value) : nullptr;
      if (name) return SetText(burst, out, name);
      out.kind = kHostSigned;
      out.signedValue = e.value;
      return true;
    }
    case Type::Collection: {
      size_t count = value.Size();
      HostValue* items = AllocateArray<HostValue>(burst, count);
      if (!items && count != 0) return false;
      // The array is in place before its items are filled: a failure part-way releases
      // the items filled so far (the rest are zero, that is Empty).
      out.kind = kHostCollection;
      out.collection.items = items;
      out.collection.count = static_cast<uint32_t>(count);
      for (size_t i = 0; i < count; ++i)
        if (!Fill(burst, items[i], value.Element(i), registry)) return false;
      return true;
    }
    case Type::Structure: {
      size_t count = value.Size();
      HostMember* items = AllocateArray<HostMember>(burst, count);
      if (!items && count != 0) return false;
      out.kind = kHostStructure;
      out.structure.items = items;
      out.structure.count = static_cast<uint32_t>(count);
      size_t i = 0;
      for (const auto& member : value.Members()) {
        items[i].name = CopyText(burst, member.key);
        if (!items[i].name) return false;
        items[i].ownsName = 1;
        if (!Fill(burst, items[i].value, member.value, registry)) return false;
        ++i;
      }
      return true;
    }
  }
  return true;
}

void Release(CountedBurst& burst, HostValue& value) {
  switch (value.kind) {
    case kHostString: burst.Free(const_cast<char*>(value.text.data)); break;
    case kHostBlob: burst.Free(const_cast<uint8_t*>(value.blob.data)); break;
    case kHostCollection:
      for (uint32_t i = 0; i < value.collection.count; ++i) Release(burst, value.collection.items[i]);
      burst.Free(value.collection.items);
      break;
    case kHostStructure:
      for (uint32_t i = 0; i < value.structure.count; ++i) {
        HostMember& member = value.structure.items[i];
        if (member.ownsName) burst.Free(const_cast<char*>(member.name));
        Release(burst, member.value);
      }
      burst.Free(value.structure.items);
      break;
    default: break;  // scalars and borrowed kinds own nothing
  }
  std::memset(&value, 0, sizeof(value));
}

}  // namespace

HostAllocateFunction SetHostAllocator(HostAllocateFunction allocate) {
  HostAllocateFunction previous = hostAllocate;
  hostAllocate = allocate;
  return previous;
}

const char* SharedEmptyText() { return ""; }

char* CopyHostText(std::string_view text) {
  CountedBurst burst;
  return CopyText(burst, text);
}

bool ToHostValue(HostValue& out, const BindingProperty& value, const BindingRegistry* registry) {
  ReleaseHostValue(out);
  CountedBurst burst;
  bool filled = Fill(burst, out, value, registry);
  // Counted before a failure frees any of them.
  burst.Count();
  if (filled) return true;
  ReleaseHostValue(out);
  return false;
}

namespace {

bool RefuseHostValue(HostErrorHolder holder, std::string_view name, uint32_t kind) {
  std::string message = Format(
      "Couldn't assign value to '%1' of type object because the input is of an incompatible type '%2'.", name,
      HostKindName(kind));
  ReleaseHostValue(*holder.body);
  if (*holder.failed && *holder.error) CountingFree(const_cast<char*>(*holder.error));
  *holder.error = CopyHostText(message);
  *holder.failed = 1;
  return false;
}

/// An array the core hands over is refused before anything is read when it is missing
/// with a non-zero count, longer than a collection may grow, or nested deeper than
/// any decoded document may be (conversion, copies and destruction recurse per level).
bool AcceptsArray(const void* items, uint32_t count, size_t depth) {
  return (items || count == 0) && count < BindingProperty::kMaxElements && depth < kMaxNestingDepth;
}

/// `depth` counts the collections and structures around `in`.
bool Convert(HostErrorHolder holder, BindingProperty& out, const HostValue& in, std::string_view name,
             size_t depth) {
  switch (in.kind) {
    case kHostEmpty: out.Clear(); return true;
    case kHostBool: out.SetBool(in.boolean != 0); return true;
    case kHostSigned: out.SetInt64(in.signedValue); return true;
    case kHostUnsigned: out.SetUint64(in.unsignedValue); return true;
    case kHostFloat: out.SetDouble(in.real); return true;
    case kHostBorrowedString:
    case kHostString: out.SetString(in.text.data ? in.text.data : ""); return true;
    case kHostBorrowedBlob:
    case kHostBlob: out.SetBlob(in.blob.data, in.blob.data ? in.blob.length : 0); return true;
    case kHostCollection:
      if (!AcceptsArray(in.collection.items, in.collection.count, depth)) return RefuseHostValue(holder, name, in.kind);
      out.MakeCollection();
      out.Reserve(in.collection.count);
      for (uint32_t i = 0; i < in.collection.count; ++i) {
        // A collection filled from nothing takes its elements in turn (the room is there).
        BindingProperty& element = i < out.Size() ? out.ElementRef(i) : out.Append();
        if (!Convert(holder, element, in.collection.items[i], name, depth + 1)) return false;
      }
      return true;
    case kHostStructure:
      if (!AcceptsArray(in.structure.items, in.structure.count, depth)) return RefuseHostValue(holder, name, in.kind);
    {
      out.MakeStructure();
      out.ReserveMembers(out.Size() + in.structure.count);
      const HostMember* items = in.structure.items;
      uint32_t count = in.structure.count;
      auto nameOf = [items](uint32_t i) { return items[i].name ? items[i].name : ""; };
      // Members go in by name (stable, so a repeated name still ends with its last value):
      // names out of order would move the members after each one inserted, quadratic in
      // their count. Ours come in order and need no sorting.
      bool ordered = true;
      for (uint32_t i = 1; i < count && ordered; ++i) ordered = std::strcmp(nameOf(i - 1), nameOf(i)) < 0;
      std::vector<uint32_t> order;
      if (!ordered) {
        order.resize(count);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return std::strcmp(nameOf(a), nameOf(b)) < 0; });
      }
      if (ordered && out.Size() == 0) {
        // Names in order into a structure of nothing yet: every member is new, in its place.
        for (uint32_t i = 0; i < count; ++i) {
          bool converted = Convert(holder, out.AppendMember(nameOf(i)), items[i].value, name, depth + 1);
          if (!converted) {
            out.FinishMembers();
            return false;
          }
        }
        out.FinishMembers();
        return true;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = ordered ? i : order[i];
        if (!Convert(holder, out.MemberRef(nameOf(index)), items[index].value, name, depth + 1)) return false;
      }
      return true;
    }
    default: return RefuseHostValue(holder, name, in.kind);
  }
}

}  // namespace

bool FromHostValue(HostErrorHolder holder, BindingProperty& out, const HostValue& in, std::string_view name) {
  return Convert(holder, out, in, name, 0);
}

void ReleaseHostValue(HostValue& value) {
  switch (value.kind) {
    case kHostString:
    case kHostBlob:
    case kHostCollection:
    case kHostStructure: {
      CountedBurst burst;
      return Release(burst, value);
    }
    default: std::memset(&value, 0, sizeof(value));  // owns nothing
  }
}

void HoldUntilReleased(const CoreResponse& response, std::shared_ptr<const void> hold) {
  if (!hold) return;
  std::shared_ptr<const void> replaced;  // one a reused record still kept, released after the lock
  ResponseHolds& holds = Holds();
  std::lock_guard lock(holds.mutex);
  auto [entry, added] = holds.byResponse.try_emplace(&response);
  replaced = std::exchange(entry->second, std::move(hold));
  if (added) holdCount.fetch_add(1, std::memory_order_release);
}

extern "C" void VARN_CDECL ReleaseCoreResponse(CoreResponse* response) {
  if (!response) return;
  ReleaseHostValue(response->body);
  if (response->failed && response->error) CountingFree(const_cast<char*>(response->error));
  std::memset(response, 0, kCoreResponseResultBytes);  // the result first: body, error, flag
  if (response->contentType && *response->contentType && response->contentType != SharedEmptyText())
    CountingFree(const_cast<char*>(response->contentType));
  for (uint32_t i = 0; i < response->headerCount; ++i) {
    CountingFree(const_cast<char*>(response->headers[i].name));
    CountingFree(const_cast<char*>(response->headers[i].value));
  }
  CountingFree(response->headers);
  // The stream is owned until its close function has run.
  if (response->stream && response->closeStream) response->closeStream(response->stream);
  std::memset(response, 0, sizeof(*response));
  DropHold(response);
}

}  // namespace Varn
