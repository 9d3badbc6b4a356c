// MsgPackTest.cpp - format families, truncation messages and positions, keys, nil
// handling, trailing bytes and nesting.
#include "encodings/MsgPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encodings/DecodeLimits.h"
#include "encodings/Json.h"

namespace Varn {
namespace {

// Flat outcome of one decode, so a test can compare plain strings and numbers without touching the
// result object.
struct Decoded {
  // One field serves both outcomes, so its text means nothing until `ok` has been read: a failing
  // row compares it with an error message, a passing one with JSON.
  std::string json;   // compact JSON of the value, or the error text
  size_t consumed;
  bool ok;
};

// Runs the decoder once and copies out what the tests compare. Value() is read only when the
// result is ok and GetError() only when it is not. `consumed` starts at 0, so it holds a defined
// number even if the decoder leaves it alone.
Decoded Decode(std::vector<uint8_t> bytes) {
  size_t consumed = 0;
  BindingResult result = FromMsgPack(bytes.data(), bytes.size(), &consumed);
  return {result.IsOk() ? ToJson(result.Value()) : result.GetError(), consumed, result.IsOk()};
}

// Each row checks one input from three sides: the JSON text, the number of bytes read and the type
// of the root value.
TEST(FromMsgPack, Families) {
  struct Row {
    std::vector<uint8_t> bytes;
    const char* json;
    size_t consumed;
    // Separates values whose JSON looks the same: 0x05 and 0xcc 0x05 both print 5, yet the first
    // must be Signed and the second Unsigned.
    BindingProperty::Type type;
  };
  using T = BindingProperty::Type;
  // Multi-byte numbers are big-endian: 0xcd 0x01 0x00 is 1 * 256 + 0 = 256, with 3 bytes consumed.
  // The repeated-key rows fix the merge rule: a later scalar replaces the earlier one, a later nil
  // keeps it, and arrays join, so [1] followed by [2] gives [1,2].
  const Row rows[] = {
      {{0x05}, "5", 1, T::Signed},
      {{0xff}, "-1", 1, T::Signed},
      {{0xe0}, "-32", 1, T::Signed},
      {{0xcc, 0x05}, "5", 2, T::Unsigned},
      {{0xcd, 0x01, 0x00}, "256", 3, T::Unsigned},
      {{0xce, 0, 1, 0, 0}, "65536", 5, T::Unsigned},
      {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "18446744073709551615", 9, T::Unsigned},
      {{0xd0, 0x80}, "-128", 2, T::Signed},
      {{0xd1, 0xff, 0xfe}, "-2", 3, T::Signed},
      {{0xd2, 0xff, 0xff, 0xff, 0xfd}, "-3", 5, T::Signed},
      {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808", 9, T::Signed},
      {{0xca, 0x3f, 0xc0, 0, 0}, "1.5", 5, T::Float},
      {{0xcb, 0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}, "3.141592653589793", 9, T::Float},
      {{0xc2}, "false", 1, T::Bool},
      {{0xc3}, "true", 1, T::Bool},
      {{0xa2, 'h', 'i'}, "\"hi\"", 3, T::String},
      {{0xd9, 0x01, 'x'}, "\"x\"", 3, T::String},
      {{0xda, 0x00, 0x01, 'y'}, "\"y\"", 4, T::String},
      {{0xc4, 0x02, 'f', 'o'}, "\"Zm8=\"", 4, T::Blob},
      {{0x93, 0x01, 0x02, 0x03}, "[1,2,3]", 4, T::Collection},
      {{0xdc, 0x00, 0x01, 0xc0}, "[null]", 4, T::Collection},
      {{0x81, 0xa1, 'a', 0xc3}, "{\"a\":true}", 4, T::Structure},
      {{0x82, 0xa1, 'a', 0xc0, 0xa1, 'b', 0x90}, "{\"a\":null,\"b\":[]}", 7, T::Structure},
      {{0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}, "{\"a\":2}", 7, T::Structure},
      {{0x82, 0xa1, 'a', 0x91, 0x01, 0xa1, 'a', 0x91, 0x02}, "{\"a\":[1,2]}", 9, T::Structure},
      // Keys out of order, repeated ones folded into their first occurrence.
      {{0x83, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02, 0xa1, 'a', 0xc0}, "{\"a\":2,\"b\":1}", 10, T::Structure},
      {{0x83, 0xa1, 'a', 0x81, 0xa1, 'y', 0x01, 0xa1, 'b', 0x02, 0xa1, 'a', 0x81, 0xa1, 'x', 0x03},
       "{\"a\":{\"x\":3,\"y\":1},\"b\":2}", 16, T::Structure},
      {{0x05, 0x06, 0x07}, "5", 1, T::Signed},
      {{0xc0}, "", 1, T::Empty},
      {{}, "", 0, T::Empty},
  };
  for (const Row& row : rows) {
    // Declared inside the loop so that a count left by the previous row cannot satisfy this one.
    size_t consumed = 0;
    BindingResult result = FromMsgPack(row.bytes.data(), row.bytes.size(), &consumed);
    // ASSERT rather than EXPECT: it leaves the test on failure, so Value() below is never called
    // on a failed result.
    ASSERT_TRUE(result.IsOk()) << row.json << ": " << result.GetError();
    EXPECT_EQ(ToJson(result.Value()), row.json);
    // Bytes after the first complete value are not an error. For 0x05 0x06 0x07 the count must
    // stop at 1, which tells a caller where the rest begins.
    EXPECT_EQ(consumed, row.consumed) << row.json;
    EXPECT_EQ(result.Value().GetType(), row.type) << row.json;
  }
}

// The whole message is compared, so both the wording and the reported position are part of what
// this test fixes.
TEST(FromMsgPack, Errors) {
  struct Row {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // Positions count from 0 and mostly name the byte after the format or length bytes already read:
  // 0xcd 0x01 reports 1, where the number's bytes start, and 0xc5 0x00 0x04 reports 3, after the
  // two length bytes. When input ends inside a container, the position equals the input's size, as
  // in 0x92 0x01 with 2.
  const Row rows[] = {
      {{0x81, 0x01, 0x02}, "Invalid MessagePack data at position 2. Map keys must be strings."},
      {{0xcd, 0x01}, "Invalid MessagePack data. 16-bit integer value at position 1 is truncated."},
      {{0xcc}, "Invalid MessagePack data. 8-bit integer value at position 1 is truncated."},
      {{0xd2, 0, 0}, "Invalid MessagePack data. 32-bit integer value at position 1 is truncated."},
      {{0xca, 0}, "Invalid MessagePack data. 32-bit integer value at position 1 is truncated."},
      {{0xcb}, "Invalid MessagePack data. 64-bit integer value at position 1 is truncated."},
      {{0xd9}, "Invalid MessagePack data. 8-bit integer value at position 1 is truncated."},
      {{0xdc, 0x00}, "Invalid MessagePack data. 16-bit integer value at position 1 is truncated."},
      {{0xdf, 0, 0}, "Invalid MessagePack data. 32-bit integer value at position 1 is truncated."},
      {{0xa3, 'a'}, "Invalid MessagePack data. String of size 3 at position 1 is truncated."},
      {{0x81, 0xa2, 'k'}, "Invalid MessagePack data. String of size 2 at position 2 is truncated."},
      {{0xc5, 0x00, 0x04, 1}, "Invalid MessagePack data. Raw bytes of size 4 at position 3 are truncated."},
      {{0xd4, 0x00, 0x00}, "Invalid MessagePack data at position 1."},
      {{0xc1}, "Invalid MessagePack data at position 1."},
      // Input that ends while an array or map still waits for items is a partial value:
      // it fails, nothing of it kept. Mended: these decoded as what was read, and a map
      // announcing 4,294,967,295 entries with none present saved an empty record.
      {{0x92, 0x01}, "Invalid MessagePack data. The input ends inside an array or map at position 2."},
      {{0x82, 0xa1, 'a', 0x01, 0xa1, 'b'},
       "Invalid MessagePack data. The input ends inside an array or map at position 6."},
      {{0x81, 0xa1, 'a', 0x93, 0x01}, "Invalid MessagePack data. The input ends inside an array or map at position 5."},
      {{0x83, 0xa1, 'b', 0x01, 0xa1, 'a', 0x82, 0xa1, 'z', 0x01, 0xa1, 'y', 0x02},
       "Invalid MessagePack data. The input ends inside an array or map at position 13."},
      {{0xdf, 0xff, 0xff, 0xff, 0xff}, "Invalid MessagePack data. The input ends inside an array or map at position 5."},
      {{0xdd, 0x00, 0x00, 0x00, 0x02, 0x90}, "Invalid MessagePack data. The input ends inside an array or map at position 6."},
      {{0x91}, "Invalid MessagePack data. The input ends inside an array or map at position 1."},
      {{0x81}, "Invalid MessagePack data. The input ends inside an array or map at position 1."},
      {{0x91, 0xc7, 0x01, 0x01, 0x00}, "Invalid MessagePack data at position 2."},
      // Texts leave the plug-in NUL-terminated: a NUL inside one is refused, never cut.
      {{0xa7, 'a', 'b', 'c', 0, 'd', 'e', 'f'}, "Invalid MessagePack data. String at position 1 holds a NUL character."},
      {{0x81, 0xa2, 'k', 0, 0x01}, "Invalid MessagePack data. String at position 2 holds a NUL character."},
      {{0xd9, 0x01, 0x00}, "Invalid MessagePack data. String at position 2 holds a NUL character."},
  };
  // Only EXPECT is used here, so one wrong message does not hide the rows after it.
  for (const Row& row : rows) {
    Decoded d = Decode(row.bytes);
    EXPECT_FALSE(d.ok) << row.error;
    EXPECT_EQ(d.json, row.error);
  }
}

// Deeper nesting than the project's limit is refused before the tree grows past it.
TEST(FromMsgPack, NestingLimit) {
  // Each 0x91 opens an array of one element, so this nests exactly as deep as the limit allows.
  std::vector<uint8_t> fits(kMaxNestingDepth, 0x91);
  // The innermost array still waits for its element; without this byte the input would fail as
  // incomplete instead of testing the limit.
  fits.push_back(0x01);
  EXPECT_EQ(Decode(fits).json, std::string(kMaxNestingDepth, '[') + "1" + std::string(kMaxNestingDepth, ']'));
  // No innermost value follows, so this input is both too deep and incomplete. Expecting the
  // nesting message shows that depth is checked while containers open, before the end of input is
  // reached.
  std::vector<uint8_t> deep(100000, 0x91);
  Decoded d = Decode(deep);
  EXPECT_FALSE(d.ok);
  // Searches for the message instead of comparing the whole text, so anything the decoder puts
  // around it does not matter.
  EXPECT_NE(d.json.find(kNestingTooDeepMessage), std::string::npos) << d.json;
  std::vector<uint8_t> maps;
  // Each three-byte group is a map with one entry, key "a", whose value is the next group: 1000
  // nested maps in 3000 bytes. This covers the limit for maps as well as arrays, and needs
  // kMaxNestingDepth to stay below 1000.
  for (int i = 0; i < 1000; ++i) maps.insert(maps.end(), {0x81, 0xa1, 'a'});
  EXPECT_NE(Decode(maps).json.find(kNestingTooDeepMessage), std::string::npos) << "refused before its end is missed";
}

}  // namespace
}  // namespace Varn
