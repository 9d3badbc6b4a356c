// TextCodecsTest.cpp - the tools' base64 both ways and under both rules, hexadecimal
// digits read and written, and the secrets they draw.
#include "TextCodecs.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Varn::Tools {
namespace {

using namespace std::string_literals;

// RFC 4648's vectors, every byte value's place in a group, and both ends of the alphabet.
TEST(TextCodecsTest, EncodesBase64InTheStandardAlphabetPadded) {
  const struct {
    std::string bytes;
    std::string_view text;
  } rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\0"s, "AA=="},
      {"\0\0\0"s, "AAAA"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xff", "+/8="},
      {"\xf8", "+A=="},
      {"\x03\xe0", "A+A="},
      {"devcore:0123456789abcdef0123456789abcdef", "ZGV2Y29yZTowMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZg=="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Base64Encode(row.bytes), row.text);
  }
}

// Each text read under both rules: the lenient ones skip blanks and take the padding as
// optional, the strict ones take nothing but the alphabet in padded groups of four; both
// refuse the same faults of the alphabet and the padding.
TEST(TextCodecsTest, DecodesBase64UnderEachRule) {
  const std::optional<std::string> refused;
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> lenient;
    std::optional<std::string> strict;
  } rows[] = {
      {"whole groups", "Zm9vYmFy", "foobar", "foobar"},
      {"two padding characters", "Zm9vYg==", "foob", "foob"},
      {"one padding character", "Zm9vYmE=", "fooba", "fooba"},
      {"nothing", "", "", ""},
      {"both ends of the alphabet", "+/8=", "\xfb\xff", "\xfb\xff"},
      {"bits the last group leaves over", "QR==", "A", "A"},
      {"zero bytes", "AAAA", "\0\0\0"s, "\0\0\0"s},
      {"no padding", "Zm9vYg", "foob", refused},
      {"no padding after three", "Zm9vYmE", "fooba", refused},
      {"blanks between the groups", "Zm9v\r\nYmFy", "foobar", refused},
      {"a blank before", " Zm9v", "foo", refused},
      {"a tab inside a group", "Zm\t9v", "foo", refused},
      {"a blank after the padding", "Zg== ", "f", refused},
      {"blanks only", " \t\r\n", "", refused},
      {"six bits left over", "Zm9vY", refused, refused},
      {"padding that does not complete its group", "Zg=", refused, refused},
      {"padding after a whole group", "Zm9v=", refused, refused},
      {"padding alone", "==", refused, refused},
      {"three padding characters", "Zg===", refused, refused},
      {"a group of padding", "Zm9v====", refused, refused},
      {"padding in the middle", "Zg==Zg==", refused, refused},
      {"padding standing for zero bits", "=m9v", refused, refused},
      {"the URL-safe alphabet", "-_8=", refused, refused},
      {"a character outside the alphabet", "Zm9*", refused, refused},
      {"a dash after the groups", "Zm9v-", refused, refused},
      {"a byte past ASCII", "Zm9\xc3", refused, refused},
      {"a NUL", "Zm9\0"s, refused, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [rules, expected] : {std::pair{Base64Rules::Lenient, row.lenient},
                                          std::pair{Base64Rules::Strict, row.strict}}) {
      SCOPED_TRACE(rules == Base64Rules::Lenient ? "lenient" : "strict");
      std::string out;
      bool decoded = Base64Decode(row.text, rules, &out);
      EXPECT_EQ(decoded, expected.has_value());
      if (decoded && expected) {
        EXPECT_EQ(out, *expected);
      }
    }
  }
}

// Every byte value in every place of a group comes back as it went, under both rules.
TEST(TextCodecsTest, DecodesWhatItEncodes) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  for (size_t size = 0; size <= bytes.size(); size += 1 + size / 8) {
    SCOPED_TRACE(size);
    for (std::string_view part : {std::string_view(bytes).substr(0, size), std::string_view(bytes).substr(256 - size)}) {
      std::string text = Base64Encode(part);
      ASSERT_EQ(text.size(), 4 * ((part.size() + 2) / 3));
      for (Base64Rules rules : {Base64Rules::Lenient, Base64Rules::Strict}) {
        std::string out;
        ASSERT_TRUE(Base64Decode(text, rules, &out));
        EXPECT_EQ(out, part);
      }
    }
  }
}

// The digits of both cases and the characters on each side of their ranges.
TEST(TextCodecsTest, ReadsHexadecimalDigits) {
  const struct {
    char c;
    int value;
  } rows[] = {
      {'0', 0},   {'7', 7},   {'9', 9},   {'a', 10},   {'f', 15},   {'A', 10},  {'F', 15},
      {'/', -1},  {':', -1},  {'`', -1},  {'g', -1},   {'@', -1},   {'G', -1},  {'x', -1},
      {' ', -1},  {'%', -1},  {'\0', -1}, {'\xff', -1}, {'\xb0', -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(row.c)));
    EXPECT_EQ(HexDigitValue(row.c), row.value);
  }
}

// Two lowercase digits a byte, the high one first.
TEST(TextCodecsTest, WritesHexadecimalText) {
  const struct {
    std::string bytes;
    std::string_view text;
  } rows[] = {
      {"", ""},
      {"\0"s, "00"},
      {"\x0f\xf0", "0ff0"},
      {"\x12\xab\xcd\xef", "12abcdef"},
      {"\xff\x80\x7f\x01", "ff807f01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(HexText(row.bytes), row.text);
  }
}

// A secret is 32 lowercase hexadecimal digits, and a new one each time.
TEST(TextCodecsTest, DrawsSecretsOf32LowercaseDigits) {
  std::set<std::string> drawn;
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> secret = RandomSecret();
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 32u);
    for (char c : *secret) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *secret;
    drawn.insert(*secret);
  }
  EXPECT_EQ(drawn.size(), 100u);
}

}  // namespace
}  // namespace Varn::Tools
