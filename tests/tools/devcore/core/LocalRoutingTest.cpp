// LocalRoutingTest.cpp - requests of the local API routed to an exported function: the
// request the function receives, and the HTTP answer made from the record it fills.
#include "core/LocalRouting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CoreTable.h"
#include "HostJson.h"

namespace Varn::DevCore {
namespace {

/// What the route callback answers, and what it was asked.
struct Script {
  std::string bodyJson;  // "" leaves the body Empty
  const char* error = nullptr;
  uint32_t status = 0;
  const char* contentType = nullptr;
} script;
struct Seen {
  uint32_t method = 0;
  std::string path, customMethod, contentType, body;
  uint32_t pluginHandle = 0;
  bool hasBody = false;
} seen;

void VARN_CDECL Answer(CoreResponse* response, const CoreRequest* request) {
  seen = Seen{};
  seen.method = request->method;
  seen.path = request->path ? request->path : "";
  seen.customMethod = request->customMethod ? request->customMethod : "";
  seen.contentType = request->contentType ? request->contentType : "";
  seen.hasBody = request->body != nullptr;
  if (request->body) seen.body.assign(reinterpret_cast<const char*>(request->body), request->bodyLength);
  seen.pluginHandle = request->pluginHandle;
  if (!script.bodyJson.empty()) Host::JsonToHostValue(script.bodyJson, response->body);
  if (script.error) {
    response->error = Host::CopyText(script.error);
    response->failed = 1;
  }
  response->status = script.status;
  if (script.contentType) response->contentType = Host::CopyText(script.contentType);
  response->release = &Host::ReleaseCoreAnswer;
}

/// Four functions: PUT /doc/{type}, the custom method PURGE on /doc, GET /ready and a
/// HEAD of its own on /doc.
class LocalRoutingTest : public ::testing::Test {
 protected:
  LocalRoutingTest() {
    functions_[0].routeTemplate = "/doc/{type}";
    functions_[0].method = HttpMethodCode(HttpMethod::Put);
    functions_[0].routeCallback = &Answer;
    functions_[1].routeTemplate = "/doc";
    functions_[1].method = HttpMethodCode(HttpMethod::Custom);
    functions_[1].customMethod = "PURGE";
    functions_[1].routeCallback = &Answer;
    functions_[2].routeTemplate = "/ready";
    functions_[2].method = HttpMethodCode(HttpMethod::Get);
    functions_[2].routeCallback = &Answer;
    functions_[3].routeTemplate = "/doc";
    functions_[3].method = HttpMethodCode(HttpMethod::Head);
    functions_[3].routeCallback = &Answer;
    api_ = ExportedApi{functions_, 4, nullptr, 0, nullptr, 0};
  }
  ExportedFunction functions_[4]{};
  ExportedApi api_{};
};

// The status a function leaves at 0 is the core's choice; a failure's text becomes a
// JSON message; a body keeps the function's content type, or is JSON; a 204 or 304
// answer has none.
TEST_F(LocalRoutingTest, MakesTheAnswerFromTheRecord) {
  const struct {
    Script script;
    int status;
    const char* contentType;
    const char* body;
  } rows[] = {
      {{R"({"a":1})"}, 200, "application/json", R"({"a":1})"},
      {{R"("text")", nullptr, 201, "text/plain"}, 201, "text/plain", R"("text")"},
      {{""}, 204, "application/json", ""},
      {{"", "Bad \"type\""}, 400, "application/json", R"({"message":"Bad \"type\""})"},
      {{"", "Server down", 503, "text/plain"}, 503, "application/json", R"({"message":"Server down"})"},
      // Statuses that HTTP lets carry no body: one sent anyway would be read on a kept
      // connection as the start of the next answer.
      {{R"({"hash":"abc"})", nullptr, 304}, 304, "application/json", ""},
      {{R"({"a":1})", nullptr, 204}, 204, "application/json", ""},
      {{"", "Not modified", 304}, 304, "application/json", ""},
  };
  for (const auto& row : rows) {
    script = row.script;
    std::optional<LocalAnswer> answer = RouteLocal(api_, {"PUT", "/doc/game", {}, "", ""}, 7);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status) << row.body;
    EXPECT_EQ(answer->contentType, row.contentType) << row.body;
    EXPECT_EQ(answer->body, row.body);
  }
}

// The function receives the method's code (the custom method by name), the target with
// its query, the handle, and a body with its content type only when there is one; a
// request no function fits is not routed.
TEST_F(LocalRoutingTest, HandsTheFunctionTheRequest) {
  script = Script{};
  ASSERT_TRUE(RouteLocal(api_, {"PUT", "/doc/game?hash=x", {}, "application/json", "{}"}, 9));
  EXPECT_EQ(seen.method, HttpMethodCode(HttpMethod::Put));
  EXPECT_EQ(seen.path, "/doc/game?hash=x");
  EXPECT_EQ(seen.customMethod, "");
  EXPECT_EQ(seen.pluginHandle, 9u);
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.body, "{}");

  ASSERT_TRUE(RouteLocal(api_, {"PURGE", "/doc", {}, "application/json", ""}, 7));
  EXPECT_EQ(seen.method, HttpMethodCode(HttpMethod::Custom));
  EXPECT_EQ(seen.customMethod, "PURGE");
  EXPECT_FALSE(seen.hasBody);
  EXPECT_EQ(seen.contentType, "") << "no body, no content type";

  const LocalRequest unrouted[] = {
      {"GET", "/doc/game", {}, "", ""},   // no GET function
      {"PUT", "/other", {}, "", ""},      // no such route
      {"PURGES", "/doc", {}, "", ""},     // another custom method
  };
  for (const LocalRequest& request : unrouted)
    EXPECT_FALSE(RouteLocal(api_, request, 7)) << request.method << " " << request.target;
}

// HEAD is answered as GET where no function takes HEAD itself: the GET function runs
// and its answer keeps its body, whose length the HTTP server announces while it leaves
// the body out. A route without GET stays unrouted. Mended: HEAD on a GET route was
// unrouted (404) while the core's own endpoints answered it as GET.
TEST_F(LocalRoutingTest, HeadIsAnsweredAsGetWhereNoFunctionTakesIt) {
  const struct {
    const char* target;
    bool routed;
    HttpMethod seenMethod;  // what the function is called with
  } rows[] = {
      {"/ready", true, HttpMethod::Get},
      {"/ready?verbose=1", true, HttpMethod::Get},
      {"/doc", true, HttpMethod::Head},  // a HEAD of its own
      {"/doc/game", false, HttpMethod::None},  // PUT alone
      {"/nowhere", false, HttpMethod::None},
  };
  script = Script{R"({"ready":true})"};
  for (const auto& row : rows) {
    seen = Seen{};
    std::optional<LocalAnswer> answer = RouteLocal(api_, {"HEAD", row.target, {}, "", ""}, 7);
    EXPECT_EQ(answer.has_value(), row.routed) << row.target;
    if (!answer || !row.routed) continue;
    EXPECT_EQ(seen.method, HttpMethodCode(row.seenMethod)) << row.target;
    EXPECT_EQ(seen.path, row.target);
    EXPECT_EQ(answer->status, 200) << row.target;
    EXPECT_EQ(answer->body, R"({"ready":true})") << row.target;
  }
}

}  // namespace
}  // namespace Varn::DevCore
