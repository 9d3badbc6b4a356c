// RouteTest.cpp - function names, patterns, decoding, matching and choosing routes.
#include "remoting/Route.h"

#include <gtest/gtest.h>

#include <memory>

namespace Varn {
namespace {

TEST(Route, FunctionNames) {
  struct Row {
    const char* method;
    const char* route;
    const char* name;
  };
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
  EXPECT_EQ(NormalizeRouteTemplate("/"), "/");
  EXPECT_EQ(NormalizeRouteTemplate("/a/"), "/a");
  EXPECT_EQ(NormalizeRouteTemplate("/a/b//"), "/a/b/") << "one trailing slash only";
}

TEST(Route, UrlDecode) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"100%", "100"},   {"%41%4a%4A", "AJJ"}, {"a%2Fb", "a/b"}, {"a+b", "a b"},
      {"%zz", "%zz"},    {"%4", "4"},          {"%%41", "%A"},  {"game%20cfg", "game cfg"},
  };
  for (const Row& row : rows) EXPECT_EQ(UrlDecode(row.in), row.out) << row.in;
}

struct Routes {
  std::vector<std::unique_ptr<CompiledRoute>> compiled;
  std::vector<RouteEntry> entries;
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
  EXPECT_FALSE(literal.Match("/pex-player-preferences/v1/hash/", none));

  CompiledRoute pattern("/pex-player-preferences/v1/preference/{type}");
  struct Row {
    const char* path;
    bool matches;
    const char* type;
  };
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

TEST(Route, Choosing) {
  Routes equal;
  equal.Add("/x/{a}");
  equal.Add("/x/{+a}");
  auto choice = FindRoute(HttpMethod::Get, "", "/x/yz", equal.entries);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->entry, &equal.entries[0]) << "equal capture lengths: the earlier wins";

  for (bool literalFirst : {false, true}) {
    Routes routes;
    if (literalFirst) routes.Add("/x/y");
    routes.Add("/x/{a}");
    if (!literalFirst) routes.Add("/x/y");
    auto chosen = FindRoute(HttpMethod::Get, "", "/x/y", routes.entries);
    ASSERT_TRUE(chosen);
    EXPECT_STREQ(static_cast<const char*>(chosen->entry->tag), "/x/y") << "the literal wins";
    EXPECT_TRUE(chosen->captures.empty());
  }

  Routes methods;
  methods.Add("/m", HttpMethod::Post);
  methods.Add("/m", HttpMethod::Custom, "PURGE");
  EXPECT_FALSE(FindRoute(HttpMethod::Get, "", "/m", methods.entries));
  EXPECT_EQ(FindRoute(HttpMethod::Post, "", "/m", methods.entries)->entry, &methods.entries[0]);
  EXPECT_EQ(FindRoute(HttpMethod::Custom, "PURGE", "/m", methods.entries)->entry, &methods.entries[1]);
  EXPECT_FALSE(FindRoute(HttpMethod::Custom, "purge", "/m", methods.entries));
  EXPECT_FALSE(FindRoute(HttpMethod::Get, "", "/nothing", methods.entries));
}

TEST(Route, MethodTexts) {
  const char* texts[] = {"", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "", ""};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(HttpMethodText(static_cast<HttpMethod>(i)), texts[i]);
}

}  // namespace
}  // namespace Varn
