// Base64Test.cpp - RFC 4648 vectors and the decoder's stopping rule.
#include "binding/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace Varn {
namespace {

// Checks the Base64 encoder and its two decoders against tables of inputs and expected results.
// Base64Decode returns whatever bytes came before the first character it cannot use and reports no
// failure, while Base64DecodeWhole tells success by its return value and hands the bytes out
// through a parameter. The tests share no state, so their order does not matter, and EXPECT checks
// let the remaining rows run after one fails.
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
  // Two characters carry 12 bits, enough for one byte: in "Zg", Z is 25 and g is 32, so 25 * 4 +
  // 32 / 16 = 102, which is "f". A single leftover character has only 6 bits and yields nothing.
  // The NUL row passes its length, 9, because a plain literal would end at the NUL.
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

// The whole-text decoder of fetched documents: blanks skipped, anything else foreign
// fails, so that a part of a text never passes for all of it.
TEST(Base64, WholeDecoderSkipsBlanksAndRefusesTheRest) {
  struct Row {
    const char* what;
    std::string text;
    bool ok;
    std::string expected;
  };
  // Padding may be left out, but where present it must fill the group to four characters: "Zm9vYg"
  // passes, "Zg=" and "Zg===" fail.
  const Row rows[] = {
      {"plain", "Zm9vYmFy", true, "foobar"},
      {"line feeds", "Zm9v\nYmFy\n", true, "foobar"},
      {"CR LF line ends", "Zm9v\r\nYmFy\r\n", true, "foobar"},
      {"spaces and tabs, also in a group", " Zm 9v\tYmFy ", true, "foobar"},
      {"padding", "Zm9vYg==", true, "foob"},
      {"blanks after the padding", "Zm9vYmE=\r\n", true, "fooba"},
      {"no padding", "Zm9vYg", true, "foob"},
      {"empty", "", true, ""},
      {"only blanks", " \r\n", true, ""},
      {"a foreign character", "Zm9v!mFy", false, ""},
      {"a high byte", "Zm9v\xc3\xa9", false, ""},
      {"a NUL", std::string("Zm9v\0Zm9v", 9), false, ""},
      {"a vertical tab", "Zm9v\vYmFy", false, ""},
      {"text after the padding", "Zg==Zm9v", false, ""},
      {"three padding characters", "Zg===", false, ""},
      {"padding that does not close the group", "Zm9v=", false, ""},
      {"one padding for two characters", "Zg=", false, ""},
      {"a lone final character", "Zm9vZ", false, ""},
      {"leading padding", "=Zm9v", false, ""},
  };
  for (const Row& row : rows) {
    // The old content shows that a refused text leaves the output empty, with neither earlier
    // content nor the part already decoded.
    std::string out = "stale";
    EXPECT_EQ(Base64DecodeWhole(row.text, out), row.ok) << row.what;
    EXPECT_EQ(out, row.expected) << row.what;
  }
}

// Every byte value and every tail length survives a round trip.
TEST(Base64, RoundTripsAllBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Seven lengths in a row cover the three remainders modulo 3; only 256 includes the byte 0xFF.
  for (size_t length = 250; length <= 256; ++length) {
    std::string slice = bytes.substr(0, length);
    std::string encoded = Base64Encode(slice);
    // Padded output rounds up to whole groups: 250 bytes give 252 / 3 * 4 = 336 characters.
    EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(encoded), slice);
  }
}

}  // namespace
}  // namespace Varn
