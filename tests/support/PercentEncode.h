// PercentEncode.h - a text as a client puts it into a URL path segment or query value.
#pragma once

#include <cctype>
#include <string>

namespace Varn::Testing {

/// Every byte as %XX but letters, digits and, when `keepUnreserved`, "-", ".", "_" and
/// "~" (what a careful client leaves alone). Without them even "." is escaped, so that
/// no segment can read as "." or "..".
inline std::string PercentEncode(const std::string& text, bool keepUnreserved = true) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = c == '-' || c == '.' || c == '_' || c == '~';
    if (std::isalnum(c) || (keepUnreserved && unreserved)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace Varn::Testing
