// Route.h - HTTP methods, route templates, function names, path matching and the
// choice of a route among candidates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/WireEnums.h"  // HttpMethod, HttpMethodText

namespace Varn {

/// One expression of a template, in template order.
struct RouteCapture {
  enum Kind : uint32_t { kSimple = 1, kReserved = 2, kFragment = 3 } kind;
  std::string name;
  bool operator==(const RouteCapture&) const = default;
};

/// Capture name -> decoded value.
using CaptureMap = std::map<std::string, std::string>;

/// The registered name of a route: "GET" and "/a/{b}" give "GetAByB".
std::string GetFunctionNameFromRoute(std::string_view methodText, std::string_view routeTemplate);
/// One step of a template taken apart: a run of literal characters, or a capture that
/// takes characters up to a stop character: "/" for a simple expression ("[^/]*"), a
/// line break for a reserved or fragment one (".*", whose "." stops at "\n" and "\r").
/// A fragment's "#" is literal text.
struct RoutePiece {
  enum Kind : uint32_t { kLiteral, kSegment, kRest } kind;
  std::string literal;  ///< the characters of a kLiteral piece; empty otherwise
};

/// The pieces of a template, in order; its captures are appended to `captures`. An
/// expression left open at the end is dropped.
std::vector<RoutePiece> SplitRouteTemplate(std::string_view routeTemplate, std::vector<RouteCapture>& captures);
/// The regular expression of a template; its captures are appended to `captures`.
std::string GetPatternFromRouteTemplate(std::string_view routeTemplate, std::vector<RouteCapture>& captures);
/// A template as stored: one trailing "/" dropped unless the template is "/".
std::string NormalizeRouteTemplate(std::string_view routeTemplate);
/// "%XX" and "+" decoding; a "%" not followed by two hexadecimal digits stays as it is,
/// and one with fewer than two characters after it is dropped.
std::string UrlDecode(std::string_view text);

/// A route compiled once, when its function is registered. A template without "{"
/// matches as a literal; any other is split into pieces here, never per request, and
/// matched by a loop over them with the results of its regular expression (the first
/// capture as long as possible, then the next, and so on), without recursion and in
/// memory proportional to the path.
class CompiledRoute {
 public:
  /// `patternText` is the template, or the function's name when it has none.
  explicit CompiledRoute(std::string patternText);
  const std::string& PatternText() const { return pattern_; }
  bool IsLiteral() const { return literal_; }
  const std::vector<RouteCapture>& Captures() const { return captures_; }
  /// Whole-path match; fills `captures` (decoded) on success.
  bool Match(std::string_view path, CaptureMap& captures) const;

 private:
  struct Span {
    size_t begin, end;
  };
  bool MatchInOrder(std::string_view path, Span* spans) const;
  bool MatchWithLookahead(std::string_view path, Span* spans) const;

  std::string pattern_;
  bool literal_ = true;
  /// Every capture ends where the next piece forces it (at the end, or at a literal
  /// starting with its stop character), so one forward pass decides the match.
  bool inOrder_ = true;
  std::vector<RoutePiece> pieces_;
  std::vector<RouteCapture> captures_;
};

/// A candidate while a request is matched: its route, method and an opaque tag for the
/// caller (the function and its remoting entry).
struct RouteEntry {
  const CompiledRoute* route;
  HttpMethod method = HttpMethod::None;
  std::string customMethod;
  const void* tag = nullptr;
};

bool MatchRoute(std::string_view path, const RouteEntry& entry, CaptureMap& captures);

struct RouteChoice {
  const RouteEntry* entry = nullptr;
  CaptureMap captures;
};

/// The candidate whose path and method fit, preferring the shortest total of decoded
/// capture values (the earlier one on ties); none when nothing fits.
std::optional<RouteChoice> FindRoute(HttpMethod method, std::string_view customMethod, std::string_view path,
                                     const std::vector<RouteEntry>& candidates);

}  // namespace Varn
