// YamlTest.cpp - scalar resolution, tags, anchors and aliases, refusals and positions.
#include "encodings/Yaml.h"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/MemoryCounters.h"
#include "encodings/DecodeLimits.h"
#include "encodings/Json.h"

namespace Varn {
namespace {

using Type = BindingProperty::Type;

/// Compact JSON of the decoded value, or the error text.
std::string Yaml(const std::string& text) {
  BindingResult result = FromYaml(text);
  return result.IsOk() ? ToJson(result.Value()) : "error: " + result.GetError();
}

TEST(FromYaml, Scalars) {
  struct Row {
    const char* yaml;
    const char* json;
  };
  const Row rows[] = {
      {"", ""},
      {"---", ""},
      {"~", ""},
      {"a: 1", "{\"a\":1}"},
      {"a: -1", "{\"a\":-1}"},
      {"a: 1.5", "{\"a\":1.5}"},
      {"a: 1e3", "{\"a\":1000}"},
      {"a: 0x10", "{\"a\":16}"},
      {"a: 010", "{\"a\":10}"},
      {"a: yes", "{\"a\":true}"},
      {"a: Off", "{\"a\":false}"},
      {"a: \"yes\"", "{\"a\":\"yes\"}"},
      {"a: 'null'", "{\"a\":\"null\"}"},
      {"a:", "{\"a\":null}"},
      {"a: .inf", "{\"a\":\".inf\"}"},
      {"a: inf", "{\"a\":\"inf\"}"},
      {"a: 12abc", "{\"a\":\"12abc\"}"},
      // Spellings the float reader takes besides the common ones, and words that only
      // look like the start of one.
      {"a: +12", "{\"a\":12}"},
      {"a: +1.5", "{\"a\":1.5}"},
      {"a: .5", "{\"a\":0.5}"},
      {"a: -.5", "{\"a\":-0.5}"},
      {"a: 0x1p3", "{\"a\":8}"},
      {"a: -0x1.8p1", "{\"a\":-3}"},
      {"a: 1e-400", "{\"a\":0}"},
      {"a: 1e400", "{\"a\":\"1e400\"}"},
      {"a: -infinity", "{\"a\":\"-infinity\"}"},
      {"a: 1e", "{\"a\":\"1e\"}"},
      {"a: NULL", "{\"a\":null}"},
      {"a: nope", "{\"a\":\"nope\"}"},
      {"a: Y", "{\"a\":true}"},
      {"a: volume", "{\"a\":\"volume\"}"},
      {"a: 2026-12-15T10:00:00Z", "{\"a\":\"2026-12-15T10:00:00Z\"}"},
      {"a: 1.2.3", "{\"a\":\"1.2.3\"}"},
      {"a: 0X10", "{\"a\":16}"},
      {"a: -1e-400", "{\"a\":0}"},
      {"[1, two, \"3\"]", "[1,\"two\",\"3\"]"},
      {"\"\": 1", "{\"\":1}"},
      {"a: 18446744073709551615", "{\"a\":18446744073709551615}"},
      {"a: 9007199254740993", "{\"a\":9007199254740993}"},
      {"a: -9223372036854775808", "{\"a\":-9223372036854775808}"},
      {"a: 99999999999999999999", "{\"a\":100000000000000000000.0}"},
      {"a: !!int 12", "{\"a\":12}"},
      {"a: !!int -12", "{\"a\":-12}"},
      {"a: !!str 12", "{\"a\":\"12\"}"},
      {"a: !!float 2", "{\"a\":2.0}"},
      {"a: !!bool yes", "{\"a\":true}"},
      {"a: !!bool maybe", "{\"a\":null}"},
      {"a: |\n  line\n", "{\"a\":\"line\\n\"}"},
      {"1: x", "{\"1\":\"x\"}"},
  };
  for (const Row& row : rows) EXPECT_EQ(Yaml(row.yaml), row.json) << row.yaml;
  BindingResult exact = FromYaml("a: 9007199254740993");
  EXPECT_EQ(exact.Value().Member("a").GetUint64(), 9007199254740993u) << "integers are read exactly";
}

TEST(FromYaml, AnchorsAndAliases) {
  EXPECT_EQ(Yaml("a: &x [1, 2]\nb: *x"), "{\"a\":[1,2],\"b\":[1,2]}");
  BindingResult copies = FromYaml("a: &x [1, 2]\nb: *x");
  EXPECT_NE(&copies.Value().Member("a"), &copies.Value().Member("b"));
  EXPECT_EQ(Yaml("&k key: 1\nother: *k"), "{\"key\":1,\"other\":\"key\"}") << "an alias to a key anchor is its text";
  EXPECT_EQ(Yaml("a: &s text\n*s : 2"), "{\"a\":\"text\",\"text\":2}") << "an alias as a key gives the text";
  EXPECT_EQ(Yaml("- &v 5\n- *v"), "[5,5]");
  // Anchors inside mappings whose keys come out of order, reached while those mappings
  // are still open and after they have closed.
  EXPECT_EQ(Yaml("b: &x {q: 1, p: 2}\na: *x\nc: [*x]"),
            "{\"a\":{\"p\":2,\"q\":1},\"b\":{\"p\":2,\"q\":1},\"c\":[{\"p\":2,\"q\":1}]}");
  EXPECT_EQ(Yaml("z:\n  y: &v 5\n  x: *v\n  w: [*v]\nc: *v"), "{\"c\":5,\"z\":{\"w\":[5],\"x\":5,\"y\":5}}");
  // An anchored scalar after other members of its mapping, under a key of its own.
  EXPECT_EQ(Yaml("m:\n  p: 0\n  q: &v 7\n  r: *v\ns: *v"), "{\"m\":{\"p\":0,\"q\":7,\"r\":7},\"s\":7}");
  EXPECT_EQ(Yaml("m:\n  k: 1\n  k: &r {b: 2}\n  j: *r\nn: *r"),
            "{\"m\":{\"j\":{\"b\":2},\"k\":{\"b\":2}},\"n\":{\"b\":2}}");
}

TEST(FromYaml, Refusals) {
  struct Row {
    const char* yaml;
    const char* error;
  };
  const Row rows[] = {
      {"a: !!int x", "Value x for 'yaml' of type uint64_t is in an incorrect format"},
      {"a: !!int -x", "Value -x for 'yaml' of type int64_t is in an incorrect format"},
      {"a: !!float 1e999", "Value 1e999 for 'yaml' of type double is out of range"},
      {"a: !custom x", "Unsupported YAML tag '!custom'."},
      {"!!int 5: b", "Invalid mapping key. Only string scalar keys are allowed. At line: 1 col: 1"},
      {"? [1]\n: b", "Unexpected start of sequence. At line: 1 col: 3"},
      {"? {a: 1}\n: b", "Unexpected start of mapping. At line: 1 col: 3"},
      {"a: &x [1, *x]", "Cannot deserialize cyclic aliases. Alias \"x\". At line: 1 col: 11"},
      {"b: *y", "Undefined alias encountered: \"y\". At line: 1 col: 4"},
      {"a: &x 1\nb: &x 2", "Duplicate occurrence of anchor \"x\". At line: 2 col: 4"},
      {"a: 1\n---\nb: 2", "Multi-document YAML is not supported."},
      {"---\n---\nb: 2", "Multi-document YAML is not supported."},
      {"a: [1, 2", "YAML parser error: did not find expected ',' or ']'. At line: 1 col: 0"},
      {"a: 'unclosed", "YAML parser error: found unexpected end of stream. At line: 0 col: 12"},
      // Texts leave the plug-in NUL-terminated: a NUL inside one is refused, never cut.
      {"a: \"abc\\0def\"", "A scalar holds a NUL character. At line: 1 col: 4"},
      {"\"k\\0\": 1", "A scalar holds a NUL character. At line: 1 col: 1"},
  };
  for (const Row& row : rows) EXPECT_EQ(Yaml(row.yaml), std::string("error: ") + row.error) << row.yaml;
}

// Mended: a few lines of aliases cannot expand into billions of nodes.
TEST(FromYaml, AliasExpansionIsBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  const char* names = "abcdefghij";
  for (int i = 1; i < 10; ++i) {
    bomb += std::string(1, names[i]) + ": &" + names[i] + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", *" : "*") + names[i - 1];
    bomb += "]\n";
  }
  std::string result = Yaml(bomb);
  EXPECT_EQ(result.rfind("error: Aliases expand to more than ", 0), 0u) << result.substr(0, 200);
  EXPECT_EQ(Yaml("a: &a [1, 2, 3]\nb: [*a, *a, *a]"), "{\"a\":[1,2,3],\"b\":[[1,2,3],[1,2,3],[1,2,3]]}");
}

/// Decodes `text` and returns how far the heap's peak rose above what was in use before,
/// or 0 when the peak reached before stays higher.
uint64_t PeakRise(const std::string& text, std::string& outcome) {
  MemorySnapshot before = ReadMemoryCounters();
  uint64_t inUse = before.bytesAllocated - before.bytesFreed;
  {
    BindingResult result = FromYaml(text);
    outcome = result.IsOk() ? "decoded" : result.GetError();
  }
  MemorySnapshot after = ReadMemoryCounters();
  return after.peakBytesInUse > before.peakBytesInUse ? after.peakBytesInUse - inUse : 0;
}

// Anchors and aliases keep the decoding's memory within a small multiple of the text:
// an anchor records its path without copying the keys above it, and aliases copy at
// most one node per byte of the text.
TEST(FromYaml, AnchorsAndAliasesStayNearTheTextsSize) {
  // 200 levels of 500-byte keys, then 3000 anchors at the bottom.
  std::string deep;
  for (int level = 0; level < 200; ++level) deep += "{" + std::string(495, 'k') + std::to_string(1000 + level) + ": ";
  for (int i = 0; i < 3000; ++i) deep += (i ? ", x" : "{x") + std::to_string(i) + ": &a" + std::to_string(i) + " 1";
  deep += std::string(201, '}');
  // 100,000 three-byte aliases of a 98-element list.
  std::string wide = "a: &a [";
  for (int i = 0; i < 98; ++i) wide += i ? ",1" : "1";
  wide += "]\nb: [*a";
  for (int i = 1; i < 100000; ++i) wide += ",*a";
  wide += "]\n";
  // Aliases of nodes holding 64 KiB: each copy counts the bytes it copies. Mended: a
  // text's alias counted one node and copied the text whole, so 3,000 of them wrote
  // 200 MB from 80 KB of text.
  const std::string big(64 << 10, 'x');
  auto aliased = [](std::string anchored, const char* alias) {
    anchored += "\nd:\n";
    for (int i = 0; i < 3000; ++i) anchored += std::string("- ") + alias + "\n";
    return anchored;
  };
  const std::string text = aliased("t: &a " + big, "*a");
  const std::string quoted = aliased("t: &a '" + big + "'", "*a");
  const std::string inMapping = aliased("s: &s {t: " + big + "}", "*s");
  const std::string inList = aliased("s: &s [[" + big + "]]", "*s");
  // Keys past 1,024 bytes are written as explicit keys, which YAML allows at any length.
  const std::string longKey = aliased("s: &s\n  ? " + big + "\n  : 1", "*s");
  const std::string keyAnchor = aliased("? &k " + big + "\n: 1", "*k");
  auto tooLarge = [](const std::string& yaml) {
    return "Aliases expand to more than " + std::to_string(yaml.size()) + " nodes.";
  };
  struct Row {
    const char* what;
    const std::string& text;
    std::string outcome;
  };
  const Row rows[] = {
      {"deep anchors", deep, "decoded"},
      {"many aliases", wide, tooLarge(wide)},
      {"aliases of a text", text, tooLarge(text)},
      {"aliases of a quoted text", quoted, tooLarge(quoted)},
      {"aliases of a mapping holding a text", inMapping, tooLarge(inMapping)},
      {"aliases of a list holding a text", inList, tooLarge(inList)},
      {"aliases of a mapping with a long key", longKey, tooLarge(longKey)},
      {"aliases of a key", keyAnchor, tooLarge(keyAnchor)},
  };
  for (const Row& row : rows) {
    std::string outcome;
    uint64_t rise = PeakRise(row.text, outcome);
    EXPECT_EQ(outcome, row.outcome) << row.what;
    EXPECT_LE(rise, 64 * row.text.size()) << row.what << ": " << row.text.size() << " bytes of text";
  }
}

// A repeated key follows the JSON decoder's rule: a scalar replaces the earlier value,
// a null keeps it, a mapping merges into an earlier mapping and a sequence extends an
// earlier sequence; its value is never read as a key of the earlier mapping.
TEST(FromYaml, RepeatedKeys) {
  struct Row {
    const char* yaml;
    const char* json;
  };
  const Row rows[] = {
      {"a: {x: 1}\na: 2\nb: 3", "{\"a\":2,\"b\":3}"},
      {"a: {x: 1}\na: {y: 2}", "{\"a\":{\"x\":1,\"y\":2}}"},
      {"a:\n  x: 1\na:\n  x: 2\n  y: 3", "{\"a\":{\"x\":2,\"y\":3}}"},
      {"a: {x: {p: 1}}\na: {x: {q: 2}}", "{\"a\":{\"x\":{\"p\":1,\"q\":2}}}"},
      {"a: 1\na: 2", "{\"a\":2}"},
      {"a: 1\na: ~", "{\"a\":1}"},
      {"a: 1\na:", "{\"a\":1}"},
      {"a: [1]\na: [2]", "{\"a\":[1,2]}"},
      {"a: [1]\na: 2", "{\"a\":2}"},
      {"a: 1\na: [2]", "{\"a\":[2]}"},
      {"a: {x: 1}\na: [2]", "{\"a\":[2]}"},
      {"a: [1]\na: {x: 2}", "{\"a\":{\"x\":2}}"},
      {"s: &s t\na: {x: 1}\na: *s", "{\"a\":\"t\",\"s\":\"t\"}"},
      {"l: &l [1]\na: {x: 1}\na: *l", "{\"a\":[1],\"l\":[1]}"},
      {"a: {x: 1}\na: 'y'\nb: 3", "{\"a\":\"y\",\"b\":3}"},
  };
  for (const Row& row : rows) EXPECT_EQ(Yaml(row.yaml), row.json) << row.yaml;
}

// Numbers are read whole however long they are written.
TEST(FromYaml, LongNumbers) {
  struct Row {
    std::string yaml;
    std::string json;
  };
  const Row rows[] = {
      {"a: 1" + std::string(150, '0'), "{\"a\":1e150}"},
      {"a: 0." + std::string(140, '0') + "25", "{\"a\":2.5e-141}"},
      {"a: 1.5" + std::string(124, '0'), "{\"a\":1.5}"},  // 127 characters
      {"a: 1.5" + std::string(125, '0'), "{\"a\":1.5}"},  // 128 characters
      {"a: -" + std::string(200, '9'), "{\"a\":-1e200}"},
      {"a: " + std::string(200, '1') + "x", "{\"a\":\"" + std::string(200, '1') + "x\"}"},
  };
  for (const Row& row : rows) EXPECT_EQ(Yaml(row.yaml), row.json) << row.yaml.size() << " characters";
}

TEST(FromYaml, NestingLimit) {
  std::string fits = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_EQ(Yaml(fits), fits);
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_EQ(Yaml(deep), std::string("error: ") + kNestingTooDeepMessage);
  // An alias cannot carry a deep node deeper still.
  std::string nested = "a: &d " + std::string(400, '[') + std::string(400, ']') + "\nb: " + std::string(300, '[') +
                       "*d" + std::string(300, ']');
  EXPECT_EQ(Yaml(nested), std::string("error: ") + kNestingTooDeepMessage);
}

}  // namespace
}  // namespace Varn
