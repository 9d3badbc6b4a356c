// Base64Test.cpp - RFC 4648 vectors and the decoder's stopping rule.
#include "binding/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace Varn {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [plain, encoded] : rows) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
}

TEST(Base64, DecoderStopsAtPaddingOrForeignCharacters) {
  struct Row {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"stops at a line feed", "Zm9v\nYmFy", "foo"},
      {"two characters then padding give one byte", "Zg=", "f"},
      {"a single trailing character gives nothing", "Zm9vZ", "foo"},
      {"leading padding gives nothing", "=Zm9v", ""},
      {"three characters give two bytes", "Zm8", "fo"},
      {"stops inside a group", "Zm9vYm!Fy", "foob"},
      {"rest after padding is ignored", "Zg==Zm9v", "f"},
      {"high bytes are foreign", "Zm9v\xc3\xa9", "foo"},
      {"a NUL is foreign", std::string("Zm9v\0Zm9v", 9), "foo"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(Base64Decode(row.text), row.expected) << row.what;
}

// Every byte value and every tail length survives a round trip.
TEST(Base64, RoundTripsAllBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t length = 250; length <= 256; ++length) {
    std::string slice = bytes.substr(0, length);
    std::string encoded = Base64Encode(slice);
    EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(encoded), slice);
  }
}

}  // namespace
}  // namespace Varn
