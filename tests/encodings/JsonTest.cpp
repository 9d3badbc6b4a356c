// JsonTest.cpp - layout, escapes and number forms of the writer; mapping, duplicate
// keys, nesting and messages of the reader.
#include "encodings/Json.h"

#include <gtest/gtest.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "binding/Base64.h"
#include "binding/BuiltinTypes.h"
#include "diagnostics/MemoryCounters.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

using Type = BindingProperty::Type;

// Decodes text the test expects to be valid and moves the value out of the result. A failure is
// recorded with EXPECT because gtest's ASSERT macros return without a value, which a function
// returning a property cannot do.
BindingProperty Parse(const std::string& text) {
  BindingResult result = FromJson(text);
  EXPECT_TRUE(result.IsOk()) << text << ": " << result.GetError();
  return std::move(result.Value());
}

TEST(ToJson, Layouts) {
  BindingProperty empty;
  // Only an empty root is written as no text at all; an empty property inside a container is
  // written as null.
  EXPECT_EQ(ToJson(empty), "");
  BindingProperty oneNull;
  oneNull.Append();
  EXPECT_EQ(ToJson(oneNull), "[null]");
  // The third argument selects the layout: a non-empty newline string gives one item per line,
  // indented by four spaces per level, with no newline at the end.
  EXPECT_EQ(ToJson(oneNull, nullptr, "\n"), "[\n    null\n]");

  BindingProperty object;
  // MemberRef makes the property a structure and creates the member if needed. The second call for
  // "b" returns the same list, so it grows to two elements. "b" is set before "a", yet the text
  // has "a" first, since members are kept in key order.
  object.MemberRef("b").Append().SetBool(true);
  object.MemberRef("b").Append().SetString("x");
  object.MemberRef("a").SetUint64(1);
  EXPECT_EQ(ToJson(object), R"({"a":1,"b":[true,"x"]})");
  EXPECT_EQ(ToJson(object, nullptr, "\r\n"),
            "{\r\n    \"a\": 1,\r\n    \"b\": [\r\n        true,\r\n        \"x\"\r\n    ]\r\n}");
  EXPECT_EQ(ToJson(object, nullptr, ""), R"({"a":1,"b":[true,"x"]})") << "an empty newline is compact";

  // MakeCollection and MakeStructure give containers that are empty but typed, so they are written
  // as [] and {} rather than null, and stay on one line in the indented layout.
  BindingProperty containers;
  containers.MemberRef("list").MakeCollection();
  containers.MemberRef("map").MakeStructure();
  EXPECT_EQ(ToJson(containers, nullptr, "\n"), "{\n    \"list\": [],\n    \"map\": {}\n}");
}

TEST(ToJson, ScalarsAndEscapes) {
  struct Row {
    BindingProperty value;
    const char* json;
  };
  // Lets a table row build its value in place: it applies the row's setter to a new property and
  // returns that.
  auto make = [](auto set) {
    BindingProperty v;
    set(v);
    return v;
  };
  // Doubles keep a fraction or an exponent, so 3 becomes 3.0 and reads back as a Float. Plain
  // digits are used up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent. JSON has
  // no NaN, so it becomes null. Control characters, quotes and backslashes are escaped, while the
  // slash, 0x7f and UTF-8 bytes pass unchanged. The text with a NUL inside is given its length of
  // 7, as a plain C string would end after "a".
  const Row rows[] = {
      {make([](BindingProperty& v) { v.SetDouble(3); }), "3.0"},
      {make([](BindingProperty& v) { v.SetDouble(1e21); }), "1e21"},
      {make([](BindingProperty& v) { v.SetDouble(1e20); }), "100000000000000000000.0"},
      {make([](BindingProperty& v) { v.SetDouble(0.000001); }), "0.000001"},
      {make([](BindingProperty& v) { v.SetDouble(0.0000001); }), "1e-7"},
      {make([](BindingProperty& v) { v.SetDouble(0.0); }), "0.0"},
      {make([](BindingProperty& v) { v.SetDouble(-0.0); }), "-0.0"},
      {make([](BindingProperty& v) { v.SetDouble(1.234e30); }), "1.234e30"},
      {make([](BindingProperty& v) { v.SetDouble(NAN); }), "null"},
      {make([](BindingProperty& v) { v.SetInt64(INT64_MIN); }), "-9223372036854775808"},
      {make([](BindingProperty& v) { v.SetUint64(UINT64_MAX); }), "18446744073709551615"},
      // Either side of the 32-bit bounds.
      {make([](BindingProperty& v) { v.SetInt64(INT32_MIN); }), "-2147483648"},
      {make([](BindingProperty& v) { v.SetInt64(int64_t{INT32_MIN} - 1); }), "-2147483649"},
      {make([](BindingProperty& v) { v.SetInt64(INT32_MAX); }), "2147483647"},
      {make([](BindingProperty& v) { v.SetInt64(int64_t{INT32_MAX} + 1); }), "2147483648"},
      {make([](BindingProperty& v) { v.SetUint64(UINT32_MAX); }), "4294967295"},
      {make([](BindingProperty& v) { v.SetUint64(uint64_t{UINT32_MAX} + 1); }), "4294967296"},
      {make([](BindingProperty& v) { v.SetBool(false); }), "false"},
      {make([](BindingProperty& v) { v.SetString("\t\"\x01/\x7f\xc3\xa9\\"); }), "\"\\t\\\"\\u0001/\x7f\xc3\xa9\\\\\""},
      {make([](BindingProperty& v) { v.SetString(std::string("a\0b\n\r\b\f", 7)); }), "\"a\\u0000b\\n\\r\\b\\f\""},
      {make([](BindingProperty& v) { v.SetBlob(std::vector<uint8_t>{'f', 'o'}); }), "\"Zm8=\""},
      {make([](BindingProperty& v) { v.SetEnum({7, nullptr}); }), "7"},
      {make([](BindingProperty& v) { v.SetEnum({-2, &StaticType::Info<BindingAsyncState::Type>()}); }), "-2"},
  };
  for (const Row& row : rows) EXPECT_EQ(ToJson(row.value), row.json);
}

/// A tree of every kind the writer meets: numbers from random bits (subnormals, huge
/// exponents, negative zero), texts of random bytes (controls, quotes, backslashes,
/// 0x7f and above), empty and nested containers.
void RandomTree(std::mt19937_64& random, BindingProperty& value, int depth) {
  // Texts have 0 to 11 bytes. The table's size less one drops only the terminator the compiler
  // adds, so the NUL written at the end of the literal can still be drawn. The bytes need not form
  // valid UTF-8.
  auto text = [&] {
    static const char kBytes[] = "ab\"\\/\x01\x1f\x7f\x80\xc3\xa9\b\f\n\r\t \x00";
    std::string t(random() % 12, ' ');
    for (char& c : t) c = kBytes[random() % (sizeof(kBytes) - 1)];
    return t;
  };
  // Cases 9 and 10 make containers and can be drawn only below depth 5. At depth 5 the choice is
  // among 0 to 8, all scalars, which ends the recursion.
  switch (random() % (depth < 5 ? 11 : 9)) {
    case 0: value.Clear(); break;
    case 1: value.SetBool(random() % 2); break;
    // The random shift spreads the magnitudes: a shift of 0 keeps all 64 bits, a shift of 63
    // leaves only 0 or -1. Without it nearly every number would be about 19 digits long.
    case 2: value.SetInt64(static_cast<int64_t>(random()) >> (random() % 64)); break;
    case 3: value.SetUint64(random() >> (random() % 64)); break;
    case 4: {
      // Copying random bits into a double reaches exponents that ordinary arithmetic would rarely
      // give. Infinities and NaN are replaced by a multiple of 1/8 from 0 to 124.875, since
      // RapidJSON's writers by default write no value for them while ToJson writes null.
      uint64_t bits = random();
      double real;
      std::memcpy(&real, &bits, sizeof real);
      value.SetDouble(std::isfinite(real) ? real : (random() % 1000) / 8.0);
      break;
    }
    case 5:
    case 6: value.SetString(text()); break;
    case 7: {
      std::string bytes = text();
      value.SetBlob(bytes.data(), bytes.size());
      break;
    }
    case 8: value.SetEnum({static_cast<int32_t>(random()), nullptr}); break;
    case 9: {
      value.MakeCollection();
      // Each element is filled before the next Append, so the reference to it is not needed once
      // the list grows.
      for (size_t n = random() % 4; n > 0; --n) RandomTree(random, value.Append(), depth + 1);
      break;
    }
    default: {
      value.MakeStructure();
      // Short random keys can repeat, the empty one above all. MemberRef then returns the existing
      // member, which is filled again, so the structure may end up with fewer than n members.
      for (size_t n = random() % 4; n > 0; --n) RandomTree(random, value.MemberRef(text()), depth + 1);
      break;
    }
  }
}

/// The same tree through one of RapidJSON's writers.
template <typename Writer>
void WriteWithRapidJson(Writer& writer, const BindingProperty& value) {
  using Type = BindingProperty::Type;
  // Walks the tree recursively and mirrors the choices ToJson makes without a registry: blobs as
  // Base64 text, enums as their number and an empty property as null. A change to one of those
  // choices in ToJson has to be made here too, or the comparison fails.
  switch (value.GetType()) {
    case Type::Bool: writer.Bool(value.GetBool()); return;
    case Type::Signed: writer.Int64(value.GetInt64()); return;
    case Type::Unsigned: writer.Uint64(value.GetUint64()); return;
    case Type::Float: writer.Double(value.GetDouble()); return;
    case Type::String:
      // The length is passed along because the text may hold NUL characters, at which a plain C
      // string would end.
      writer.String(value.GetString().data(), static_cast<rapidjson::SizeType>(value.GetString().size()));
      return;
    case Type::Blob: {
      std::string text = Base64Encode(value.GetBlob().data(), value.GetBlob().size());
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return;
    }
    case Type::Enum: writer.Int64(value.GetEnum().value); return;
    case Type::Collection:
      writer.StartArray();
      for (const BindingProperty& element : value) WriteWithRapidJson(writer, element);
      writer.EndArray();
      return;
    case Type::Structure:
      writer.StartObject();
      // RapidJSON writes members in the order it is handed them, so the two texts can match only
      // if Members() iterates in the order ToJson uses.
      for (const auto& member : value.Members()) {
        writer.Key(member.key.data(), static_cast<rapidjson::SizeType>(member.key.size()));
        WriteWithRapidJson(writer, member.value);
      }
      writer.EndObject();
      return;
    default: writer.Null(); return;
  }
}

// The writer's text is byte for byte what RapidJSON's Writer and PrettyWriter write for
// the same tree, compact and indented, with either line end.
TEST(ToJson, SameTextAsRapidJsonWriters) {
  // The seed is fixed and the standard defines this generator's sequence, so the round number in a
  // failure message leads back to the same tree.
  std::mt19937_64 random(2024);
  for (int round = 0; round < 2000; ++round) {
    BindingProperty tree;
    RandomTree(random, tree, 0);
    if (tree.IsEmpty()) continue;  // written as "" rather than null
    rapidjson::StringBuffer compact, indented;
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    WriteWithRapidJson(writer, tree);
    rapidjson::PrettyWriter<rapidjson::StringBuffer> pretty(indented);
    pretty.SetIndent(' ', 4);
    WriteWithRapidJson(pretty, tree);
    // Comparing with a C string is enough here: a NUL inside a text is written as an escape, so
    // the output holds no raw NUL byte.
    ASSERT_EQ(ToJson(tree), compact.GetString()) << round;
    ASSERT_EQ(ToJson(tree, nullptr, "\n"), indented.GetString()) << round;
    std::string crlf;
    // Line ends within texts are escaped, so each raw '\n' in the indented output is a layout line
    // end and can be replaced blindly.
    for (char c : std::string(indented.GetString())) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_EQ(ToJson(tree, nullptr, "\r\n"), crlf) << round;
  }
}

// Long texts are written a piece at a time: the same text either side of a piece's end,
// with escapes across it, and without asking for room for every byte escaped at once.
TEST(ToJson, LongTexts) {
  // The lengths lie around multiples of 4096. The control character in the middle takes six bytes
  // when escaped: for 8191 it is at index 4095, for 8193 at index 4096, so it falls on either side
  // of that boundary. The backslash puts another escape on the last byte. The fills cover text
  // with no escapes and text where every byte needs one.
  for (size_t length : {4095u, 4096u, 4097u, 8191u, 8193u, 20000u}) {
    for (char fill : {'a', '\n', '"'}) {
      std::string text(length, fill);
      text[length / 2] = '\x01';
      text[length - 1] = '\\';
      BindingProperty tree;
      tree.MemberRef("text").SetString(text);
      // "next" sorts before "text", so the long text begins after other output instead of near the
      // very start.
      tree.MemberRef("next").SetString("after");
      rapidjson::StringBuffer compact;
      rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
      WriteWithRapidJson(writer, tree);
      ASSERT_EQ(ToJson(tree), compact.GetString()) << length << " of " << int(fill);
    }
  }
  // Plain text needs no escape: the writing takes about twice its length (the growing
  // buffer, then the answer's copy), not six times.
  const size_t length = size_t{8} << 20;
  BindingProperty value;
  value.SetString(std::string(length, 'x'));
  // Read after the value is filled, so the source text already counts as in use and only what the
  // writing adds is measured.
  MemorySnapshot before = ReadMemoryCounters();
  uint64_t inUse = before.bytesAllocated - before.bytesFreed;
  // The recorded peak covers the whole process so far. If it already lies more than 32 MB (4 times
  // 8 MB) above the present use, the check below would fail whatever ToJson does. Four times the
  // length separates the expected two from the six that full escaping would need.
  if (before.peakBytesInUse > inUse + 4 * length) GTEST_SKIP() << "an earlier peak hides this one";
  std::string written = ToJson(value);
  // The two extra characters are the quotes.
  EXPECT_EQ(written.size(), length + 2);
  EXPECT_LT(ReadMemoryCounters().peakBytesInUse, inUse + 4 * length);
}

TEST(ToJson, EnumNamesAndRecords) {
  BindingRegistry registry;
  registry.RegisterBuiltins();
  BindingProperty state;
  // An enum property holds a number and its type. The name is written only when a registry is
  // passed and the type has a name for the number; otherwise the number is written.
  state.SetEnum({4, &StaticType::Info<BindingAsyncState::Type>()});
  EXPECT_EQ(ToJson(state, &registry), "\"Succeeded\"");
  EXPECT_EQ(ToJson(state), "4") << "without a registry, the number";
  state.SetEnum({9, &StaticType::Info<BindingAsyncState::Type>()});
  EXPECT_EQ(ToJson(state, &registry), "9") << "no name for the value";

  // This overload converts a registered record to a property first, so it can fail. On success the
  // result holds the JSON as a string property, hence GetString.
  BindingAsyncFailureEvent failure{12, "boom"};
  BindingResult text = ToJson(failure, registry);
  ASSERT_TRUE(text.IsOk());
  EXPECT_EQ(text.Value().GetString(), R"({"asyncToken":12,"error":"boom"})");
  struct NotRegistered {
    int32_t x = 0;
  };
  BindingResult refused = ToJson(NotRegistered{}, registry);
  // Finding the text at position 0 with rfind tests for a prefix. The message is checked in three
  // pieces because the full spelling of a local type's name can differ between compilers.
  EXPECT_EQ(refused.GetError().rfind("Failed to convert type \"", 0), 0u);
  EXPECT_NE(refused.GetError().find("NotRegistered"), std::string::npos);
  EXPECT_NE(refused.GetError().find("\" to BindingProperty for serialization"), std::string::npos);
}

TEST(FromJson, EmptyDocuments) {
  // Blank text is a success with an empty value, the same as an explicit null.
  for (const char* text : {"", "   ", "\n", "null", " null "}) {
    BindingResult result = FromJson(text);
    EXPECT_TRUE(result.IsOk()) << text;
    EXPECT_TRUE(result.Value().IsEmpty()) << text;
  }
}

TEST(FromJson, Numbers) {
  // The form of a number decides its type: whole without a minus is Unsigned, whole with a minus
  // is Signed, and a fraction makes it Float. 18446744073709551616 is 2^64, one more than 64 bits
  // can hold, so it becomes a Float, which represents it exactly. "-0" is a Signed 0 and loses its
  // sign; "-0.0" keeps it.
  BindingProperty v = Parse("[1, -1, 1.5, 18446744073709551615, -9223372036854775808, 18446744073709551616, 0, -0, -0.0]");
  ASSERT_EQ(v.Size(), 9u);
  EXPECT_EQ(v.Element(0).GetType(), Type::Unsigned);
  EXPECT_EQ(v.Element(0).GetUint64(), 1u);
  EXPECT_EQ(v.Element(1).GetInt64(), -1);
  EXPECT_EQ(v.Element(2).GetDouble(), 1.5);
  EXPECT_EQ(v.Element(3).GetUint64(), UINT64_MAX);
  EXPECT_EQ(v.Element(4).GetInt64(), INT64_MIN);
  EXPECT_EQ(v.Element(5).GetType(), Type::Float);
  EXPECT_EQ(v.Element(5).GetDouble(), 18446744073709551616.0);
  EXPECT_EQ(v.Element(6).GetType(), Type::Unsigned);
  EXPECT_EQ(v.Element(7).GetType(), Type::Signed);
  EXPECT_EQ(v.Element(7).GetInt64(), 0);
  EXPECT_EQ(v.Element(8).GetType(), Type::Float);
  // Comparing values would not do, as -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(v.Element(8).GetDouble()));
}

TEST(FromJson, DuplicateKeysMerge) {
  struct Row {
    const char* json;
    const char* a;  // compact JSON of member a
  };
  // A later scalar replaces the earlier value, a later null leaves it alone, lists are joined and
  // structures are merged member by member by the same rules. Values of different kinds replace
  // each other, so order matters: [1], then {"q":1}, then [2] gives [2], because the structure
  // discarded the first list before the second arrived.
  const Row rows[] = {
      {R"({"a":1,"a":2})", "2"},
      {R"({"a":1,"a":null})", "1"},
      {R"({"a":[1],"a":[2]})", "[1,2]"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"x":1,"y":2})"},
      {R"({"a":[1],"a":2})", "2"},
      // Three and more occurrences, among other keys, fold in order.
      {R"({"b":1,"a":{"x":1},"c":2,"a":{"y":2},"a":null,"a":{"x":3}})", R"({"x":3,"y":2})"},
      {R"({"a":{"x":[1]},"a":{"z":0,"x":[2]},"a":{"x":[3]}})", R"({"x":[1,2,3],"z":0})"},
      {R"({"a":{"x":1},"a":5,"a":{"y":2}})", R"({"y":2})"},
      {R"({"a":[1],"a":{"q":1},"a":[2]})", "[2]"},
      {R"({"a":{"y":1,"x":2,"y":{"p":1},"y":{"q":2}}})", R"({"x":2,"y":{"p":1,"q":2}})"},
  };
  for (const Row& row : rows) EXPECT_EQ(ToJson(Parse(row.json).Member("a")), row.a) << row.json;
}

TEST(FromJson, MembersInKeyOrder) {
  // Keys are ordered by their bytes: the empty key first, "B" before "a", and a key before any
  // longer one it begins. The "longkey_" keys share their first eight characters, so only what
  // follows can order them, and "longkey_10" comes before "longkey_2". Among the records,
  // {"b":5,"b":6} has two members like its neighbours but must be folded, not given their order.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"z":1,"b":2,"a":3,"b":4})", R"({"a":3,"b":4,"z":1})"},
      {R"({"B":1,"ab":2,"a":3,"":4})", R"({"":4,"B":1,"a":3,"ab":2})"},
      {R"([{"longkey_2":1,"longkey_1":2,"longkey_10":3}])", R"([{"longkey_1":2,"longkey_10":3,"longkey_2":1}])"},
      {R"({"c":1,"b":2,"a":3})", R"({"a":3,"b":2,"c":1})"},
      // In order but for a key given twice: folded like any repeated key.
      {R"({"a":1,"b":2,"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {R"({"a":{"y":1},"b":2,"a":{"x":2}})", R"({"a":{"x":2,"y":1},"b":2})"},
      // Records one after the other: an order found once serves the next record with the
      // same keys, and only that one (same count and prefixes, no text deciding).
      {R"([{"b":1,"a":2},{"b":3,"a":4},{"b":5,"b":6},{"d":1,"c":2},{"b":1,"a":2,"c":0},)"
       R"({"longkey_2":1,"longkey_1":2},{"longkey_2":3,"longkey_1":4},{"b":7,"a":8}])",
       R"([{"a":2,"b":1},{"a":4,"b":3},{"b":6},{"c":2,"d":1},{"a":2,"b":1,"c":0},)"
       R"({"longkey_1":2,"longkey_2":1},{"longkey_1":4,"longkey_2":3},{"a":8,"b":7}])"},
  };
  for (const auto& [json, expected] : rows) {
    BindingProperty v = Parse(json);
    EXPECT_EQ(ToJson(v), expected) << json;
    // A copy must keep the same order and the merged members.
    BindingProperty copy(v);
    EXPECT_EQ(ToJson(copy), expected) << json;
  }
}

// Many members out of order, repeated keys among them.
TEST(FromJson, ManyMembersOutOfOrder) {
  std::string json = "{", expected = "{";
  // Every member leaves a comma behind it, so the line below can add its repeated keys and close
  // the object.
  for (int i = 99; i >= 0; --i) json += "\"k" + std::to_string(i) + "\":{\"v\":" + std::to_string(i) + "},";
  // "k42" now occurs three times and folds to {"v":42,"w":[1,2]}; the null for "k7" leaves its
  // {"v":7} as it was.
  json += R"("k42":{"w":[1]},"k7":null,"k42":{"w":[2]}})";
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  // Sorted as text, not by number: k1, k10, k11 and so on come before k2.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    std::string number = key.substr(1);
    expected += (expected.size() > 1 ? ",\"" : "\"") + key + "\":{\"v\":" + number +
                (key == "k42" ? ",\"w\":[1,2]}" : "}");
  }
  expected += "}";
  EXPECT_EQ(ToJson(Parse(json.c_str())), expected);
}

// A decoded small event lives in its arena's first chunk: one block of 1 KB.
TEST(FromJson, SmallDocumentTakesOneChunk) {
  // The literal is compact with its keys in order, exactly as ToJson writes, so the round trip
  // below can compare against it directly.
  const char* event =
      R"({"data":{"accountId":2746612,"connected":true,"error":null,"idToken":"eyJraWQiOiJzMSIsImFsZyI6IlJTMjU2In0.1",)"
      R"("isNewPlayer":false,"puuid":"5d5f1c06-7d0c-5a4a-b0a7-3cfa2f7e7c11","state":"SUCCEEDED","summonerId":19284756,)"
      R"("userAuthToken":"c2e7a6b1f0d94e4b8a7f"},"eventType":"Update","uri":"/pex-login/v1/session"})";
  (void)FromJson(event);  // anything done once per process happens here
  MemorySnapshot before = ReadMemoryCounters();
  {
    BindingResult result = FromJson(event);
    ASSERT_TRUE(result.IsOk());
    // Checked before the other expectations, since writing the JSON text allocates too and would
    // raise the count.
    EXPECT_EQ(ReadMemoryCounters().allocations - before.allocations, 1u);
    EXPECT_EQ(result.Value().Arena()->PagesHeld(), 0u);
    EXPECT_EQ(result.Value().Arena()->BytesHeld(), 1024u);
    EXPECT_EQ(result.Value().Member("data").Member("puuid").GetString(), "5d5f1c06-7d0c-5a4a-b0a7-3cfa2f7e7c11");
    EXPECT_EQ(ToJson(result.Value()), event);
  }
  // The inner block has ended, so the result and its arena are gone, and every byte allocated
  // since the first snapshot must have been freed.
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
}

// Mended: a string or key that decodes to a NUL character is refused, never cut (texts
// leave the plug-in NUL-terminated). A NUL byte in the text itself still ends it.
TEST(FromJson, NulCharactersInTexts) {
  struct Row {
    const char* json;
    const char* error;  // "" for a success
  };
  // The offset lies just past the closing quote of the text that holds the NUL. In the first row
  // that text's opening quote is at 5 and its closing quote at 18, hence 19. In the last row the
  // first value only looks like a NUL escape, so the offset points past the second.
  const Row rows[] = {
      {R"({"a":"abc\u0000def"})", "Error: A text holds a NUL character. at offset 19."},
      {R"({"k\u0000ey":1})", "Error: A text holds a NUL character. at offset 12."},
      {R"(["\u0000"])", "Error: A text holds a NUL character. at offset 9."},
      {R"({"x":"\u00e9\n"})", ""},
      // An escaped backslash before "u0000" is no NUL: the text keeps the six characters.
      {R"({"x":"\\u0000"})", ""},
      {R"({"x":"\\u0000","y":"\u0000"})", "Error: A text holds a NUL character. at offset 27."},
  };
  for (const Row& row : rows) {
    BindingResult result = FromJson(row.json);
    EXPECT_EQ(result.IsOk() ? std::string() : result.GetError(), row.error) << row.json;
  }
  // The NUL escape after many escapes close together, and after as many far apart: the
  // document is searched either way.
  for (const std::string& gap : {std::string(), std::string(300, 'x')}) {
    std::string json = "[";
    // Each element is the gap followed by an escaped quote, so 200 escapes stand 5 characters
    // apart with no gap and 305 apart with the long one.
    for (int i = 0; i < 200; ++i) json += "\"" + gap + "\\\"\",";
    // The same escapes without a NUL must be accepted, which shows that the refusal below comes
    // from the last element alone.
    std::string clean = json + "\"end\"]";
    EXPECT_TRUE(FromJson(clean).IsOk()) << gap.size();
    BindingResult refused = FromJson(json + "\"\\u0000\"]");
    EXPECT_FALSE(refused.IsOk()) << gap.size();
    EXPECT_NE(refused.GetError().find("A text holds a NUL character."), std::string::npos) << refused.GetError();
  }
  EXPECT_EQ(Parse(R"({"x":"\u00e9\n"})").Member("x").GetString(), "\xc3\xa9\n");
  EXPECT_EQ(Parse(R"({"x":"\\u0000"})").Member("x").GetString(), "\\u0000");
  // The length of 11 counts 3 characters, the NUL and 7 more. Without it the string would end at
  // the NUL and the bytes after it would not be tested.
  std::string withNul("[1]\0garbage", 11);
  EXPECT_TRUE(FromJson(withNul).IsOk()) << "decoding stops at the first NUL byte";
}

TEST(FromJson, Errors) {
  struct Row {
    const char* json;
    const char* error;
  };
  // Comments, trailing commas and NaN are refused. White space is skipped before an error is
  // placed, so the offset names the unexpected character: in "[1 2]" it is 3, the digit 2, not the
  // space before it. An unclosed string is reported at the end of the text.
  const Row rows[] = {
      {"[1] 2", "Error: The document root must not follow by other values. at offset 4."},
      {R"({"a" 1})", "Error: Missing a colon after a name of object member. at offset 5."},
      {"[1,]", "Error: Invalid value. at offset 3."},
      {"// c\n1", "Error: Invalid value. at offset 0."},
      {"[1 2]", "Error: Missing a comma or ']' after an array element. at offset 3."},
      {"{1:2}", "Error: Missing a name for object member. at offset 1."},
      {"\"abc", "Error: Missing a closing quotation mark in string. at offset 4."},
      {"NaN", "Error: Invalid value. at offset 0."},
  };
  for (const Row& row : rows) EXPECT_EQ(FromJson(row.json).GetError(), row.error) << row.json;
  // 309 nines are almost 1e309, while the largest double is about 1.8e308. The offset is where the
  // number starts, not the digit at which it became too big.
  std::string huge = "[" + std::string(309, '9') + "]";
  EXPECT_EQ(FromJson(huge).GetError(), "Error: Number too big to be stored in double. at offset 1.");
}

// Nesting beyond the limit is refused before the reader's recursion can exhaust the stack.
TEST(FromJson, NestingLimit) {
  std::string deepest = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(FromJson(deepest).IsOk());
  std::string tooDeep = std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']');
  EXPECT_EQ(FromJson(tooDeep).GetError(),
            std::string("Error: ") + kNestingTooDeepMessage + " at offset " + std::to_string(kMaxNestingDepth + 1) + ".")
      << "the offset lies just past the bracket that opens one level too many";
  // Nested objects count towards the same limit as lists. This text never closes them, so it is
  // wrong in two ways, and the depth must be reported first.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_NE(FromJson(objects).GetError().find(kNestingTooDeepMessage), std::string::npos);
  EXPECT_NE(FromJson(std::string(100000, '[')).GetError().find(kNestingTooDeepMessage), std::string::npos)
      << "refused for its depth before its missing end";
}

TEST(FromJson, RoundTrip) {
  const char* text = R"({"a":[1,-2,3.5,"x",true,null,{}],"b":{"c":[]},"d":"\u0001"})";
  EXPECT_EQ(ToJson(Parse(text)), text);
}

}  // namespace
}  // namespace Varn
