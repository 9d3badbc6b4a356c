// FromHostValueFuzz.cpp - FromHostValue over host value trees as a core might hand them
// over (any kinds, counts, null arrays and nesting): a failure fills the error holder and
// nothing else, a success writes back through ToHostValue to the same value, and every
// block the conversions allocate is freed again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "diagnostics/MemoryCounters.h"
#include "remoting/HostValues.h"

namespace {

using Varn::BindingProperty;

uint64_t BytesInUse() {
  Varn::MemorySnapshot snapshot = Varn::ReadMemoryCounters();
  return snapshot.bytesAllocated - snapshot.bytesFreed;
}

/// Equal trees; floats compare by their bits so that NaN equals itself.
bool Same(const BindingProperty& a, const BindingProperty& b) {
  using Type = BindingProperty::Type;
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case Type::Empty: return true;
    case Type::Bool: return a.GetBool() == b.GetBool();
    case Type::Signed: return a.GetInt64() == b.GetInt64();
    case Type::Unsigned: return a.GetUint64() == b.GetUint64();
    case Type::Float: {
      double x = a.GetDouble(), y = b.GetDouble();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Type::String: return a.GetString() == b.GetString();
    case Type::Blob: return a.GetBlob() == b.GetBlob();
    case Type::Enum: return a.GetEnum().value == b.GetEnum().value;
    case Type::Collection:
      if (a.Size() != b.Size()) return false;
      for (size_t i = 0; i < a.Size(); ++i)
        if (!Same(a.Element(i), b.Element(i))) return false;
      return true;
    case Type::Structure:
      if (a.Size() != b.Size()) return false;
      for (const auto& member : a.Members())
        if (!b.HasMember(member.key) || !Same(member.value, b.Member(member.key))) return false;
      return true;
  }
  return false;
}

/// Converts `in` into `out`; aborts when the holder and the result disagree.
bool Convert(BindingProperty& out, const Varn::HostValue& in) {
  Varn::CoreResponse holder{};
  bool ok = Varn::FromHostValue(Varn::HostErrorHolder::Of(holder), out, in, "fuzz");
  if (ok == (holder.failed != 0)) std::abort();
  if (!ok && (!holder.error || std::strncmp(holder.error, "Couldn't assign value to 'fuzz'", 31) != 0)) std::abort();
  if (ok && holder.error) std::abort();
  if (holder.body.kind != Varn::kHostEmpty) std::abort();
  Varn::ReleaseCoreResponse(&holder);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t before = BytesInUse();
  {
    Varn::Fuzz::Cursor cursor(data, size);
    Varn::Fuzz::HostValueBuilder builder(cursor);
    Varn::HostValue first = builder.Build();
    // A second tree merges into the value the first one left.
    Varn::HostValue second = builder.Build();

    BindingProperty value;
    if (Convert(value, first)) {
      Varn::HostValue back{};
      Varn::ToHostValue(back, value, nullptr);
      BindingProperty again;
      if (!Convert(again, back) || !Same(value, again)) std::abort();
      Varn::ReleaseHostValue(back);
      if (back.kind != Varn::kHostEmpty) std::abort();
    }
    (void)Convert(value, second);
  }
  if (BytesInUse() != before) std::abort();
  return 0;
}
