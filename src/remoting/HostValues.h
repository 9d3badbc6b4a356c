// HostValues.h - values to and from HostValue, and release of what the plug-in filled.
#pragma once

#include <memory>
#include <string_view>

#include "binding/BindingRegistry.h"
#include "abi/HostRecords.h"

namespace Varn {

/// Fills `out` (released first) with an owned copy of `value`. Enums become their
/// name when `registry` knows one. False when the heap refuses a block: `out` is then
/// Empty and holds nothing.
bool ToHostValue(HostValue& out, const BindingProperty& value, const BindingRegistry* registry);

/// The result of a CoreResponse (its first kCoreResponseResultBytes): where
/// FromHostValue reports a failure.
struct HostErrorHolder {
  HostValue* body;
  const char** error;
  uint8_t* failed;
  static HostErrorHolder Of(CoreResponse& response) { return {&response.body, &response.error, &response.failed}; }
};

/// Copies `in` into `out` (merging into existing collections and structures). On an
/// invalid kind, and on a collection or structure whose array is null with a non-zero
/// count, whose count is 0x0FFFFFFF or more, or that is nested more than
/// kMaxNestingDepth levels deep, the holder receives "Couldn't assign value to '<name>'
/// of type object because the input is of an incompatible type '<kind>'." and the
/// result is false. Never throws for what the host value holds.
bool FromHostValue(HostErrorHolder holder, BindingProperty& out, const HostValue& in, std::string_view name);

/// Frees what an owned host value holds and zeroes it; borrowed kinds free nothing.
void ReleaseHostValue(HostValue& value);

/// Keeps `hold` until `response` is released through ReleaseCoreResponse (or filled
/// again): what an answer needs for as long as the core holds it, such as its share of
/// a memory budget. Thread-safe.
void HoldUntilReleased(const CoreResponse& response, std::shared_ptr<const void> hold);

/// The release function stored in every CoreResponse the plug-in fills. An unread
/// stream is closed through the response's close function; what HoldUntilReleased kept
/// for it is let go last.
extern "C" void VARN_CDECL ReleaseCoreResponse(CoreResponse* response);

/// The shared empty text of responses without a content type; never freed.
const char* SharedEmptyText();

/// An owned copy of `text` (NUL-terminated), from the counting allocator; null when the
/// heap refuses the block.
char* CopyHostText(std::string_view text);

/// Where the blocks handed to the core come from (the counting allocator). Tests put a
/// failing one in place to see conversions fail cleanly; null restores the default.
/// Returns the one replaced (null for the default). Not for use while conversions run
/// on other threads.
using HostAllocateFunction = void* (*)(size_t) noexcept;
HostAllocateFunction SetHostAllocator(HostAllocateFunction allocate);

}  // namespace Varn
