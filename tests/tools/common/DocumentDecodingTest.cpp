// DocumentDecodingTest.cpp - stored documents decoded as the plug-in decodes a fetch:
// whole or not at all, the base64 rules, each way a deflate stream can be wrong, the
// 32 MiB limit to the byte, and the hash of the plain text.
#include "DocumentDecoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "StoredForm.h"

namespace Varn::Tools {
namespace {

using DevCore::Testing::Base64;
using DevCore::Testing::RawDeflate;
using DevCore::Testing::StoredForm;

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kVolumeHash = "a950c3063d182a6e435b3c959242b15fb2603c02733af52ab74862ef64fcfa66";  // "volume=7"

/// Every CR LF and space the plug-in's base64 reading skips, put between the characters.
std::string Spread(const std::string& base64) {
  std::string out;
  for (size_t i = 0; i < base64.size(); ++i) {
    out += base64[i];
    if (i % 3 == 2) out += i % 2 ? "\r\n" : " \t";
  }
  return out;
}

// Each stored form decodes to its text and the text's SHA-256, or fails with its reason
// and gives nothing of the document.
TEST(DocumentDecodingTest, DecodesWholeOrFailsWithItsReason) {
  const std::string deflated = RawDeflate("volume=7");
  std::string unpadded = Base64(deflated);
  while (unpadded.back() == '=') unpadded.pop_back();
  const std::string zlibWrapped = "eJwry88pzU21NQcADyYDDQ==";  // "volume=7" with zlib's header and checksum
  const struct {
    const char* name;
    std::string stored;
    DecodeError error;
    std::string text;  // when decoded
  } rows[] = {
      {"as the plug-in stored it", "q1Yqy88pzU1VsjKvBQA=", DecodeError::None, R"({"volume":7})"},
      {"a plain text", StoredForm("volume=7"), DecodeError::None, "volume=7"},
      {"blanks between the characters", Spread(StoredForm("volume=7")), DecodeError::None, "volume=7"},
      {"no padding", unpadded, DecodeError::None, "volume=7"},
      {"an empty text: an empty document", "", DecodeError::None, ""},
      {"an empty document deflated", StoredForm(""), DecodeError::None, ""},
      {"bytes that are not text", StoredForm(std::string("\0\xff\x01", 3)), DecodeError::None,
       std::string("\0\xff\x01", 3)},
      {"blanks only", " \r\n", DecodeError::EndsEarly, ""},
      {"a character outside the alphabet", "q1Yq*88p", DecodeError::NotBase64, ""},
      {"the URL-safe alphabet", "q1Yq-_8p", DecodeError::NotBase64, ""},
      {"six bits left over", "q1Yqy", DecodeError::NotBase64, ""},
      {"padding in the middle", "QQ==QQ==", DecodeError::NotBase64, ""},
      {"three padding characters", "QQ===", DecodeError::NotBase64, ""},
      {"padding that does not complete its group", "QQ=", DecodeError::NotBase64, ""},
      {"padding after a whole group", "QUJD=", DecodeError::NotBase64, ""},
      {"not deflate", Base64("\xff\xff\xff\xff"), DecodeError::NotDeflate, ""},
      {"a zlib stream, not raw deflate", zlibWrapped, DecodeError::NotDeflate, ""},
      {"cut before its end", Base64(deflated.substr(0, deflated.size() - 2)), DecodeError::EndsEarly, ""},
      {"bytes after its end", Base64(deflated + "x"), DecodeError::TrailingData, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DecodedDocument kept = DecodeStoredData(row.stored, true);
    EXPECT_EQ(kept.error, row.error) << DecodeErrorText(kept.error);
    if (row.error != DecodeError::None) {
      EXPECT_FALSE(kept.IsOk());
      EXPECT_EQ(kept.text, "");
      EXPECT_EQ(kept.size, 0u);
      EXPECT_EQ(kept.sha256, "");
      continue;
    }
    EXPECT_EQ(kept.text, row.text);
    EXPECT_EQ(kept.size, row.text.size());
    EXPECT_EQ(kept.sha256, Sha256Hex(row.text));
    // Measured only: the same size and hash, no text held.
    DecodedDocument measured = DecodeStoredData(row.stored, false);
    EXPECT_TRUE(measured.IsOk());
    EXPECT_EQ(measured.text, "");
    EXPECT_EQ(measured.size, row.text.size());
    EXPECT_EQ(measured.sha256, kept.sha256);
  }
}

// The hash is the plug-in's: SHA-256 of the plain text in lowercase hexadecimal.
TEST(DocumentDecodingTest, HashesAsThePlugInDoes) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  EXPECT_EQ(Sha256Hex("volume=7"), kVolumeHash);
  EXPECT_EQ(DecodeStoredData(StoredForm("volume=7"), false).sha256, kVolumeHash);
}

// A document of exactly the limit decodes; one byte more is too large and gives nothing,
// with the real 32 MiB limit as with a small one.
TEST(DocumentDecodingTest, LimitHoldsToTheByte) {
  const struct {
    size_t limit;
    size_t size;
    DecodeError error;
  } rows[] = {
      {1000, 999, DecodeError::None},
      {1000, 1000, DecodeError::None},
      {1000, 1001, DecodeError::TooLarge},
      {kMaxDecodedBytes, kMaxDecodedBytes, DecodeError::None},
      {kMaxDecodedBytes, kMaxDecodedBytes + 1, DecodeError::TooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes within " + std::to_string(row.limit));
    std::string stored = StoredForm(std::string(row.size, 'a'));
    DecodedDocument measured = row.limit == kMaxDecodedBytes ? DecodeStoredData(stored, false)
                                                             : DecodeStoredData(stored, false, row.limit);
    EXPECT_EQ(measured.error, row.error) << DecodeErrorText(measured.error);
    EXPECT_EQ(measured.size, row.error == DecodeError::None ? row.size : 0);
    if (row.limit != kMaxDecodedBytes) {
      DecodedDocument kept = DecodeStoredData(stored, true, row.limit);
      EXPECT_EQ(kept.text.size(), row.error == DecodeError::None ? row.size : 0);
    }
  }
  EXPECT_EQ(DecodeStoredData(StoredForm(std::string(kMaxDecodedBytes + 1, 'a')), true).text, "");
}

// A document of many inflate chunks comes out whole and in order, its hash taken over
// all of it.
TEST(DocumentDecodingTest, ManyChunksComeOutWhole) {
  std::mt19937 random(7);
  std::string text(300 * 1024, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  DecodedDocument decoded = DecodeStoredData(StoredForm(text), true);
  ASSERT_TRUE(decoded.IsOk()) << DecodeErrorText(decoded.error);
  EXPECT_TRUE(decoded.text == text);
  EXPECT_EQ(decoded.sha256, Sha256Hex(text));
}

}  // namespace
}  // namespace Varn::Tools
