// DecodersTest.cpp - what the JSON, MessagePack and YAML decoders share: one nesting
// limit, and keys an outside party chose that cost no more than any others.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CollidingKeys.h"
#include "encodings/DecodeLimits.h"
#include "encodings/Json.h"
#include "encodings/MsgPack.h"
#include "encodings/Yaml.h"

namespace Varn {
namespace {

/// One decoder, fed a document it builds from a list of keys (each mapped to 1) or a
/// depth of nested lists.
struct Decoder {
  const char* name;
  std::string (*mapOf)(const std::vector<std::string>& keys);
  std::string (*nested)(size_t depth);
  BindingResult (*decode)(const std::string& input);
};

std::string JsonMap(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const std::string& key : keys) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":1";
  return text + "}";
}

std::string MsgPackMap(const std::vector<std::string>& keys) {
  std::string bytes = {'\xde', static_cast<char>(keys.size() >> 8), static_cast<char>(keys.size() & 0xff)};  // map 16
  for (const std::string& key : keys) bytes += std::string{'\xd9', static_cast<char>(key.size())} + key + '\x01';  // str 8
  return bytes;
}

std::string YamlMap(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) text += key + ": 1\n";
  return text;
}

const Decoder kDecoders[] = {
    {"JSON", JsonMap, [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); },
     [](const std::string& input) { return FromJson(input); }},
    {"MessagePack", MsgPackMap, [](size_t depth) { return std::string(depth, '\x91') + '\x01'; },
     [](const std::string& input) { return FromMsgPack(input.data(), input.size()); }},
    {"YAML", YamlMap, [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); },
     [](const std::string& input) { return FromYaml(input); }},
};

// A mapping whose keys come in descending order decodes in about the time of the same
// keys in ascending order: members are not inserted one by one into their sorted place.
TEST(Decoders, KeysOutOfOrderCostWhatKeysInOrderCost) {
  std::vector<std::string> ascending;
  for (int i = 0; i < 65535; ++i) ascending.push_back("key" + std::to_string(100000 + i));
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  for (const Decoder& decoder : kDecoders) {
    std::string inOrder = decoder.mapOf(ascending), outOfOrder = decoder.mapOf(descending);
    BindingResult decoded = decoder.decode(outOfOrder);
    ASSERT_TRUE(decoded.IsOk()) << decoder.name << ": " << decoded.GetError();
    EXPECT_EQ(decoded.Value().Size(), ascending.size()) << decoder.name;
    EXPECT_EQ(decoded.Value().Members().begin().operator*().key, ascending.front()) << decoder.name;
    double outOfOrderSeconds = Testing::FastestRun([&] { (void)decoder.decode(outOfOrder); });
    double inOrderSeconds = Testing::FastestRun([&] { (void)decoder.decode(inOrder); });
    EXPECT_LT(outOfOrderSeconds, 10 * inOrderSeconds)
        << decoder.name << ": " << outOfOrderSeconds << " s against " << inOrderSeconds << " s";
  }
}

// Keys built to share their full 32-bit FNV-1a hash decode in about the time that keys of
// the same shape take: the same lengths and the same shared heads, which sorting the
// members must compare (against keys that differ at their first letter, that cost alone
// was most of a fast decoder's time), but hashes as distinct as any.
TEST(Decoders, CollidingKeysCostWhatOrdinaryKeysCost) {
  std::vector<std::string> colliding = Testing::FnvCollidingKeys(14);
  std::vector<std::string> ordinary = Testing::ChainedKeys(14);
  for (const Decoder& decoder : kDecoders) {
    std::string collidingInput = decoder.mapOf(colliding), ordinaryInput = decoder.mapOf(ordinary);
    BindingResult decoded = decoder.decode(collidingInput);
    ASSERT_TRUE(decoded.IsOk()) << decoder.name << ": " << decoded.GetError();
    EXPECT_EQ(decoded.Value().Size(), colliding.size()) << decoder.name;
    EXPECT_EQ(AsInt64(decoded.Value().Member(colliding.back())), 1) << decoder.name;
    double collidingSeconds = Testing::FastestRun([&] { (void)decoder.decode(collidingInput); });
    double ordinarySeconds = Testing::FastestRun([&] { (void)decoder.decode(ordinaryInput); });
    EXPECT_LT(collidingSeconds, 10 * ordinarySeconds)
        << decoder.name << ": " << collidingSeconds << " s against " << ordinarySeconds << " s";
  }
}

// Every decoder takes kMaxNestingDepth levels and refuses one more with the one message.
TEST(Decoders, OneNestingLimit) {
  for (const Decoder& decoder : kDecoders) {
    BindingResult deepest = decoder.decode(decoder.nested(kMaxNestingDepth));
    EXPECT_TRUE(deepest.IsOk()) << decoder.name << ": " << deepest.GetError();
    BindingResult tooDeep = decoder.decode(decoder.nested(kMaxNestingDepth + 1));
    EXPECT_FALSE(tooDeep.IsOk()) << decoder.name;
    EXPECT_NE(tooDeep.GetError().find(kNestingTooDeepMessage), std::string::npos)
        << decoder.name << ": " << tooDeep.GetError();
  }
}

}  // namespace
}  // namespace Varn
