// FormatTest.cpp - placeholder formatter: numbering, format specs, types, cut-offs.
#include "diagnostics/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Varn {
namespace {

// The formatted text is held as an owned string, so a row stays valid after the Format call that
// made it. The first member names the row when a comparison fails.
struct Row {
  const char* what;
  std::string actual;
  std::string expected;
};

// Each row formats at table construction; the expectation is the exact output.
TEST(Format, PlaceholdersAndSpecifications) {
  // A number after '%' is an argument number if that many arguments exist, otherwise it can be a
  // width. With five arguments "%5d" prints argument 5 and then a literal 'd', giving "5d"; with
  // 42 alone it pads to "   42". A '$' settles that the number names an argument, so "a%3$d" with
  // two arguments stops after "a". A star takes its width or precision from an argument: "%1$*2$d"
  // with 42 and 6 prints argument 1 in six columns. Integer rows wrap by size: 4000000000 read as
  // signed is 4000000000 - 4294967296 = -294967296, and 300 cut to eight bits is 44.
  const Row rows[] = {
      {"version text", Format("%1.%2.%3", 18u, 0u, 0u), "18.0.0"},
      {"numbered out of order", Format("%2 %1", "a", "b"), "b a"},
      {"escaped percent consumes nothing", Format("%%1 %1", 5), "%1 5"},
      {"number with dollar spec", Format("%1$05d", 42), "00042"},
      {"hex conversion", Format("%1$x", 255), "ff"},
      {"invalid conversion uses default", Format("%1$q", 255), "255"},
      {"sequential strings", Format("%s and %s", "x", "y"), "x and y"},
      {"missing numbered argument stops", Format("a%3", 1, 2), "a"},
      {"missing numbered argument before text stops", Format("a%3 b", 1, 2), "a"},
      {"missing numbered argument with dollar stops", Format("a%3$d", 1, 2), "a"},
      {"number within count, then letter", Format("%5d", 1, 2, 3, 4, 5), "5d"},
      {"number beyond count is a width", Format("%5d", 42), "   42"},
      {"lone percent at end", Format("x%", 7), "x7"},
      {"bare placeholder then text", Format("%1d", 3), "3d"},
      {"signed 64 default", Format("%1", int64_t{-5}), "-5"},
      {"unsigned 64 default", Format("%1", UINT64_MAX), "18446744073709551615"},
      {"unsigned 64 with 32-bit spec", Format("%1$x", uint64_t{0x1234567890}), "34567890"},
      {"unsigned 32 default", Format("%1", 4000000000u), "4000000000"},
      {"unsigned 32 as signed", Format("%1$d", 4000000000u), "-294967296"},
      {"double default", Format("%1", 0.5), "0.5"},
      {"double precision", Format("%1$.3f", 3.14159), "3.142"},
      {"double with integer conversion", Format("%1$d", 2.5), "2.5"},
      {"float widened", Format("%1", 1.25f), "1.25"},
      {"character default", Format("%1", 'A'), "A"},
      {"character widened with sign", Format("%1$d", static_cast<char>(-1)), "-1"},
      {"text padding", Format("%1$-6s|", "ab"), "ab    |"},
      {"owned string", Format("<%1>", std::string("own")), "<own>"},
      {"string view is not read past its end", Format("<%1>", std::string_view("abcdef", 3)), "<abc>"},
      {"text precision", Format("%1$.2s", "abcdef"), "ab"},
      {"star width", Format("%*d", 5, 42), "   42"},
      {"star precision", Format("%.*f", 2, 3.14159), "3.14"},
      {"star width and precision", Format("[%*.*f]", 7, 2, 3.14159), "[   3.14]"},
      {"numbered star width", Format("%1$*2$d", 42, 6), "    42"},
      {"star from a double stops", Format("a%*d", 2.0, 5), "a"},
      {"star beyond the count stops", Format("a%1$*3$d", 5), "a"},
      {"star width from argument 0 stops", Format("a%*0$d", 5), "a"},
      {"star precision from argument 0 stops", Format("a%.*0$f", 2.5), "a"},
      {"numbered star width from argument 0 stops", Format("a%1$*0$d|", 5), "a"},
      {"narrowing length modifier", Format("%1$hhd", 300), "44"},
      {"wider length modifier reads what was passed", Format("%1$lld", -1), "-1"},
      {"wide string modifier is dropped", Format("%1$ls", "t"), "t"},
      {"conversion n is never passed on", Format("a%1$nb", 1), "a1b"},
      {"size_t argument", Format("%1", size_t{77}), "77"},
      {"no arguments", Format("plain %% text"), "plain % text"},
      {"placeholder without arguments stops", Format("a%1"), "a"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;
}

// The fixed underlying types make these enums one and two bytes wide, so they take the narrow path
// without being integers themselves.
enum class Small : uint8_t { kFive = 5 };
enum class SmallSigned : int16_t { kMinus = -3 };

// Integers narrower than 32 bits are read as what they are, never as a wider value.
TEST(Format, NarrowIntegers) {
  // Signedness decides how a narrow value is widened to 32 bits. int16_t -1 becomes 0xFFFFFFFF and
  // prints as 4294967295 under "%u", not as 65535, while unsigned char 0xAB gains zero bits and
  // prints as "ab". A narrow integer also works as a star width.
  const Row rows[] = {
      {"uint8_t", Format("%1", uint8_t{5}), "5"},
      {"uint8_t maximum", Format("%1", uint8_t{255}), "255"},
      {"int8_t negative", Format("%1", int8_t{-5}), "-5"},
      {"signed char", Format("%1", static_cast<signed char>(-2)), "-2"},
      {"unsigned char as hex", Format("%1$x", static_cast<unsigned char>(0xAB)), "ab"},
      {"uint16_t", Format("%1", uint16_t{65535}), "65535"},
      {"int16_t negative", Format("%1", int16_t{-300}), "-300"},
      {"int16_t as unsigned", Format("%1$u", int16_t{-1}), "4294967295"},
      {"enum on uint8_t", Format("%1", Small::kFive), "5"},
      {"enum on int16_t", Format("%1", SmallSigned::kMinus), "-3"},
      {"uint8_t star width", Format("[%*d]", uint8_t{4}, 7), "[   7]"},
      {"sequential narrow arguments", Format("%d %d", int8_t{-1}, uint16_t{2}), "-1 2"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;
}

// A format spec of 60 characters or more is malformed: the output stops there.
TEST(Format, OverlongSpecificationStops) {
  // The count runs from '%' to the conversion letter: 1 + 58 + 1 = 60. The leading "ok" is plain
  // text, does not count and is kept in the output.
  std::string tooLong = "ok%" + std::string(58, '0') + "d";  // 60 characters
  EXPECT_EQ(Format(tooLong.c_str(), 1), "ok");
  std::string fits = "ok%" + std::string(57, '0') + "d";  // 59 characters
  // The zeros ask for no width, so the value comes out as a plain 1.
  EXPECT_EQ(Format(fits.c_str(), 1), "ok1");
}

// The buffer is never overrun and always terminated.
TEST(Format, CutsAtCapacity) {
  // Capacity includes the terminator. With 8 bytes, "ab" and "cdefghij" give the seven characters
  // "abcdefg" and a NUL, so the cut may fall inside an argument as well as inside the format text.
  struct Case {
    size_t capacity;
    const char* format;
    const char* argument;
    const char* expected;
  };
  const Case cases[] = {
      {10, "abcdefghijkl", "", "abcdefghi"},
      {8, "ab%1", "cdefghij", "abcdefg"},
      {8, "ab%1zz", "cd", "abcdzz"},
      {1, "abc", "", ""},
      {3, "%1", "xyz", "xy"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // The filler makes a stray write visible: the byte at index capacity must still be '#'. The
    // largest capacity is 10, so that index stays inside the 16 bytes.
    std::memset(buffer, '#', sizeof(buffer));
    size_t length = FormatTo(buffer, c.capacity, c.format, c.argument);
    EXPECT_STREQ(buffer, c.expected) << c.format << " in " << c.capacity;
    // The returned length is what was really stored, not the length the uncut text would have had,
    // which is where FormatTo differs from snprintf.
    EXPECT_EQ(length, std::strlen(c.expected));
    EXPECT_EQ(buffer[c.capacity], '#') << "wrote past the capacity";
  }
  // With no capacity there is no room even for a terminator, so a null buffer is accepted and the
  // length is 0.
  EXPECT_EQ(FormatTo(nullptr, 0, "abc"), 0u);
}

// Format() cuts every message at 4095 characters.
TEST(Format, OwnedResultIsCut) {
  std::string longText(5000, 'x');
  // The buffer size counts the terminator, which leaves one character less for text.
  EXPECT_EQ(Format("%1", longText).size(), kFormatBufferSize - 1);
}

// Point lives in the unnamed namespace, but its TextRenderer specialization has to stand in Varn
// beside the primary template. That is why the unnamed namespace closes after this type and opens
// again below. The specialization must also come before the first Format call that takes a Point.
struct Point {
  int x, y;
};

}  // namespace

// A type that formats as text brings a renderer; the placeholder's "%s" spec applies.
template <>
struct TextRenderer<Point> {
  // The text is built in the scratch space the caller lends and the same pointer is returned, so
  // nothing is allocated or handed over. FormatTo cuts it to the capacity. For {1, 2} it writes
  // "(1,2)".
  static const char* Render(const Point& p, char* scratch, size_t capacity) {
    FormatTo(scratch, capacity, "(%1,%2)", p.x, p.y);
    return scratch;
  }
};

namespace {

TEST(Format, TextRendererTypes) {
  EXPECT_EQ(Format("%1", Point{1, 2}), "(1,2)");
  // The width applies to the rendered text: "(3,4)" has five characters, so three spaces fill it
  // up to eight.
  EXPECT_EQ(Format("[%1$8s]", Point{3, 4}), "[   (3,4)]");
  // The star takes the first argument, the Point, as its width. That stops the output, so neither
  // the 1 nor the closing 'b' appears.
  EXPECT_EQ(Format("a%*sb", Point{0, 0}, 1), "a") << "a text type cannot supply a width";
}

}  // namespace
}  // namespace Varn
