// DocumentEncodingTest.cpp - raw deflate streams and SHA-256 digests of documents.
#include "preferences/DocumentEncoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "diagnostics/Log.h"

#include "CapturingLogTarget.h"

namespace Varn::Client {
namespace {

using CapturingTarget = Testing::CapturingLogTarget;

class DocumentEncodingTest : public testing::Test {
 protected:
  void SetUp() override {
    LogSystem::AddReference();
    LogSystem::Instance().StdErrTarget().Unregister();
    target.Configure({kLogOkay, 0, 0, "#M"});
  }
  void TearDown() override { LogSystem::ReleaseReference(); }
  CapturingTarget target;
};

// The same vectors on every platform: OpenSSL's digest on Linux, CNG's on Windows.
TEST_F(DocumentEncodingTest, Sha256MatchesFips180Vectors) {
  struct Row {
    std::string text;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // A NUL byte is text like any other; 55, 56 and 64 bytes end just before, at and
      // after the length that needs a second padding block.
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Row& row : rows) EXPECT_EQ(Sha256Hex(row.text), row.digest);
  EXPECT_TRUE(target.messages.empty());
}

TEST_F(DocumentEncodingTest, CompressionRoundTrips) {
  std::string document;
  for (int i = 0; i < 5000; ++i) document += "{\"volume\": " + std::to_string(i % 97) + "},\n";
  const std::string rows[] = {"", "a", "{\"a\":1}", document, std::string(3 << 20, 'x')};
  for (const std::string& text : rows) {
    std::string compressed = CompressSettings(text);
    EXPECT_FALSE(compressed.empty()) << "a raw stream of even an empty text has a final block";
    InflatedDocument inflated = DecompressSettings(compressed);
    EXPECT_TRUE(inflated.IsOk()) << InflateErrorText(inflated.error);
    EXPECT_EQ(inflated.text, text);
  }
  EXPECT_TRUE(target.messages.empty());
}

// Only whole raw streams are read: an empty, truncated, wrapped, corrupted or padded
// stream fails with its reason, is logged, and gives nothing (mended: a part of the
// document used to stand in for all of it).
TEST_F(DocumentEncodingTest, InflateFailuresGiveNothing) {
  std::string text(200000, 'q');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 23);
  std::string compressed = CompressSettings(text);

  uLongf wrappedLength = compressBound(static_cast<uLong>(text.size()));
  std::string wrapped(wrappedLength, '\0');
  compress(reinterpret_cast<Bytef*>(wrapped.data()), &wrappedLength,
           reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()));
  wrapped.resize(wrappedLength);
  std::string corrupted = compressed;
  corrupted[0] = static_cast<char>(corrupted[0] | 0x06);  // block type 3, which is reserved

  struct Row {
    const char* what;
    std::string input;
    InflateError error;
  };
  const Row rows[] = {
      {"empty input", "", InflateError::EndsEarly},
      {"truncated stream", compressed.substr(0, compressed.size() / 2), InflateError::EndsEarly},
      {"all but the last byte", compressed.substr(0, compressed.size() - 1), InflateError::EndsEarly},
      {"zlib-wrapped stream", wrapped, InflateError::NotDeflate},
      {"not deflate at all", "hello", InflateError::NotDeflate},
      {"a reserved block type", corrupted, InflateError::NotDeflate},
      {"bytes after the end", compressed + "x", InflateError::TrailingData},
  };
  for (const Row& row : rows) {
    target.messages.clear();
    InflatedDocument out = DecompressSettings(row.input);
    EXPECT_EQ(out.error, row.error) << row.what << ": " << InflateErrorText(out.error);
    EXPECT_TRUE(out.text.empty()) << row.what;
    ASSERT_EQ(target.messages.size(), 1u) << row.what;
    EXPECT_EQ(target.messages[0], "pex-player-preferences: Failed to decompress settings from server");
  }
}

// A document inflates to at most the limit: exactly the limit passes, one byte more
// fails without keeping what was inflated; a bomb of a few kilobytes stops there.
TEST_F(DocumentEncodingTest, InflateStopsAtTheLimit) {
  std::string text(100000, 'z');
  std::string compressed = CompressSettings(text);
  EXPECT_TRUE(DecompressSettings(compressed, text.size()).IsOk());
  InflatedDocument over = DecompressSettings(compressed, text.size() - 1);
  EXPECT_EQ(over.error, InflateError::TooLarge);
  EXPECT_TRUE(over.text.empty());
  EXPECT_EQ(over.text.capacity(), std::string().capacity()) << "the inflated part is released";

  std::string bomb = CompressSettings(std::string(kMaxDocumentBytes + 1, '\0'));
  EXPECT_LT(bomb.size(), 64u * 1024) << "a few kilobytes of input";
  EXPECT_EQ(DecompressSettings(bomb).error, InflateError::TooLarge);
}

// Pieces hold the document in order, none larger than their limit; room is asked for
// each piece before it is written, and a refusal stops the inflation with nothing kept.
TEST_F(DocumentEncodingTest, InflateInPiecesAsksForRoom) {
  std::string text(5u << 20, 'p');
  for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 19);
  std::string compressed = CompressSettings(text);
  struct Row {
    const char* what;
    size_t refuseAfter;  // pieces granted before room is refused
    InflateError error;
  };
  const Row rows[] = {
      {"room for every piece", SIZE_MAX, InflateError::None},
      {"no room at all", 0, InflateError::NoRoom},
      {"room for two pieces", 2, InflateError::NoRoom},
  };
  for (const Row& row : rows) {
    size_t granted = 0, asked = 0;
    InflatedPieces out = InflateInPieces(compressed, kMaxDocumentBytes, [&](size_t room) {
      asked += room;
      EXPECT_LE(room, kInflatePieceBytes) << row.what;
      return granted++ < row.refuseAfter;
    });
    EXPECT_EQ(out.error, row.error) << row.what;
    if (row.error != InflateError::None) {
      EXPECT_TRUE(out.pieces.empty()) << row.what;
      EXPECT_EQ(out.size, 0u) << row.what;
      continue;
    }
    std::string joined;
    for (const std::string& piece : out.pieces) joined += piece;
    EXPECT_EQ(out.size, text.size()) << row.what;
    EXPECT_TRUE(joined == text) << row.what;
    EXPECT_LE(asked, text.size() + kInflatePieceBytes) << row.what;
  }
  EXPECT_TRUE(target.messages.empty()) << "the pieces are the caller's to log";
}

}  // namespace
}  // namespace Varn::Client
