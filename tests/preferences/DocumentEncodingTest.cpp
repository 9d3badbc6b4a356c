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
    EXPECT_EQ(DecompressSettings(compressed), text);
  }
  EXPECT_TRUE(target.messages.empty());
}

// Only raw streams are read: an empty, truncated or wrapped stream fails, is logged,
// and what was inflated before the failure is returned.
TEST_F(DocumentEncodingTest, InflateFailuresAreLoggedWithPartialOutput) {
  std::string text(200000, 'q');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 23);
  std::string compressed = CompressSettings(text);

  uLongf wrappedLength = compressBound(static_cast<uLong>(text.size()));
  std::string wrapped(wrappedLength, '\0');
  compress(reinterpret_cast<Bytef*>(wrapped.data()), &wrappedLength,
           reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()));
  wrapped.resize(wrappedLength);

  struct Row {
    const char* what;
    std::string input;
  };
  const Row rows[] = {
      {"empty input", ""},
      {"truncated stream", compressed.substr(0, compressed.size() / 2)},
      {"zlib-wrapped stream", wrapped},
  };
  for (const Row& row : rows) {
    target.messages.clear();
    std::string out = DecompressSettings(row.input);
    EXPECT_EQ(text.compare(0, out.size(), out), 0) << row.what << ": output is a prefix";
    EXPECT_LT(out.size(), text.size()) << row.what;
    ASSERT_EQ(target.messages.size(), 1u) << row.what;
    EXPECT_EQ(target.messages[0], "pex-player-preferences: Failed to decompress settings from server");
  }
}

}  // namespace
}  // namespace Varn::Client
