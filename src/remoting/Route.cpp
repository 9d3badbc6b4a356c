// Route.cpp - route templates, names and matching.
#include "remoting/Route.h"

#include <cctype>
#include <cstring>

#include "diagnostics/Format.h"

namespace Varn {

const char* HttpMethodText(HttpMethod method) {
  switch (method) {
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Options: return "OPTIONS";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::None:
    case HttpMethod::Custom: return "";
  }
  return "";
}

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

std::string GetPatternFromRouteTemplate(std::string_view routeTemplate, std::vector<RouteCapture>& captures) {
  enum class State { kOutside, kOpened, kInside } state = State::kOutside;
  RouteCapture capture{RouteCapture::kSimple, {}};
  std::string pattern;
  for (char c : routeTemplate) {
    switch (state) {
      case State::kOutside:
        if (c == '{') {
          state = State::kOpened;
          capture = {RouteCapture::kSimple, {}};
        } else {
          if (std::strchr("^$.*+?()[]|\\", c) && c != '\0') pattern += '\\';
          pattern += c;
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
        pattern += capture.kind == RouteCapture::kSimple     ? "([^/]*)"
                   : capture.kind == RouteCapture::kReserved ? "(.*)"
                                                             : "#(.*)";
        captures.push_back(std::move(capture));
        state = State::kOutside;
        break;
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

CompiledRoute::CompiledRoute(std::string patternText) : pattern_(std::move(patternText)) {
  if (pattern_.find('{') == std::string::npos) return;
  regex_.emplace(GetPatternFromRouteTemplate(pattern_, captures_), std::regex::ECMAScript);
}

bool CompiledRoute::Match(std::string_view path, CaptureMap& captures) const {
  if (!regex_) return path == pattern_;
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(path.begin(), path.end(), match, *regex_)) return false;
  for (size_t i = 1; i < match.size() && i <= captures_.size(); ++i)
    captures[captures_[i - 1].name] = UrlDecode(path.substr(match.position(i), match.length(i)));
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
    CaptureMap captures;
    if (!MatchRoute(path, candidate, captures)) continue;
    if (candidate.method != HttpMethod::None) {
      if (candidate.method != method) continue;
      if (method == HttpMethod::Custom && candidate.customMethod != customMethod) continue;
    }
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
