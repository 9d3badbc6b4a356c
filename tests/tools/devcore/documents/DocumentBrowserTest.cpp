// DocumentBrowserTest.cpp - the requests of /devcore/documents answered over a SQLite
// store in the test: which targets are the browser's, each bad parameter with its
// message, the listing's pages and filters, documents read back decoded with their hash
// checked, keys that need encoding, stored data that does not decode, deletion, and a
// store that fails.
#include "documents/DocumentBrowser.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "DocumentDecoding.h"
#include "PercentEncode.h"
#include "StoredForm.h"

namespace Varn::DevCore {
namespace {

using PrefServer::DocumentQuery;
using PrefServer::PreferenceRecord;
using PrefServer::StoredDocument;
using Testing::Base64;
using Testing::StoredForm;
using Tools::kMaxDecodedBytes;
using Tools::Sha256Hex;

/// Every byte outside the unreserved set as %XX, as a careful client encodes a segment.
std::string Encode(const std::string& text) { return Varn::Testing::PercentEncode(text); }

std::string Address(const std::string& account, const std::string& platform, const std::string& type) {
  return "/devcore/documents/" + Encode(account) + "/" + Encode(platform) + "/" + Encode(type);
}

/// An answer with its body parsed.
struct Parsed {
  int status = 0;
  rapidjson::Document body;
};

/// A store whose every call fails.
class FailingStore : public PrefServer::PreferenceStore {
 public:
  std::optional<PreferenceRecord> Get(std::string_view, std::string_view, std::string_view,
                                      std::string* error) override {
    *error = "disk on fire";
    return std::nullopt;
  }
  bool Put(std::string_view, std::string_view, const PreferenceRecord&, std::string* error) override {
    *error = "disk on fire";
    return false;
  }
  bool Delete(std::string_view, std::string_view, std::string_view, std::string* error) override {
    *error = "disk on fire";
    return false;
  }
  bool List(const DocumentQuery&, const std::function<void(StoredDocument&&)>& visit, uint64_t* total,
            std::string* error) override {
    // Part of a page, then the failure: none of it may reach the answer.
    visit(StoredDocument{"1", "P", {"half", "1", StoredForm("x"), Sha256Hex("x")}, 1});
    *total = 1;
    *error = "disk on fire";
    return false;
  }
  std::string Location() const override { return "nowhere"; }
};

class DocumentBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/documents-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::string error;
    std::shared_ptr<PrefServer::SqlitePreferenceStore> store =
        PrefServer::SqlitePreferenceStore::Open(folder_ + "/preferences.sqlite3", &error);
    ASSERT_TRUE(store) << error;
    store_ = store;
    browser_ = std::make_unique<DocumentBrowser>(store_);
  }
  void TearDown() override {
    browser_.reset();
    store_.reset();
    std::filesystem::remove_all(folder_);
  }

  /// Stores `text` as the plug-in would, its hash that of the text unless given.
  void Save(const std::string& account, const std::string& platform, const std::string& type, const std::string& text,
            std::optional<std::string> hash = std::nullopt) {
    PutStored(account, platform, type, StoredForm(text), hash.value_or(Sha256Hex(text)));
  }
  void PutStored(const std::string& account, const std::string& platform, const std::string& type,
                 const std::string& stored, const std::string& hash) {
    std::string error;
    ASSERT_TRUE(store_->Put(account, platform, {type, "v-" + type, stored, hash}, &error)) << error;
  }

  Parsed Call(const std::string& method, const std::string& target) {
    Parsed parsed;
    std::optional<DocumentAnswer> answer = browser_->Handle(method, target);
    if (!answer) {
      ADD_FAILURE() << method << " " << target << " was not the browser's";
      return parsed;
    }
    parsed.status = answer->status;
    std::string whole = answer->Whole();
    if (!whole.empty()) parsed.body.Parse(whole.c_str(), whole.size());
    EXPECT_FALSE(parsed.body.HasParseError()) << whole.substr(0, 400);
    return parsed;
  }

  /// "account|platform|type" of each listed document, in order.
  static std::vector<std::string> Keys(const rapidjson::Value& page) {
    std::vector<std::string> keys;
    for (const rapidjson::Value& d : page["documents"].GetArray())
      keys.push_back(std::string(d["account"].GetString()) + "|" + d["platform"].GetString() + "|" + d["type"].GetString());
    return keys;
  }

  std::string folder_;
  std::shared_ptr<PrefServer::PreferenceStore> store_;
  std::unique_ptr<DocumentBrowser> browser_;
};

std::string Message(const Parsed& parsed) {
  if (!parsed.body.IsObject() || !parsed.body.HasMember("message")) return "(no message)";
  return parsed.body["message"].GetString();
}

// The browser answers its own path and what lies below it, and nothing else; other
// methods and malformed addresses are refused with their message.
TEST_F(DocumentBrowserTest, AnswersItsTargetsAndRefusesTheRest) {
  for (const char* target : {"/devcore", "/devcore/documentsX", "/devcore/documents.json", "/devcore/doc",
                             "/devcore/%64ocuments", "/other/devcore/documents"}) {
    EXPECT_EQ(browser_->Handle("GET", target), std::nullopt) << target;
  }
  const std::string address =
      "a document's address is /devcore/documents/{account}/{platform}/{type}, each part percent-encoded "
      "(\"/\" as %2F)";
  const struct {
    const char* method;
    const char* target;
    int status;
    std::string message;  // "" for an answer that succeeds
  } rows[] = {
      {"GET", "/devcore/documents", 200, ""},
      {"HEAD", "/devcore/documents", 200, ""},
      {"GET", "/devcore/documents?", 200, ""},
      {"POST", "/devcore/documents", 405, "the documents are listed with GET"},
      {"DELETE", "/devcore/documents", 405, "the documents are listed with GET"},
      {"PUT", "/devcore/documents/1/P/a", 405, "a document is read with GET and deleted with DELETE"},
      {"GET", "/devcore/documents/", 400, address},
      {"GET", "/devcore/documents/1", 400, address},
      {"GET", "/devcore/documents/1/P", 400, address},
      {"GET", "/devcore/documents/1/P/a/b", 400, address},
      {"DELETE", "/devcore/documents/1/P/a/", 400, address},
      {"GET", "/devcore/documents/1/P/a%2", 400, address},
      {"GET", "/devcore/documents/1/P%zz/a", 400, address},
      {"GET", "/devcore/documents/1/P/a?limit=1", 400, "a document's address takes no query parameters"},
      {"GET", "/devcore/documents/1/P/a?", 404, "nothing is stored for this account, platform and type"},
      {"GET", "/devcore/documents/1/P/a", 404, "nothing is stored for this account, platform and type"},
      {"DELETE", "/devcore/documents/1/P/a", 404, "nothing is stored for this account, platform and type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Parsed answer = Call(row.method, row.target);
    EXPECT_EQ(answer.status, row.status);
    if (!row.message.empty()) {
      EXPECT_EQ(Message(answer), row.message);
    }
  }
}

// Each bad listing parameter answers 400 with a message that names what is wrong; the
// bounds themselves are accepted.
TEST_F(DocumentBrowserTest, BadListingParametersAreRefused) {
  const std::string limit = "limit must be a whole number from 1 to 200";
  const std::string offset = "offset must be a whole number from 0 to 9007199254740991";
  const std::string unknown = "\": the listing takes account, platform, type, limit and offset";
  const struct {
    const char* query;
    std::string message;  // "" when accepted
  } rows[] = {
      {"limit=1", ""},
      {"limit=200", ""},
      {"limit=007", ""},
      {"offset=0", ""},
      {"offset=9007199254740991", ""},
      {"account=&type=", ""},
      {"&&limit=5&", ""},
      {"limit=0", limit},
      {"limit=201", limit},
      {"limit=99999999999999999999999", limit},
      {"limit=-1", limit},
      {"limit=+5", limit},  // "+" is a space in a query
      {"limit=5.0", limit},
      {"limit=", limit},
      {"limit", limit},
      {"limit=abc", limit},
      {"offset=-1", offset},
      {"offset=9007199254740992", offset},
      {"offset=1e3", offset},
      {"offset=", offset},
      {"sort=type", "unknown query parameter \"sort" + unknown},
      {"Limit=5", "unknown query parameter \"Limit" + unknown},
      {"=5", "unknown query parameter \"" + unknown},
      {"t%79pe=a", ""},  // names are decoded too
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=1",
       "unknown query parameter \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..." + unknown},
      {"type=a&type=b", "the query parameter \"type\" is given more than once"},
      {"limit=5&limit=5", "the query parameter \"limit\" is given more than once"},
      {"account=%zz", "malformed percent-encoding in the query"},
      {"account=%4", "malformed percent-encoding in the query"},
      {"ty%pe=a", "malformed percent-encoding in the query"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    Parsed answer = Call("GET", std::string("/devcore/documents?") + row.query);
    if (row.message.empty()) {
      EXPECT_EQ(answer.status, 200) << Message(answer);
      continue;
    }
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Message(answer), row.message);
  }
}

// A listing page says its total, offset, limit and whether more follow; filters and
// pages combine, "+" and "%20" in a filter are both a space and "%2B" a plus.
TEST_F(DocumentBrowserTest, ListsPagesWithFilters) {
  Save("1", "P", "a b", "one");
  Save("1", "P", "a+b", "two");
  Save("1", "P", "c", "three");
  Save("2", "P", "c", "four");
  Save("2", "Q", "c", "five");

  const struct {
    const char* query;
    std::vector<std::string> keys;
    uint64_t total, offset, limit;
    bool more;
  } rows[] = {
      {"", {"1|P|a b", "1|P|a+b", "1|P|c", "2|P|c", "2|Q|c"}, 5, 0, 50, false},
      {"limit=2", {"1|P|a b", "1|P|a+b"}, 5, 0, 2, true},
      {"limit=2&offset=2", {"1|P|c", "2|P|c"}, 5, 2, 2, true},
      {"offset=4&limit=2", {"2|Q|c"}, 5, 4, 2, false},
      {"offset=5", {}, 5, 5, 50, false},
      {"offset=70", {}, 5, 70, 50, false},
      {"account=2", {"2|P|c", "2|Q|c"}, 2, 0, 50, false},
      {"type=c&limit=1&offset=1", {"2|P|c"}, 3, 1, 1, true},
      {"platform=Q", {"2|Q|c"}, 1, 0, 50, false},
      {"account=1&type=a+b", {"1|P|a b"}, 1, 0, 50, false},
      {"account=1&type=a%20b", {"1|P|a b"}, 1, 0, 50, false},
      {"account=1&type=a%2Bb", {"1|P|a+b"}, 1, 0, 50, false},
      {"account=3", {}, 0, 0, 50, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    Parsed answer = Call("GET", std::string("/devcore/documents?") + row.query);
    ASSERT_EQ(answer.status, 200) << Message(answer);
    EXPECT_EQ(Keys(answer.body), row.keys);
    EXPECT_EQ(answer.body["total"].GetUint64(), row.total);
    EXPECT_EQ(answer.body["offset"].GetUint64(), row.offset);
    EXPECT_EQ(answer.body["limit"].GetUint64(), row.limit);
    EXPECT_EQ(answer.body["more"].GetBool(), row.more);
  }
}

// A summary has the key, an address that finds it again, the sizes stored and decoded,
// the stored hash checked against the decoded text, and the time of the save.
TEST_F(DocumentBrowserTest, SummariesDescribeEachDocument) {
  const std::string text = R"({"volume": 7, "keys": ["w", "a"]})";
  Save("42", "DEV1", "game/1?%", text);
  Save("42", "DEV1", "stale", "new text", Sha256Hex("old text"));
  Parsed answer = Call("GET", "/devcore/documents");
  ASSERT_EQ(answer.status, 200);
  const rapidjson::Value& first = answer.body["documents"][0];
  EXPECT_STREQ(first["account"].GetString(), "42");
  EXPECT_STREQ(first["platform"].GetString(), "DEV1");
  EXPECT_STREQ(first["type"].GetString(), "game/1?%");
  EXPECT_STREQ(first["version"].GetString(), "v-game/1?%");
  EXPECT_STREQ(first["path"].GetString(), "42/DEV1/game%2F1%3F%25");
  EXPECT_EQ(first["hash"].GetString(), Sha256Hex(text));
  EXPECT_TRUE(first["hashVerified"].GetBool());
  EXPECT_EQ(first["storedBytes"].GetUint64(), StoredForm(text).size());
  EXPECT_EQ(first["decodedBytes"].GetUint64(), text.size());
  EXPECT_FALSE(first.HasMember("decodeError"));
  EXPECT_FALSE(first.HasMember("data")) << "a listing holds no texts";
  EXPECT_TRUE(std::regex_match(first["storedAt"].GetString(),
                               std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\dZ)")))
      << first["storedAt"].GetString();
  const rapidjson::Value& stale = answer.body["documents"][1];
  EXPECT_FALSE(stale["hashVerified"].GetBool());
  EXPECT_EQ(stale["decodedBytes"].GetUint64(), 8u);
}

// A document reads back with its data decoded and both hashes; a stored hash that does
// not match is said so, not hidden.
TEST_F(DocumentBrowserTest, ReadsADocumentDecoded) {
  const std::string text = R"({"volume": 7})";
  Save("42", "DEV1", "game", text);
  Save("42", "DEV1", "stale", "new text", Sha256Hex("old text"));

  Parsed game = Call("GET", Address("42", "DEV1", "game"));
  ASSERT_EQ(game.status, 200) << Message(game);
  EXPECT_EQ(game.body["data"].GetString(), text);
  EXPECT_EQ(game.body["decodedHash"].GetString(), Sha256Hex(text));
  EXPECT_EQ(game.body["hash"].GetString(), Sha256Hex(text));
  EXPECT_TRUE(game.body["hashVerified"].GetBool());
  EXPECT_EQ(game.body["decodedBytes"].GetUint64(), text.size());
  EXPECT_EQ(game.body["storedBytes"].GetUint64(), StoredForm(text).size());
  EXPECT_FALSE(game.body.HasMember("dataBase64"));

  Parsed stale = Call("GET", Address("42", "DEV1", "stale"));
  ASSERT_EQ(stale.status, 200) << Message(stale);
  EXPECT_STREQ(stale.body["data"].GetString(), "new text");
  EXPECT_FALSE(stale.body["hashVerified"].GetBool());
  EXPECT_EQ(stale.body["hash"].GetString(), Sha256Hex("old text"));
  EXPECT_EQ(stale.body["decodedHash"].GetString(), Sha256Hex("new text"));
}

// Keys holding "/", "?", "#", "%", "..", "+", spaces, SQL text or bytes that are not
// UTF-8 are each found under exactly themselves, through a client's encoding and
// through the address their summary gives; none reaches another document.
TEST_F(DocumentBrowserTest, OddKeysAreFoundUnderExactlyThemselves) {
  const std::vector<std::string> types = {
      "a/b", "a", "x?hash=1", "y#top", "100%", "%2F", "..", "/", "a b+c", "' OR '1'='1", "\xc3\xbc", "bad\xff"};
  for (const std::string& type : types) Save("2001", "P/1?", type, "data of " + Encode(type));
  Save("2001", "P", "a", "the neighbour");

  Parsed page = Call("GET", "/devcore/documents?platform=" + Encode("P/1?") + "&limit=200");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.body["documents"].Size(), types.size());
  for (const rapidjson::Value& summary : page.body["documents"].GetArray()) {
    Parsed viaPath = Call("GET", std::string("/devcore/documents/") + summary["path"].GetString());
    ASSERT_EQ(viaPath.status, 200) << summary["path"].GetString();
    EXPECT_EQ(viaPath.body["type"], summary["type"]);
  }
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    Parsed answer = Call("GET", Address("2001", "P/1?", type));
    ASSERT_EQ(answer.status, 200) << Message(answer);
    ASSERT_TRUE(answer.body["data"].IsString());
    EXPECT_EQ(answer.body["data"].GetString(), "data of " + Encode(type));
  }
  // A type that is not UTF-8 is shown with U+FFFD; its address keeps the exact byte.
  Parsed bad = Call("GET", Address("2001", "P/1?", "bad\xff"));
  EXPECT_STREQ(bad.body["type"].GetString(), "bad\xef\xbf\xbd");
  EXPECT_STREQ(bad.body["path"].GetString(), "2001/P%2F1%3F/bad%FF");
  EXPECT_EQ(Call("GET", Address("2001", "P", "a")).body["data"].GetString(), std::string("the neighbour"));
}

// Text of many pieces, with every byte JSON escapes among bytes that stand as
// themselves, reads back exactly: no escape is split or lost where pieces meet.
TEST_F(DocumentBrowserTest, LongTextReadsBackExactly) {
  std::string text;
  for (size_t i = 0; text.size() < 5 * kDocumentPiece; ++i) {
    text += "plain \xc3\xbc text ";
    text += static_cast<char>(i % 0x20);
    text += i % 3 ? "\"" : "\\";
  }
  Save("1", "P", "long", text);
  Parsed answer = Call("GET", Address("1", "P", "long"));
  ASSERT_EQ(answer.status, 200) << Message(answer);
  ASSERT_TRUE(answer.body["data"].IsString());
  EXPECT_TRUE(std::string(answer.body["data"].GetString(), answer.body["data"].GetStringLength()) == text);
  EXPECT_TRUE(answer.body["hashVerified"].GetBool());
}

// Decoded bytes that are not UTF-8 travel whole in base64 rather than as mended text.
TEST_F(DocumentBrowserTest, BinaryDataComesInBase64) {
  const std::string bytes("\x00\xff\xfe text", 8);
  Save("1", "P", "bin", bytes);
  Parsed answer = Call("GET", Address("1", "P", "bin"));
  ASSERT_EQ(answer.status, 200) << Message(answer);
  EXPECT_TRUE(answer.body["data"].IsNull());
  EXPECT_EQ(answer.body["dataBase64"].GetString(), Base64(bytes));
  EXPECT_TRUE(answer.body["hashVerified"].GetBool());
}

// Stored data that does not decode is never shown as a document: the read answers 422
// with the reason and what is stored, and the listing marks the row.
TEST_F(DocumentBrowserTest, DataThatDoesNotDecodeIsAnError) {
  const std::string deflated = Testing::RawDeflate("volume=7");
  const struct {
    const char* type;
    std::string stored;
    const char* reason;
  } rows[] = {
      {"not-base64", "q1Yq*88p", "the stored data is not valid base64"},
      {"not-deflate", Base64("\xff\xff\xff\xff"), "the stored data is not a raw deflate stream"},
      {"cut", Base64(deflated.substr(0, deflated.size() - 2)), "the stored deflate stream ends early"},
      {"trailing", Base64(deflated + "x"), "bytes follow the end of the stored deflate stream"},
      {"huge", StoredForm(std::string(kMaxDecodedBytes + 1, ' ')), "the stored data inflates to more than 32 MiB"},
  };
  for (const auto& row : rows) PutStored("1", "P", row.type, row.stored, Sha256Hex("volume=7"));
  Parsed page = Call("GET", "/devcore/documents");
  ASSERT_EQ(page.status, 200);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    Parsed answer = Call("GET", Address("1", "P", row.type));
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(Message(answer), std::string("the stored data does not decode: ") + row.reason);
    ASSERT_TRUE(answer.body.HasMember("document"));
    const rapidjson::Value& document = answer.body["document"];
    EXPECT_STREQ(document["decodeError"].GetString(), row.reason);
    EXPECT_TRUE(document["decodedBytes"].IsNull());
    EXPECT_FALSE(document["hashVerified"].GetBool());
    EXPECT_EQ(document["storedBytes"].GetUint64(), row.stored.size());
    EXPECT_FALSE(document.HasMember("data"));
    bool listed = false;
    for (const rapidjson::Value& summary : page.body["documents"].GetArray()) {
      if (summary["type"] != row.type) continue;
      listed = true;
      EXPECT_STREQ(summary["decodeError"].GetString(), row.reason);
      EXPECT_TRUE(summary["decodedBytes"].IsNull());
    }
    EXPECT_TRUE(listed);
  }
}

// DELETE removes that one document: 204, then 404 for it, its neighbours untouched.
TEST_F(DocumentBrowserTest, DeletesOneDocument) {
  Save("1", "P", "a/b", "x");
  Save("1", "P", "a", "y");
  Save("1", "Q", "a/b", "z");
  EXPECT_EQ(Call("DELETE", Address("1", "P", "a/b")).status, 204);
  EXPECT_EQ(Call("GET", Address("1", "P", "a/b")).status, 404);
  EXPECT_EQ(Call("DELETE", Address("1", "P", "a/b")).status, 404);
  Parsed page = Call("GET", "/devcore/documents");
  EXPECT_EQ(Keys(page.body), (std::vector<std::string>{"1|P|a", "1|Q|a/b"}));
}

/// A store that hands out one document with the facts it is given, whatever its data.
class FactsStore : public FailingStore {
 public:
  explicit FactsStore(StoredDocument document) : document_(std::move(document)) {}
  bool List(const DocumentQuery&, const std::function<void(StoredDocument&&)>& visit, uint64_t* total,
            std::string* error) override {
    error->clear();
    *total = 1;
    visit(StoredDocument(document_));
    return true;
  }

 private:
  StoredDocument document_;
};

// A listing shows the facts the store kept when the document was saved and decodes
// nothing: data that could not even be decoded lists with the facts of its save.
TEST(DocumentBrowserFactsTest, ListingShowsTheKeptFacts) {
  const struct {
    const char* name;
    Tools::DocumentFacts facts;
    const char* summary;  // the summary's members from "hashVerified" to "decodedBytes" or "decodeError"
  } rows[] = {
      {"decodes, hash verified", {Tools::DecodeError::None, 12, true},
       R"("hashVerified":true,"storedBytes":8,"decodedBytes":12,)"},
      {"decodes, another hash", {Tools::DecodeError::None, 33554432, false},
       R"("hashVerified":false,"storedBytes":8,"decodedBytes":33554432,)"},
      {"too large", {Tools::DecodeError::TooLarge, 0, false},
       R"("hashVerified":false,"storedBytes":8,"decodedBytes":null,"decodeError":"the stored data inflates to more than 32 MiB",)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DocumentBrowser browser(
        std::make_shared<FactsStore>(StoredDocument{"1", "P", {"t", "1", "q1Yq*88p", "h"}, 0, row.facts}));
    std::optional<DocumentAnswer> answer = browser.Handle("GET", "/devcore/documents");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->json.find(row.summary), std::string::npos) << answer->json;
  }
}

// A read holds its decoded text once: the answer's own text is its summary, and the data
// (six bytes of JSON for each control character) is written from the text in pieces.
// The reads in progress hold at most kDocumentReadBudget of text: past it a read answers
// 503 at once, and once a read's answer is gone its share is free again.
TEST_F(DocumentBrowserTest, ReadsHoldTheirTextOnceWithinABudget) {
  const std::string text(Tools::kMaxDecodedBytes, '\x01');
  Save("1", "P", "bomb", text);
  Save("1", "P", "small", "volume=7");
  const size_t fit = kDocumentReadBudget / text.size();
  ASSERT_GE(fit, 1u);

  std::vector<DocumentAnswer> held;
  for (size_t i = 0; i < fit; ++i) {
    std::optional<DocumentAnswer> answer = browser_->Handle("GET", Address("1", "P", "bomb"));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->json;
    EXPECT_LT(answer->json.size(), 1024u) << "the summary only";
    ASSERT_TRUE(answer->data);
    EXPECT_EQ(answer->data->Size(), 6 * text.size() + 2);
    held.push_back(std::move(*answer));
  }
  const struct {
    const char* type;
    int status;
  } rows[] = {{"bomb", 503}, {"small", 503}};
  for (const auto& row : rows) {
    Parsed refused = Call("GET", Address("1", "P", row.type));
    EXPECT_EQ(refused.status, row.status) << row.type;
    EXPECT_EQ(Message(refused),
              "other reads of large documents hold the memory this one needs; try again when they are done");
  }
  // The first one goes out in pieces of at most kDocumentPiece and a few bytes, its size
  // as announced; once it is gone, its share comes back.
  uint64_t written = held.front().json.size();
  std::string piece;
  std::string last;
  while (held.front().data->Next(&piece)) {
    EXPECT_LE(piece.size(), kDocumentPiece + 8);
    written += piece.size();
    last = piece;
  }
  EXPECT_EQ(written, held.front().json.size() + held.front().data->Size());
  EXPECT_EQ(last, "\"}");
  held.erase(held.begin());
  EXPECT_EQ(Call("GET", Address("1", "P", "small")).status, 200);
  Parsed again = Call("GET", Address("1", "P", "bomb"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["decodedBytes"].GetUint64(), text.size());
}

// Without a store (a core that embeds no server) every request says so; with a store
// that fails, the answer is 500 with its error and nothing of a part-read page.
TEST(DocumentBrowserStoreTest, MissingOrFailingStoreAnswersSo) {
  DocumentBrowser none(nullptr);
  for (const auto& [method, target] : {std::pair{"GET", "/devcore/documents"}, std::pair{"GET", "/devcore/documents/1/P/a"},
                                      std::pair{"DELETE", "/devcore/documents/1/P/a"}}) {
    std::optional<DocumentAnswer> answer = none.Handle(method, target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->json,
              R"({"message":"this core embeds no preference server (it was started with --server-url): it holds no documents"})");
  }
  EXPECT_EQ(none.Handle("GET", "/devcore/other"), std::nullopt);

  DocumentBrowser failing(std::make_shared<FailingStore>());
  const struct {
    const char* method;
    const char* target;
    const char* json;
  } rows[] = {
      {"GET", "/devcore/documents", R"({"message":"the store cannot list the documents: disk on fire"})"},
      {"GET", "/devcore/documents/1/P/half", R"({"message":"the store cannot read the document: disk on fire"})"},
      {"DELETE", "/devcore/documents/1/P/a", R"({"message":"the store cannot delete the document: disk on fire"})"},
  };
  for (const auto& row : rows) {
    std::optional<DocumentAnswer> answer = failing.Handle(row.method, row.target);
    ASSERT_TRUE(answer) << row.target;
    EXPECT_EQ(answer->status, 500) << row.target;
    EXPECT_EQ(answer->json, row.json);
  }
}

}  // namespace
}  // namespace Varn::DevCore
