// HostJson.h - the core's side of host values: JSON text to and from HostValue, with the
// core's own heap (malloc), so that nothing here touches the plug-in's counters.
#pragma once

#include <string>
#include <string_view>

#include "abi/HostRecords.h"

namespace Varn::Host {

/// The value as compact JSON: structures keep their members' order, blobs become base64
/// strings, borrowed and owned kinds read alike.
std::string HostValueToJson(const HostValue& value);

/// Parses `json` into `out` (owned kinds, allocated with malloc). An empty text gives an
/// Empty value. False on a syntax error or when the heap refuses a block, `out` then Empty.
bool JsonToHostValue(std::string_view json, HostValue& out);

/// Frees what JsonToHostValue or CopyHostValue allocated and zeroes the value.
void FreeHostValue(HostValue& value);

/// A deep copy with the core's heap. False when the heap refuses a block: `out` is then
/// Empty and holds nothing.
bool CopyHostValue(const HostValue& in, HostValue& out);

/// Frees a header array whose names and values were allocated with malloc.
void FreeHeaders(const HostHeader* headers, uint32_t count);

/// A malloc'd NUL-terminated copy; null when the heap refuses it.
char* CopyText(std::string_view text);

}  // namespace Varn::Host
