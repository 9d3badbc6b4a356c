// EventName.h - the core event under which a resource's changes travel.
#pragma once

#include <string>
#include <string_view>

namespace Varn::Client {

/// The event every resource change is also sent under.
inline constexpr std::string_view kJsonApiEventName = "OnJsonApiEvent";

/// The core event of a resource path: "OnJsonApiEvent" followed by "_" and each of the
/// path's first three non-empty segments ("/a/b/c/d" gives "OnJsonApiEvent_a_b_c");
/// five segments under "pex-platform-config", whose namespaces sit two levels deeper.
inline std::string MakeEventName(std::string_view path) {
  std::string name(kJsonApiEventName);
  size_t limit = 3;  // segments after the prefix
  size_t kept = 0;
  size_t start = 0;
  while (start <= path.size() && kept < limit) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty()) {
      if (kept == 0 && segment == "pex-platform-config") limit = 5;
      name += '_';
      name += segment;
      ++kept;
    }
    start = end + 1;
  }
  return name;
}

}  // namespace Varn::Client
