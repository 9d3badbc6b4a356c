// PercentDecoding.h - "%XX" escapes of URL paths and queries turned back into bytes, for
// the tools' servers, which route on the raw target so that an encoded "/" stays inside
// its segment.
#pragma once

#include <string>
#include <string_view>

namespace Varn::Tools {

/// "%XX" becomes its byte, and "+" a space when `plusIsSpace` (a query from a form); any
/// other byte stays as it is. False, with *out unspecified, on a "%" without two
/// hexadecimal digits.
bool PercentDecode(std::string_view text, bool plusIsSpace, std::string* out);

}  // namespace Varn::Tools
