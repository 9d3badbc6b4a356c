// RouteMatchFuzz.cpp - route templates and paths from the bytes: "TEMPLATE[\tTEMPLATE...]\0PATH".
// Each compiled route agrees with its regular expression (std::regex, on short inputs),
// FindRoute picks a matching candidate with the shortest decoded captures, and URL
// decoding never grows a text and undoes the service's encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "preferences/PlayerPreferencesPlugin.h"
#include "remoting/Route.h"

namespace {

using namespace Varn;

// std::regex backtracks recursively: only short inputs with few captures are compared.
constexpr size_t kRegexTemplate = 32;
constexpr size_t kRegexPath = 40;
constexpr size_t kRegexCaptures = 3;

// Holds the route's own matcher against std::regex on one path. Where a limit is passed, the two
// readings of the template differ or the grammar refuses the pattern, it returns without a
// verdict.
void CompareWithRegex(const std::string& routeTemplate, const CompiledRoute& route, std::string_view path,
                      bool matched, const CaptureMap& captures) {
  if (routeTemplate.size() > kRegexTemplate || path.size() > kRegexPath) return;
  std::vector<RouteCapture> names;
  std::string pattern = GetPatternFromRouteTemplate(routeTemplate, names);
  if (names.size() > kRegexCaptures || names != route.Captures()) return;
  std::regex expression;
  try {
    expression.assign(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return;  // a literal the regular expression grammar refuses ("}" alone, for one)
  }
  // The groups keep iterators into this string, so it has to outlive them.
  std::string subject(path);
  std::smatch groups;
  bool regexMatched = std::regex_match(subject, groups, expression);
  if (regexMatched != matched) std::abort();
  if (!matched) return;
  CaptureMap expected;
  // Group 0 is the whole match, so capture i sits in group i + 1. A name used twice keeps its last
  // value.
  for (size_t i = 0; i < names.size(); ++i) expected[names[i].name] = UrlDecode(groups[i + 1].str());
  if (expected != captures) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view templates = input.substr(0, split);
  // Without a NUL the path is empty; the test also keeps npos + 1 from wrapping to 0.
  std::string_view path = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  // Candidates hold raw pointers to these routes; owning each through a pointer keeps its address
  // when the vector grows.
  std::vector<std::unique_ptr<CompiledRoute>> routes;
  std::vector<RouteEntry> candidates;
  // For "a\tb" start goes 0, 2, 4 and the loop ends, 4 being past the size of 3. Empty templates
  // don't count towards the eight.
  for (size_t start = 0; start <= templates.size() && routes.size() < 8;) {
    size_t tab = templates.find('\t', start);
    std::string routeTemplate(templates.substr(start, tab == std::string_view::npos ? tab : tab - start));
    start = tab == std::string_view::npos ? templates.size() + 1 : tab + 1;
    if (routeTemplate.empty()) continue;
    auto& route = routes.emplace_back(std::make_unique<CompiledRoute>(routeTemplate));
    candidates.push_back({route.get(), HttpMethod::None, {}, nullptr});
    CaptureMap captures;
    bool matched = route->Match(path, captures);
    if (!matched && !captures.empty()) std::abort();
    // Fewer captures than the template lists are accepted, since repeated names share one entry.
    if (matched && captures.size() > route->Captures().size()) std::abort();
    CompareWithRegex(routeTemplate, *route, path, matched, captures);
  }

  std::optional<RouteChoice> choice = FindRoute(HttpMethod::Get, {}, path, candidates);
  size_t best = SIZE_MAX;
  const RouteEntry* first = nullptr;
  for (const RouteEntry& candidate : candidates) {
    CaptureMap captures;
    if (!candidate.route->Match(path, captures)) continue;
    size_t length = 0;
    for (const auto& [name, value] : captures) length += value.size();
    // Strictly less, so the earliest candidate wins a tie: lengths 3, 2, 2 pick the second, and
    // FindRoute must pick that same entry.
    if (length < best) {
      best = length;
      first = &candidate;
    }
  }
  // Both must find a route or neither.
  if (!choice != !first) std::abort();
  if (choice && choice->entry != first) std::abort();

  std::string decoded = UrlDecode(path);
  if (decoded.size() > path.size()) std::abort();
  // The raw path is encoded first, so "%41" must come back as "%41" and not as "A".
  if (UrlDecode(Client::EncodeUrlComponent(path)) != path) std::abort();
  return 0;
}
