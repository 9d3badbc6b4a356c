// FrameDetail.h - what the frame's jobs share: host values read as value trees, and
// event payloads converted to native records.
#pragma once

#include <string_view>

#include "abi/CoreInterface.h"
#include "binding/BindingConversion.h"
#include "binding/BindingRegistry.h"
#include "diagnostics/Log.h"
#include "frame/Expected.h"

namespace Varn::Client::Detail {

/// A host value as a value tree; the error is the conversion's message.
Expected<BindingProperty> ValueFromHost(const HostValue& in, std::string_view name);

/// Converts an event's payload to T; false (traced) when it does not convert.
template <typename T>
bool DecodePayload(const BindingRegistry& registry, const CoreEventRecord& event, T& out) {
  Expected<BindingProperty> value = ValueFromHost(event.payload, "<result>");
  if (!value) {
    Trace("Couldn't convert payload %s for event %s: %s", StaticType::Name<T>(), event.name,
          value.GetError().message.c_str());
    return false;
  }
  BindingResult converted = ToNative(value.Value(), out, registry, "<result>");
  if (!converted.IsOk()) {
    Trace("Couldn't convert payload %s for event %s: %s", StaticType::Name<T>(), event.name,
          converted.GetError().c_str());
    return false;
  }
  return true;
}

}  // namespace Varn::Client::Detail
