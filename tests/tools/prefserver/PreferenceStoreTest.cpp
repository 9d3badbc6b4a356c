// PreferenceStoreTest.cpp - the SQLite store's listing and deletion: filters matched
// exactly, pages in key order with the total of the whole match, the time of each save,
// a file from before the time column, and failures told apart from "nothing there".
#include "PreferenceStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "StoredForm.h"

namespace Varn::PrefServer {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// What one listing gave: "account|platform|type" of each document in order, the total,
/// and the error when it failed.
struct Listing {
  bool ok = false;
  std::vector<std::string> keys;
  uint64_t total = 0;
  std::string error;
};

class PreferenceStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/prefstore-list-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/preferences.sqlite3";
    std::string error;
    store_ = SqlitePreferenceStore::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(folder_);
  }

  void Put(const std::string& account, const std::string& platform, const std::string& type,
           const std::string& data = "ZA==") {
    std::string error;
    ASSERT_TRUE(store_->Put(account, platform, {type, "1", data, "h-" + type}, &error)) << error;
  }

  Listing List(const DocumentQuery& query) {
    Listing listing;
    listing.total = 12345;  // must be overwritten
    listing.ok = store_->List(
        query,
        [&](StoredDocument&& d) { listing.keys.push_back(d.account + "|" + d.platform + "|" + d.record.type); },
        &listing.total, &listing.error);
    return listing;
  }

  /// Runs `sql` on a connection of the test's own, beside the store's.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  std::string folder_;
  std::string path_;
  std::unique_ptr<SqlitePreferenceStore> store_;
};

DocumentQuery Query(std::optional<std::string> account, std::optional<std::string> platform,
                    std::optional<std::string> type, uint64_t offset = 0, uint32_t limit = 100) {
  DocumentQuery query;
  query.account = std::move(account);
  query.platform = std::move(platform);
  query.type = std::move(type);
  query.offset = offset;
  query.limit = limit;
  return query;
}

// Filters match their text exactly (no pattern, no case folding, SQL text as text);
// pages follow the key order byte by byte, and the total counts the whole match
// whatever the page.
TEST_F(PreferenceStoreTest, ListsByFiltersInKeyOrderWithTheTotal) {
  for (const char* account : {"2", "1"})
    for (const char* platform : {"Q", "P"})
      for (const char* type : {"b", "a"}) Put(account, platform, type);
  Put("1", "P", "a/b?%");
  const std::vector<std::string> all = {"1|P|a", "1|P|a/b?%", "1|P|b", "1|Q|a", "1|Q|b",
                                        "2|P|a", "2|P|b",     "2|Q|a", "2|Q|b"};
  const std::nullopt_t any = std::nullopt;
  const struct {
    const char* name;
    DocumentQuery query;
    std::vector<std::string> keys;
    uint64_t total;
  } rows[] = {
      {"everything", Query(any, any, any), all, 9},
      {"one account", Query("1", any, any), {"1|P|a", "1|P|a/b?%", "1|P|b", "1|Q|a", "1|Q|b"}, 5},
      {"one platform", Query(any, "Q", any), {"1|Q|a", "1|Q|b", "2|Q|a", "2|Q|b"}, 4},
      {"one type", Query(any, any, "a"), {"1|P|a", "1|Q|a", "2|P|a", "2|Q|a"}, 4},
      {"account and type", Query("2", any, "b"), {"2|P|b", "2|Q|b"}, 2},
      {"the whole key", Query("1", "P", "a/b?%"), {"1|P|a/b?%"}, 1},
      {"the first page", Query(any, any, any, 0, 2), {"1|P|a", "1|P|a/b?%"}, 9},
      {"a middle page", Query(any, any, any, 4, 3), {"1|Q|b", "2|P|a", "2|P|b"}, 9},
      {"the last page, short", Query(any, any, any, 8, 2), {"2|Q|b"}, 9},
      {"a page after the end", Query(any, any, any, 9, 2), {}, 9},
      {"an offset far past the end", Query(any, any, any, uint64_t{1} << 62, 2), {}, 9},
      {"a limit of none", Query(any, any, any, 0, 0), {}, 9},
      {"a filtered page", Query("1", any, any, 3, 10), {"1|Q|a", "1|Q|b"}, 5},
      {"an account with nothing", Query("3", any, any), {}, 0},
      {"a type differing in case", Query(any, any, "A"), {}, 0},
      {"a type that is a prefix", Query(any, any, "a/"), {}, 0},
      {"a pattern is text", Query(any, any, "%"), {}, 0},
      {"SQL text is text", Query("1' OR '1'='1", any, any), {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Listing listing = List(row.query);
    ASSERT_TRUE(listing.ok) << listing.error;
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(listing.keys, row.keys);
    EXPECT_EQ(listing.total, row.total);
  }
}

// An empty store lists nothing, successfully, with a total of 0.
TEST_F(PreferenceStoreTest, EmptyStoreListsNothing) {
  Listing listing = List(Query(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(listing.keys, std::vector<std::string>{});
  EXPECT_EQ(listing.total, 0u);
}

// A listed document carries its record as stored and the time of the save that stored
// it; a later save of the same key moves the time on.
TEST_F(PreferenceStoreTest, ListedDocumentsCarryTheirRecordAndTime) {
  std::string error;
  int64_t before = NowMs();
  PreferenceRecord first{"game", "3", std::string("da\0ta", 5), "abc"};
  ASSERT_TRUE(store_->Put("42", "P1", first, &error)) << error;
  int64_t after = NowMs();
  std::vector<StoredDocument> seen;
  uint64_t total = 0;
  ASSERT_TRUE(store_->List(Query("42", std::nullopt, std::nullopt), [&](StoredDocument&& d) { seen.push_back(d); },
                           &total, &error))
      << error;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].account, "42");
  EXPECT_EQ(seen[0].platform, "P1");
  EXPECT_EQ(seen[0].record, first);
  EXPECT_GE(seen[0].storedAtMs, before);
  EXPECT_LE(seen[0].storedAtMs, after);

  int64_t firstTime = seen[0].storedAtMs;
  while (NowMs() == firstTime) {
  }
  PreferenceRecord second{"game", "4", "ZZ==", "def"};
  ASSERT_TRUE(store_->Put("42", "P1", second, &error)) << error;
  seen.clear();
  ASSERT_TRUE(store_->List(Query("42", std::nullopt, std::nullopt), [&](StoredDocument&& d) { seen.push_back(d); },
                           &total, &error));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].record, second);
  EXPECT_GT(seen[0].storedAtMs, firstTime);
}

// Delete removes exactly its key: not the same type on another platform, not a type that
// merely begins alike; a second delete finds nothing, which is not an error.
TEST_F(PreferenceStoreTest, DeleteRemovesExactlyItsKey) {
  for (const char* type : {"a", "a/b?%", "b"}) Put("1", "P", type);
  Put("1", "Q", "a");
  Put("2", "P", "a");
  std::string error = "stale";
  EXPECT_TRUE(store_->Delete("1", "P", "a", &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(List(Query(std::nullopt, std::nullopt, std::nullopt)).keys,
            (std::vector<std::string>{"1|P|a/b?%", "1|P|b", "1|Q|a", "2|P|a"}));
  EXPECT_EQ(store_->Get("1", "P", "a", &error), std::nullopt);

  error = "stale";
  EXPECT_FALSE(store_->Delete("1", "P", "a", &error));
  EXPECT_EQ(error, "") << "nothing to delete is not a failure";
  EXPECT_TRUE(store_->Delete("1", "P", "a/b?%", &error)) << error;
  EXPECT_FALSE(store_->Delete("1' OR '1'='1", "P", "b", &error));
  EXPECT_EQ(List(Query(std::nullopt, std::nullopt, std::nullopt)).keys,
            (std::vector<std::string>{"1|P|b", "1|Q|a", "2|P|a"}));
}

// A file made before saves recorded their time gains the column when opened: its
// documents list with a time of 0, and new saves record theirs.
TEST_F(PreferenceStoreTest, FileWithoutTimesGainsTheColumn) {
  store_.reset();
  std::filesystem::remove(path_);
  Exec("CREATE TABLE preferences (account TEXT NOT NULL, platform TEXT NOT NULL, type TEXT NOT NULL,"
       " version TEXT NOT NULL, data TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (account, platform, type));"
       "INSERT INTO preferences VALUES ('1', 'P', 'old', '1', 'ZA==', 'h');");
  std::string error;
  store_ = SqlitePreferenceStore::Open(path_, &error);
  ASSERT_TRUE(store_) << error;
  Put("1", "P", "new");
  std::vector<StoredDocument> seen;
  uint64_t total = 0;
  ASSERT_TRUE(store_->List(Query(std::nullopt, std::nullopt, std::nullopt),
                           [&](StoredDocument&& d) { seen.push_back(d); }, &total, &error))
      << error;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].record, (PreferenceRecord{"new", "1", "ZA==", "h-new"}));
  EXPECT_GT(seen[0].storedAtMs, 0);
  EXPECT_EQ(seen[1].record, (PreferenceRecord{"old", "1", "ZA==", "h"}));
  EXPECT_EQ(seen[1].storedAtMs, 0);
}

// Failures are reported as failures: an offset SQLite cannot take, and a table gone from
// under the store, answer false with the error set, never an empty page or "nothing to
// delete"; the pooled connection still serves once the table is back.
TEST_F(PreferenceStoreTest, FailuresAreToldApartFromNothing) {
  Put("1", "P", "a");
  Listing tooFar = List(Query(std::nullopt, std::nullopt, std::nullopt, uint64_t{1} << 63));
  EXPECT_FALSE(tooFar.ok);
  EXPECT_EQ(tooFar.error, "offset too large");

  Exec("DROP TABLE preferences");
  Listing gone = List(Query(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.error, "");
  EXPECT_EQ(gone.keys, std::vector<std::string>{});
  std::string error;
  EXPECT_FALSE(store_->Delete("1", "P", "a", &error));
  EXPECT_NE(error, "");

  Exec("CREATE TABLE preferences (account TEXT NOT NULL, platform TEXT NOT NULL, type TEXT NOT NULL,"
       " version TEXT NOT NULL, data TEXT NOT NULL, hash TEXT NOT NULL, stored_at INTEGER NOT NULL DEFAULT 0,"
       " PRIMARY KEY (account, platform, type))");
  Put("1", "P", "b");
  Listing back = List(Query(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.keys, std::vector<std::string>{"1|P|b"});
}

/// The facts a listing gives for each document, by type.
std::map<std::string, Tools::DocumentFacts> FactsByType(PreferenceStore& store) {
  std::map<std::string, Tools::DocumentFacts> facts;
  uint64_t total = 0;
  std::string error;
  DocumentQuery query;
  query.limit = 200;
  EXPECT_TRUE(store.List(query, [&](StoredDocument&& d) { facts[d.record.type] = d.facts; }, &total, &error))
      << error;
  return facts;
}

using DevCore::Testing::StoredForm;
using Tools::DecodeError;
using Tools::DocumentFacts;
using Tools::Sha256Hex;

/// Stored forms and the facts a save must keep of each.
struct FactsRow {
  const char* type;
  std::string data;
  std::string hash;
  DocumentFacts facts;
};

std::vector<FactsRow> FactsRows() {
  return {
      {"text", StoredForm("volume=7"), Sha256Hex("volume=7"), {DecodeError::None, 8, true}},
      {"stale-hash", StoredForm("new"), Sha256Hex("old"), {DecodeError::None, 3, false}},
      {"empty", "", Sha256Hex(""), {DecodeError::None, 0, true}},
      {"not-base64", "q1Yq*88p", "h", {DecodeError::NotBase64, 0, false}},
      {"not-deflate", DevCore::Testing::Base64("\xff\xff\xff\xff"), "h", {DecodeError::NotDeflate, 0, false}},
      {"bomb", StoredForm(std::string(Tools::kMaxDecodedBytes + 1, '\x01')), "h", {DecodeError::TooLarge, 0, false}},
  };
}

// Each save measures its data once and keeps the facts beside it: the listing hands out
// the decoded size and the hash check without decoding, each way the data can be.
TEST_F(PreferenceStoreTest, SavesKeepTheFactsOfTheirData) {
  const std::vector<FactsRow> rows = FactsRows();
  for (const FactsRow& row : rows) {
    std::string error;
    ASSERT_TRUE(store_->Put("1", "P", {row.type, "1", row.data, row.hash}, &error)) << error;
  }
  std::map<std::string, DocumentFacts> facts = FactsByType(*store_);
  for (const FactsRow& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(facts[row.type], row.facts);
  }
  // A new version brings its own facts.
  std::string error;
  ASSERT_TRUE(store_->Put("1", "P", {"text", "2", StoredForm("volume=10"), Sha256Hex("volume=10")}, &error));
  EXPECT_EQ(FactsByType(*store_)["text"], (DocumentFacts{DecodeError::None, 9, true}));
}

// A file from before the facts is measured when it is opened, and a document that
// another program wrote behind the store's back is measured when it is listed: no
// listing gives a document facts that are not its own.
TEST_F(PreferenceStoreTest, DocumentsWithoutFactsAreMeasured) {
  store_.reset();
  std::filesystem::remove(path_);
  Exec("CREATE TABLE preferences (account TEXT NOT NULL, platform TEXT NOT NULL, type TEXT NOT NULL,"
       " version TEXT NOT NULL, data TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (account, platform, type))");
  const std::vector<FactsRow> rows = FactsRows();
  std::string inserts;
  for (const FactsRow& row : rows)
    inserts += std::string("INSERT INTO preferences VALUES ('1', 'P', '") + row.type + "', '1', '" + row.data + "', '" +
               row.hash + "');";
  Exec(inserts);
  std::string error;
  store_ = SqlitePreferenceStore::Open(path_, &error);
  ASSERT_TRUE(store_) << error;
  std::map<std::string, DocumentFacts> facts = FactsByType(*store_);
  for (const FactsRow& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(facts[row.type], row.facts);
  }
  Exec("UPDATE preferences SET data = '" + StoredForm("behind its back") + "', hash = '" +
       Sha256Hex("behind its back") + "', stored_at = 5 WHERE type = 'not-base64'");
  EXPECT_EQ(FactsByType(*store_)["not-base64"], (DocumentFacts{DecodeError::None, 15, true}));
}

}  // namespace
}  // namespace Varn::PrefServer
