// ResourceStoreTest.cpp - the development core's resources: bodies put through its API
// are checked and compacted, others kept as they come, the whole listed in path order.
#include "core/ResourceStore.h"

#include <gtest/gtest.h>

#include <string>

#include "BoundedJson.h"

namespace Varn::DevCore {
namespace {

// A put body is stored compacted; one that is not JSON, nested too deep or larger than
// the limit (to the byte) is refused with its message and leaves the store as it was.
TEST(ResourceStoreTest, PutChecksAndCompactsTheBody) {
  const std::string deep = std::string(Tools::kMaxJsonNesting + 1, '[') + std::string(Tools::kMaxJsonNesting + 1, ']');
  const std::string atLimit = "\"" + std::string(kMaxResourceBytes - 2, 'a') + "\"";
  const struct {
    std::string body;
    const char* stored;  // nullptr: refused
    std::string error;
  } rows[] = {
      {R"({ "Enabled" : true,  "Retries": 3 })", R"({"Enabled":true,"Retries":3})", ""},
      {"\"DEV1\"", "\"DEV1\"", ""},
      {" null ", "null", ""},
      {"{\"a\":", nullptr, "The body is not JSON"},
      {"", nullptr, "The body is not JSON"},
      {deep, nullptr, "The body is nested more than " + std::to_string(Tools::kMaxJsonNesting) + " levels deep"},
      {atLimit, atLimit.c_str(), ""},
      {atLimit + " ", nullptr, "The body is larger than 1 MiB"},
      {"\"" + std::string(10 << 20, 'a') + "\"", nullptr, "The body is larger than 1 MiB"},
  };
  for (const auto& row : rows) {
    ResourceStore store;
    store.Set("/r", "1");
    bool existed = false;
    std::string error;
    std::optional<std::string> stored = store.Put("/r", row.body, &existed, &error);
    if (!row.stored) {
      EXPECT_FALSE(stored) << row.body.substr(0, 80);
      EXPECT_EQ(error, row.error);
      EXPECT_EQ(store.Get("/r"), "1") << "a refused body changes nothing";
      continue;
    }
    ASSERT_TRUE(stored) << row.body.substr(0, 80) << ": " << error;
    EXPECT_EQ(*stored, row.stored);
    EXPECT_EQ(store.Get("/r"), row.stored);
    EXPECT_TRUE(existed);
  }
}

// A put says whether it created or updated; erase says whether there was anything; the
// list is one JSON object in path order, values as stored.
TEST(ResourceStoreTest, CreatesUpdatesErasesAndLists) {
  ResourceStore store;
  bool existed = true;
  std::string error;
  ASSERT_TRUE(store.Put("/b", "2", &existed, &error));
  EXPECT_FALSE(existed);
  ASSERT_TRUE(store.Put("/b", "3", &existed, &error));
  EXPECT_TRUE(existed);
  store.Set("/a\"q", R"({"x":[1]})");
  EXPECT_EQ(store.Json(), R"({"/a\"q":{"x":[1]},"/b":3})");
  EXPECT_EQ(store.Get("/missing"), std::nullopt);
  EXPECT_TRUE(store.Erase("/b"));
  EXPECT_FALSE(store.Erase("/b"));
  EXPECT_EQ(store.Json(), R"({"/a\"q":{"x":[1]}})");
  store.Erase("/a\"q");
  EXPECT_EQ(store.Json(), "{}");
}

}  // namespace
}  // namespace Varn::DevCore
