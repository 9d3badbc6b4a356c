// RouteTest.cpp - function names, patterns, decoding, matching and choosing routes.
#include "remoting/Route.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <random>
#include <regex>

namespace Varn {
namespace {

TEST(Route, FunctionNames) {
  struct Row {
    const char* method;
    const char* route;
    const char* name;
  };
  // The method keeps only its first capital, and "-", "_", "/" and "+" each start a new
  // capitalised word. A capture adds "By" before its name, so "/a_b/{c+d}" gives "ABByCD". A digit
  // has no capital form, which leaves "2fa" as it is, and an empty method adds nothing.
  const Row rows[] = {
      {"GET", "/pex-player-preferences/v1/preference/{type}", "GetPexPlayerPreferencesV1PreferenceByType"},
      {"PUT", "/pex-player-preferences/v1/preference", "PutPexPlayerPreferencesV1Preference"},
      {"POST", "/pex-player-preferences/v1/hash", "PostPexPlayerPreferencesV1Hash"},
      {"GET", "/pex-player-preferences/v1/player-preferences-ready", "GetPexPlayerPreferencesV1PlayerPreferencesReady"},
      {"POST", "/pex-player-preferences/v1/player-preferences-endpoint-override",
       "PostPexPlayerPreferencesV1PlayerPreferencesEndpointOverride"},
      {"DELETE", "/a_b/{c+d}", "DeleteABByCD"},
      {"GET", "/v1/2fa", "GetV12fa"},
      {"", "/x", "X"},
  };
  for (const Row& row : rows) EXPECT_EQ(GetFunctionNameFromRoute(row.method, row.route), row.name) << row.route;
}

TEST(Route, Patterns) {
  struct Row {
    const char* route;
    const char* pattern;
    std::vector<RouteCapture> captures;
  };
  // A simple capture stops at "/", while the reserved and fragment forms run on. The "#" of a
  // fragment is a literal outside the group, so it is not part of the captured value. Literal
  // characters with a meaning in regular expressions are escaped; otherwise "/v1.0" would also
  // accept "/v1x0".
  const Row rows[] = {
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/([^/]*)",
       {{RouteCapture::kSimple, "type"}}},
      {"/files/{+path}", "/files/(.*)", {{RouteCapture::kReserved, "path"}}},
      {"/doc{#frag}", "/doc#(.*)", {{RouteCapture::kFragment, "frag"}}},
      {"/v1.0/{id}", "/v1\\.0/([^/]*)", {{RouteCapture::kSimple, "id"}}},
      {"/a(b)/{x}/{y z}", "/a\\(b\\)/([^/]*)/([^/]*)", {{RouteCapture::kSimple, "x"}, {RouteCapture::kSimple, "y z"}}},
      {"/^$*+?[]|\\", "/\\^\\$\\*\\+\\?\\[\\]\\|\\\\", {}},
  };
  for (const Row& row : rows) {
    std::vector<RouteCapture> captures;
    EXPECT_EQ(GetPatternFromRouteTemplate(row.route, captures), row.pattern) << row.route;
    EXPECT_EQ(captures, row.captures) << row.route;
  }
  // The root stays as it is instead of shrinking to an empty template.
  EXPECT_EQ(NormalizeRouteTemplate("/"), "/");
  EXPECT_EQ(NormalizeRouteTemplate("/a/"), "/a");
  EXPECT_EQ(NormalizeRouteTemplate("/a/b//"), "/a/b/") << "one trailing slash only";
}

TEST(Route, UrlDecode) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A "%" with fewer than two characters after it is dropped, so "%4" gives "4". One followed by
  // two characters that are no hex pair is kept, and decoding goes on right behind it: in "%%41"
  // the first "%" stays and "%41" becomes "A".
  const Row rows[] = {
      {"100%", "100"},   {"%41%4a%4A", "AJJ"}, {"a%2Fb", "a/b"}, {"a+b", "a b"},
      {"%zz", "%zz"},    {"%4", "4"},          {"%%41", "%A"},  {"game%20cfg", "game cfg"},
  };
  for (const Row& row : rows) EXPECT_EQ(UrlDecode(row.in), row.out) << row.in;
}

struct Routes {
  // Entries hold raw pointers to these routes. Each route is allocated separately, so growth of
  // this vector moves only the owning pointers and leaves the entries valid.
  std::vector<std::unique_ptr<CompiledRoute>> compiled;
  std::vector<RouteEntry> entries;
  // The default method accepts a request of any kind, as the tests with GET show. The route text
  // itself is stored as the entry's tag, so it has to outlive the entries; the tests pass
  // literals.
  void Add(const char* route, HttpMethod method = HttpMethod::None, const char* custom = "") {
    compiled.push_back(std::make_unique<CompiledRoute>(NormalizeRouteTemplate(route)));
    entries.push_back({compiled.back().get(), method, custom, route});
  }
};

TEST(Route, Matching) {
  CompiledRoute literal("/pex-player-preferences/v1/hash");
  EXPECT_TRUE(literal.IsLiteral());
  CaptureMap none;
  EXPECT_TRUE(literal.Match("/pex-player-preferences/v1/hash", none));
  EXPECT_FALSE(literal.Match("/pex-player-preferences/v1/Hash", none));
  // The matcher takes the path as it is: no slash is trimmed here, unlike in a template that goes
  // through NormalizeRouteTemplate.
  EXPECT_FALSE(literal.Match("/pex-player-preferences/v1/hash/", none));

  CompiledRoute pattern("/pex-player-preferences/v1/preference/{type}");
  struct Row {
    const char* path;
    bool matches;
    const char* type;
  };
  // The "/" limit applies to the raw path and decoding follows the match. A capture may be empty,
  // so the path ending in "preference/" still matches.
  const Row rows[] = {
      {"/pex-player-preferences/v1/preference/game%20cfg", true, "game cfg"},
      {"/pex-player-preferences/v1/preference/a+b", true, "a b"},
      {"/pex-player-preferences/v1/preference/a/b", false, ""},
      {"/pex-player-preferences/v1/preference/", true, ""},
      {"/pex-player-preferences/v1/preferences/x", false, ""},
  };
  for (const Row& row : rows) {
    CaptureMap captures;
    EXPECT_EQ(pattern.Match(row.path, captures), row.matches) << row.path;
    if (row.matches) {
      EXPECT_EQ(captures["type"], row.type) << row.path;
    }
  }
}

std::string Printable(std::string_view text) {
  std::string out;
  // Shows line ends as escapes and stops after 60 characters, so that a failure on a megabyte path
  // stays readable; the full length is added instead.
  for (char c : text.substr(0, 60)) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return text.size() > 60 ? out + "... (" + std::to_string(text.size()) + " characters)" : out;
}

/// A match as the pattern of the route's template gives it: the whole path against the
/// regular expression, each sub-match decoded under its capture's name.
struct Outcome {
  bool matched = false;
  CaptureMap captures;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the same namespace as Outcome.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.matched ? "match" : "no match");
  for (const auto& [name, value] : outcome.captures) *out << " " << name << "=" << Printable(value);
}

Outcome ByPattern(std::string_view route, std::string_view path) {
  std::vector<RouteCapture> list;
  std::regex regex(GetPatternFromRouteTemplate(route, list), std::regex::ECMAScript);
  std::match_results<std::string_view::const_iterator> match;
  Outcome outcome;
  outcome.matched = std::regex_match(path.begin(), path.end(), match, regex);
  if (!outcome.matched) return outcome;
  // Group 0 is the whole match, so group i belongs to capture i - 1. When a name occurs twice the
  // later group overwrites the earlier: "/{a}/{a}" on "/x/y" leaves a = "y".
  for (size_t i = 1; i < match.size(); ++i)
    outcome.captures[list[i - 1].name] = UrlDecode(path.substr(match.position(i), match.length(i)));
  return outcome;
}

Outcome ByRoute(const CompiledRoute& route, std::string_view path) {
  Outcome outcome;
  outcome.matched = route.Match(path, outcome.captures);
  if (!outcome.matched) {
    EXPECT_TRUE(outcome.captures.empty()) << "a failed match leaves the captures alone";
  }
  return outcome;
}

/// Runs `work` on a thread of its own with the given stack size.
void OnThread(size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  // A failed ASSERT leaves only this function, not the calling test, so callers have to notice on
  // their own that the work did not run.
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
  pthread_t thread;
  // Captures nothing, because only such a lambda converts to the function pointer pthread_create
  // expects; the work is passed through the argument instead.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
  // The work refers to locals of the caller, so the thread has to end before this function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// The route's own matcher gives what the template's pattern gives, captures included.
TEST(Route, MatchesAsItsPattern) {
  struct Row {
    const char* route;
    std::string path;
  };
  // No expected result is listed, as the pattern supplies it. Several rows pin down greedy
  // sharing: "/{+a}/{b}" on "/x/y/z" gives a = "x/y" and b = "z", and "/{a}{b}" on "/xy" leaves b
  // empty. In ECMAScript "." excludes line ends but "[^/]" does not, so "a\nb" fits {type} and not
  // {+path}.
  const Row rows[] = {
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/game%20cfg"},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/a+b"},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/a/b"},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/"},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preferences/x"},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference"},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/a\nb"},
      {"/x/{a}", "/x/yz"},
      {"/x/{+a}", "/x/yz"},
      {"/x/{a}", "/x/y"},
      {"/x/y", "/x/y"},
      {"/files/{+path}", "/files/a/b/c.txt"},
      {"/files/{+path}", "/files/a\nb"},
      {"/files/{+path}", "/files/a\rb"},
      {"/files/{+path}", std::string("/files/a\0b", 9)},
      {"/doc{#frag}", "/doc#top"},
      {"/doc{#frag}", "/doc"},
      {"/doc{#frag}", "/doc#a#b"},
      {"/v1.0/{id}", "/v1.0/7"},
      {"/v1.0/{id}", "/v1x0/7"},
      {"/a(b)/{x}/{y z}", "/a(b)/1/2"},
      {"/{a}.{b}", "/x.y.z"},
      {"/{a}.{b}", "/x.y/z"},
      {"/{a}.{b}", "/xyz"},
      {"/{a}{b}", "/xy"},
      {"/{a}{+b}", "/x/y"},
      {"/{+a}{b}", "/x/y"},
      {"/{+a}/{b}", "/x/y/z"},
      {"/{+a}/{+b}", "/x/y/z"},
      {"/{+a}/{b}/c", "/x/y/c/d/c"},
      {"/{a}/{a}", "/x/y"},
      {"/{+a}#{b}", "/x#y#z"},
      {"/{+a}{#b}", "/x#y#z"},
      {"{a}", ""},
      {"{+a}", "\n"},
      {"{a}", "\n"},
      {"/a/{b", "/a/"},
      {"/a/{b", "/a/x"},
      {"/a/{}", "/a/x"},
      {"/a/{+}", "/a/x/y"},
      {"/a/{{b}}", "/a/x}"},
      {"/a}/{b}", "/a}/x"},
      {"/^$*+?[]|\\/{x}", "/^$*+?[]|\\/y"},
  };
  for (const Row& row : rows) {
    CompiledRoute route(row.route);
    EXPECT_EQ(ByRoute(route, row.path), ByPattern(row.route, row.path)) << row.route << " on " << Printable(row.path);
  }
}

// Templates and paths drawn at random from the characters that matter to the pieces.
TEST(Route, MatchesAsItsPatternOnRandomTemplates) {
  // A fixed seed repeats the same draws, so a failure can be reproduced.
  std::mt19937 random(20240611);
  auto pick = [&random](const std::vector<std::string>& choices) {
    return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random)];
  };
  // Parts listed twice, "/" and "{a}", are drawn twice as often. This makes adjacent captures and
  // repeated names more frequent.
  const std::vector<std::string> templateParts = {"/", "a", ".", "#", "\n", "{a}", "{+b}", "{#c}", "{a}", "/"};
  const std::vector<std::string> pathParts = {"/", "a", "b", ".", "#", "\n", "\r", "%41", "+", "/"};
  for (int t = 0; t < 400; ++t) {
    std::string route;
    for (int n = std::uniform_int_distribution<int>(0, 6)(random); n > 0; --n) route += pick(templateParts);
    // Adds an unclosed brace to 24 of the 400 templates, from t = 0 to t = 391.
    if (t % 17 == 0) route += "{d";
    CompiledRoute compiled(route);
    for (int p = 0; p < 25; ++p) {
      std::string path;
      if (p % 2 == 0) {
        // Filled in from the template, so that many paths match.
        for (size_t i = 0; i < route.size(); ++i) {
          if (route[i] != '{') {
            path += route[i];
            continue;
          }
          // Jumps to the closing brace, which the loop's own increment then steps over. Up to
          // three random parts stand in for the capture. For "{#c}" the "#" is skipped as well, so
          // such a path matches only if the drawn parts supply one.
          i = route.find('}', i);
          if (i == std::string::npos) break;
          for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n) path += pick(pathParts);
        }
      } else {
        for (int n = std::uniform_int_distribution<int>(0, 8)(random); n > 0; --n) path += pick(pathParts);
      }
      // Stops at the first difference, because the loops make 10,000 comparisons and one bad
      // template could fail many of them.
      ASSERT_EQ(ByRoute(compiled, path), ByPattern(route, path)) << Printable(route) << " on " << Printable(path);
    }
  }
}

// Paths of a megabyte match without recursion: on a thread with a 1 MB stack, as on the
// 32-bit target, with the same results as the pattern (given a stack of its own size).
TEST(Route, MatchesMegabytePaths) {
#if defined(__SANITIZE_THREAD__)
  // The regular-expression oracle recurses once per character; ThreadSanitizer's trace of
  // a million nested calls crashes its own runtime. The test has one thread anyway.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  struct Row {
    const char* route;
    const char* head;
    const char* unit;  // repeated to a megabyte
    const char* tail;
    bool matched;
  };
  // The failing rows differ only in their last character, so the matcher has to read the whole
  // path before it can refuse: a "/" is barred from {type}, and a line end from {+path}.
  const Row rows[] = {
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/", "a", "", true},
      {"/pex-player-preferences/v1/preference/{type}", "/pex-player-preferences/v1/preference/", "a", "/", false},
      {"/files/{+path}", "/files/", "dir/", "file", true},
      {"/files/{+path}", "/files/", "x", "\n", false},
      {"/doc{#frag}", "/doc#", "%41", "", true},
      {"/x/{+a}/{b}", "/x/", "ab/", "c", true},
      {"/{a}.{b}", "/", "x.", "y", true},
      {"/{+a}/{+b}/{+c}", "/", "x/", "", true},
  };
  constexpr size_t kMegabyte = 1 << 20;
  std::vector<std::string> paths;
  for (const Row& row : rows) {
    std::string path = row.head;
    while (path.size() < kMegabyte) path += row.unit;
    paths.push_back(path + row.tail);
  }
  // Sized beforehand, so the thread only assigns to existing elements through the reference.
  std::vector<Outcome> ours(std::size(rows));
  OnThread(kMegabyte, [&] {
    for (size_t i = 0; i < std::size(rows); ++i) ours[i] = ByRoute(CompiledRoute(rows[i].route), paths[i]);
  });
  // The regular-expression engine recurses per character: 1 GiB of stack, or 512 MiB in a
  // 32-bit Windows process, which cannot reserve 1 GiB in one piece (its frames are
  // smaller, and 512 MiB is enough there).
#if defined(_WIN32) && !defined(_WIN64)
  constexpr size_t kPatternStack = size_t{1} << 29;
#else
  constexpr size_t kPatternStack = size_t{1} << 30;
#endif
  std::vector<Outcome> theirs(std::size(rows));
  OnThread(kPatternStack, [&] {
    for (size_t i = 0; i < std::size(rows); ++i) theirs[i] = ByPattern(rows[i].route, paths[i]);
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Checked against the table as well as the pattern, so an error shared by both ways of
    // matching would still show.
    EXPECT_EQ(ours[i].matched, rows[i].matched) << rows[i].route;
    EXPECT_EQ(ours[i], theirs[i]) << rows[i].route << " on " << Printable(paths[i]);
  }

  // A path that only fails after trying every "." ends at once too.
  std::string dots = "/";
  while (dots.size() < kMegabyte) dots += "x.";
  // The path holds 524,288 dots, and the final "/" makes {b} fail after each of them. A matcher
  // that rescanned the rest for every dot would need quadratic time.
  dots += "/";
  // Starts as true, so the check below fails if the thread could not be started.
  bool matched = true;
  OnThread(kMegabyte, [&] { matched = ByRoute(CompiledRoute("/{a}.{b}"), dots).matched; });
  EXPECT_FALSE(matched);
}

TEST(Route, Choosing) {
  Routes equal;
  equal.Add("/x/{a}");
  equal.Add("/x/{+a}");
  auto choice = FindRoute(HttpMethod::Get, "", "/x/yz", equal.entries);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->entry, &equal.entries[0]) << "equal capture lengths: the earlier wins";

  // Both orders are tried, because among equal captures the earlier entry wins and a single order
  // could pass by position alone.
  for (bool literalFirst : {false, true}) {
    Routes routes;
    if (literalFirst) routes.Add("/x/y");
    routes.Add("/x/{a}");
    if (!literalFirst) routes.Add("/x/y");
    auto chosen = FindRoute(HttpMethod::Get, "", "/x/y", routes.entries);
    ASSERT_TRUE(chosen);
    // The tag is the text given to Add, so comparing it identifies the chosen entry without
    // knowing its index.
    EXPECT_STREQ(static_cast<const char*>(chosen->entry->tag), "/x/y") << "the literal wins";
    EXPECT_TRUE(chosen->captures.empty());
  }

  Routes methods;
  // Two entries share one path, so the method alone has to decide. A custom method must also agree
  // in its name, with case respected: "purge" does not find "PURGE".
  methods.Add("/m", HttpMethod::Post);
  methods.Add("/m", HttpMethod::Custom, "PURGE");
  EXPECT_FALSE(FindRoute(HttpMethod::Get, "", "/m", methods.entries));
  EXPECT_EQ(FindRoute(HttpMethod::Post, "", "/m", methods.entries)->entry, &methods.entries[0]);
  EXPECT_EQ(FindRoute(HttpMethod::Custom, "PURGE", "/m", methods.entries)->entry, &methods.entries[1]);
  EXPECT_FALSE(FindRoute(HttpMethod::Custom, "purge", "/m", methods.entries));
  EXPECT_FALSE(FindRoute(HttpMethod::Get, "", "/nothing", methods.entries));
}

TEST(Route, MethodTexts) {
  // The index is the number a request record carries for its method. A custom method, 8, has no
  // fixed text, and 9 must also give an empty text, not a null pointer.
  const char* texts[] = {"", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "", ""};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(HttpMethodText(static_cast<HttpMethod>(i)), texts[i]);
}

}  // namespace
}  // namespace Varn
