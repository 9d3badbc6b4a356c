// Route.cpp - route templates, names and matching.
#include "remoting/Route.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>

#include "diagnostics/Format.h"

namespace Varn {

std::string GetFunctionNameFromRoute(std::string_view methodText, std::string_view routeTemplate) {
  std::string rest(methodText.empty() ? std::string_view() : methodText.substr(1));
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string first(methodText.substr(0, methodText.empty() ? 0 : 1));
  std::string formatted = Format("%1%2/%3", first, rest, routeTemplate);

  std::string name;
  bool capitalise = true;
  for (char c : formatted) {
    switch (c) {
      case '!': case '+': case '-': case '.': case '/': case '_':
        capitalise = true;
        break;
      case '{':
        name += "By";
        capitalise = true;
        break;
      case '}':
        break;
      default:
        name += capitalise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        capitalise = false;
    }
  }
  return name;
}

std::vector<RoutePiece> SplitRouteTemplate(std::string_view routeTemplate, std::vector<RouteCapture>& captures) {
  enum class State { kOutside, kOpened, kInside } state = State::kOutside;
  RouteCapture capture{RouteCapture::kSimple, {}};
  std::vector<RoutePiece> pieces;
  auto appendLiteral = [&pieces](char c) {
    if (pieces.empty() || pieces.back().kind != RoutePiece::kLiteral) pieces.push_back({RoutePiece::kLiteral, {}});
    pieces.back().literal += c;
  };
  for (char c : routeTemplate) {
    switch (state) {
      case State::kOutside:
        if (c == '{') {
          state = State::kOpened;
          capture = {RouteCapture::kSimple, {}};
        } else {
          appendLiteral(c);
        }
        break;
      case State::kOpened:
        state = State::kInside;
        if (c == '+') {
          capture.kind = RouteCapture::kReserved;
          break;
        }
        if (c == '#') {
          capture.kind = RouteCapture::kFragment;
          break;
        }
        [[fallthrough]];
      case State::kInside:
        if (c != '}') {
          capture.name += c;
          break;
        }
        if (capture.kind == RouteCapture::kFragment) appendLiteral('#');
        pieces.push_back({capture.kind == RouteCapture::kSimple ? RoutePiece::kSegment : RoutePiece::kRest, {}});
        captures.push_back(std::move(capture));
        state = State::kOutside;
        break;
    }
  }
  return pieces;
}

std::string GetPatternFromRouteTemplate(std::string_view routeTemplate, std::vector<RouteCapture>& captures) {
  std::string pattern;
  for (const RoutePiece& piece : SplitRouteTemplate(routeTemplate, captures)) {
    switch (piece.kind) {
      case RoutePiece::kLiteral:
        for (char c : piece.literal) {
          if (std::strchr("^$.*+?()[]|\\", c) && c != '\0') pattern += '\\';
          pattern += c;
        }
        break;
      case RoutePiece::kSegment: pattern += "([^/]*)"; break;
      case RoutePiece::kRest: pattern += "(.*)"; break;
    }
  }
  return pattern;
}

std::string NormalizeRouteTemplate(std::string_view routeTemplate) {
  if (routeTemplate.size() > 1 && routeTemplate.back() == '/') routeTemplate.remove_suffix(1);
  return std::string(routeTemplate);
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 >= text.size()) {
      continue;  // fewer than two characters follow: the "%" is dropped
    } else {
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        out += c;  // not an escape: kept as literal text
        continue;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

namespace {

bool IsStop(RoutePiece::Kind kind, char c) {
  return kind == RoutePiece::kSegment ? c == '/' : c == '\n' || c == '\r';
}

/// The first stop character of a capture at or after `from`, or the path's end.
size_t CaptureLimit(RoutePiece::Kind kind, std::string_view path, size_t from) {
  size_t stop = kind == RoutePiece::kSegment ? path.find('/', from) : path.find_first_of("\n\r", from);
  return stop == std::string_view::npos ? path.size() : stop;
}

/// Positions of a path as sorted, disjoint, non-adjacent closed ranges.
using Range = std::pair<size_t, size_t>;

void AddPosition(std::vector<Range>& ranges, size_t position) {
  if (!ranges.empty() && ranges.back().second + 1 == position) {
    ranges.back().second = position;
    return;
  }
  ranges.push_back({position, position});
}

}  // namespace

CompiledRoute::CompiledRoute(std::string patternText) : pattern_(std::move(patternText)) {
  if (pattern_.find('{') == std::string::npos) return;
  literal_ = false;
  pieces_ = SplitRouteTemplate(pattern_, captures_);
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].kind == RoutePiece::kLiteral || i + 1 == pieces_.size()) continue;
    const RoutePiece& next = pieces_[i + 1];
    if (next.kind != RoutePiece::kLiteral || !IsStop(pieces_[i].kind, next.literal[0])) inOrder_ = false;
  }
}

bool CompiledRoute::Match(std::string_view path, CaptureMap& captures) const {
  if (literal_) return path == pattern_;
  // The captures' places are kept apart until the whole path has matched.
  constexpr size_t kInline = 8;
  Span inlineSpans[kInline];
  std::vector<Span> heapSpans(captures_.size() > kInline ? captures_.size() : 0);
  Span* spans = heapSpans.empty() ? inlineSpans : heapSpans.data();
  if (!(inOrder_ ? MatchInOrder(path, spans) : MatchWithLookahead(path, spans))) return false;
  for (size_t i = 0; i < captures_.size(); ++i)
    captures[captures_[i].name] = UrlDecode(path.substr(spans[i].begin, spans[i].end - spans[i].begin));
  return true;
}

bool CompiledRoute::MatchInOrder(std::string_view path, Span* spans) const {
  size_t position = 0, capture = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const RoutePiece& piece = pieces_[i];
    if (piece.kind == RoutePiece::kLiteral) {
      if (path.substr(position, piece.literal.size()) != piece.literal) return false;
      position += piece.literal.size();
      continue;
    }
    // The capture runs to its first stop character: the literal after it starts with
    // that character, or nothing follows and the path must end there.
    size_t end = CaptureLimit(piece.kind, path, position);
    if (i + 1 == pieces_.size() && end != path.size()) return false;
    spans[capture++] = {position, end};
    position = end;
  }
  return position == path.size();
}

bool CompiledRoute::MatchWithLookahead(std::string_view path, Span* spans) const {
  // reach[i]: the positions from which pieces i.. match the rest of the path, found
  // from the end backwards. A capture then takes the longest run that leaves a
  // position in the next piece's set, which is the choice the pattern's greedy
  // captures make.
  std::vector<std::vector<Range>> reach(pieces_.size() + 1);
  reach.back().push_back({path.size(), path.size()});
  for (size_t i = pieces_.size(); i-- > 0;) {
    const std::vector<Range>& after = reach[i + 1];
    std::vector<Range>& before = reach[i];
    if (after.empty()) return false;
    const RoutePiece& piece = pieces_[i];
    if (piece.kind == RoutePiece::kLiteral) {
      // Starts of the literal whose end is in a range; ranges are apart by at least
      // two, so the starts come out in order.
      const size_t length = piece.literal.size();
      for (const auto& [low, high] : after) {
        if (high < length) continue;
        std::string_view window = path.substr(0, high);
        for (size_t at = window.find(piece.literal, low < length ? 0 : low - length); at != std::string_view::npos;
             at = window.find(piece.literal, at + 1))
          AddPosition(before, at);
      }
      continue;
    }
    // A capture can start anywhere after the last stop character before a reachable
    // position. Walking the ranges from the highest, each stretch of the path is
    // scanned once.
    for (size_t r = after.size(); r-- > 0;) {
      const auto& [low, high] = after[r];
      if (!before.empty() && before.back().first <= low) continue;  // already covered
      size_t start = low;
      while (start > 0 && !IsStop(piece.kind, path[start - 1])) --start;
      if (!before.empty() && before.back().first <= high + 1)
        before.back().first = start;
      else
        before.push_back({start, high});
    }
    std::reverse(before.begin(), before.end());
  }
  if (reach[0].empty() || reach[0].front().first != 0) return false;

  size_t position = 0, capture = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const RoutePiece& piece = pieces_[i];
    if (piece.kind == RoutePiece::kLiteral) {
      position += piece.literal.size();
      continue;
    }
    // The furthest reachable position that the capture can run to.
    size_t limit = CaptureLimit(piece.kind, path, position);
    const std::vector<Range>& next = reach[i + 1];
    auto above = std::upper_bound(next.begin(), next.end(), limit,
                                  [](size_t value, const Range& range) { return value < range.first; });
    assert(above != next.begin() && "a reachable position lies ahead");
    size_t end = std::min(std::prev(above)->second, limit);
    assert(end >= position);
    spans[capture++] = {position, end};
    position = end;
  }
  return true;
}

bool MatchRoute(std::string_view path, const RouteEntry& entry, CaptureMap& captures) {
  return entry.route && entry.route->Match(path, captures);
}

std::optional<RouteChoice> FindRoute(HttpMethod method, std::string_view customMethod, std::string_view path,
                                     const std::vector<RouteEntry>& candidates) {
  std::optional<RouteChoice> chosen;
  size_t chosenLength = 0;
  for (const RouteEntry& candidate : candidates) {
    // The method is checked first: it is cheaper than the path and decides alike.
    if (candidate.method != HttpMethod::None) {
      if (candidate.method != method) continue;
      if (method == HttpMethod::Custom && candidate.customMethod != customMethod) continue;
    }
    CaptureMap captures;
    if (!MatchRoute(path, candidate, captures)) continue;
    size_t length = 0;
    for (const auto& [name, value] : captures) length += value.size();
    if (chosen && length >= chosenLength) continue;
    chosen = RouteChoice{&candidate, std::move(captures)};
    chosenLength = length;
    if (chosen->captures.empty()) break;  // nothing can beat a match without captures
  }
  return chosen;
}

}  // namespace Varn
