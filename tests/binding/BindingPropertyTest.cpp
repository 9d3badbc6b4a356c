// BindingPropertyTest.cpp - kinds, lenient reads, members and elements, copies, moves,
// walking and results.
#include "binding/BindingProperty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/BindingResult.h"
#include "diagnostics/MemoryCounters.h"

namespace Varn {
namespace {

using Type = BindingProperty::Type;

BindingProperty Text(const char* text) {
  BindingProperty value;
  value.SetString(text);
  return value;
}

/// A small settings-like tree used by several tests.
BindingProperty MakeTree() {
  BindingProperty root;
  root.MemberRef("name").SetString("player one");
  root.MemberRef("volume").SetInt64(-3);
  root.MemberRef("scale").SetDouble(1.5);
  BindingProperty& keys = root.MemberRef("keys");
  for (int i = 0; i < 3; ++i) {
    BindingProperty& key = keys.Append();
    key.MemberRef("action").SetString("jump");
    key.MemberRef("code").SetUint64(32 + i);
  }
  root.MemberRef("avatar").SetBlob(std::vector<uint8_t>{1, 2, 3});
  return root;
}

TEST(BindingProperty, TypeNames) {
  const char* names[] = {"empty", "bool",   "signed", "unsigned",   "float",
                         "string", "blob", "enum",   "collection", "structure"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(BindingProperty::TypeName(static_cast<Type>(i)), names[i]);
  EXPECT_STREQ(BindingProperty::TypeName(static_cast<Type>(10)), "");
}

// Getters return their default on any other kind, even between the integer kinds.
TEST(BindingProperty, GettersDoNotCoerce) {
  BindingProperty v;
  v.SetInt32(-5);
  EXPECT_EQ(v.GetType(), Type::Signed);
  EXPECT_EQ(v.GetInt64(), -5);
  EXPECT_EQ(v.GetUint64(7), 7u);
  v.SetUint32(0xFFFFFFFFu);
  EXPECT_EQ(v.GetType(), Type::Unsigned);
  EXPECT_EQ(v.GetUint64(), 0xFFFFFFFFu) << "zero-extended";
  EXPECT_EQ(v.GetInt64(9), 9);
  v.SetDouble(2.5);
  EXPECT_EQ(v.GetBool(true), true);
  EXPECT_EQ(v.GetString("x"), "x");
  EXPECT_TRUE(v.GetBlob().empty());
  EXPECT_EQ(v.GetEnum().value, 0);
  EXPECT_EQ(v.GetEnum().type, nullptr);
  EXPECT_EQ(v.Arena(), nullptr) << "numbers never need an arena";
}

TEST(BindingProperty, EmptyStringIsShared) {
  BindingProperty v;
  v.SetString("");
  EXPECT_EQ(v.GetType(), Type::String);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_TRUE(v.IsDefault());
  EXPECT_EQ(v.Arena(), nullptr);
  BindingProperty copy(v);
  EXPECT_EQ(copy.Arena(), nullptr) << "the empty text is shared, never copied";

  // Released, moved and overwritten without an arena anywhere, and between such a root
  // and a tree (as a conversion moves a converted record's members into place).
  BindingProperty tree = MakeTree();
  tree.MemberRef("name") = std::move(v);
  EXPECT_EQ(tree.Member("name").GetType(), Type::String);
  BindingProperty moved(std::move(copy));
  EXPECT_EQ(moved.GetString("x"), "");
  v = std::move(moved);
  v = std::move(tree.MemberRef("name"));
  EXPECT_EQ(v.GetType(), Type::String);
  v.SetInt64(1);
  copy.SetString("");
  copy.Clear();
}

TEST(BindingProperty, SizeAndIsDefault) {
  struct Row {
    const char* what;
    BindingProperty value;
    size_t size;
    bool isDefault;
  };
  BindingProperty f0, fneg0, fnan, b, s, blob, list, object, e, zeroEnum;
  f0.SetDouble(0.0);
  fneg0.SetDouble(-0.0);
  fnan.SetDouble(std::nan(""));
  b.SetBool(false);
  s.SetString("four");
  blob.SetBlob(std::vector<uint8_t>{1, 2});
  list.Append();
  object.MakeStructure();
  e.SetEnum({3, nullptr});
  zeroEnum.SetEnum({0, nullptr});
  const Row rows[] = {
      {"empty", BindingProperty(), 0, true}, {"0.0", f0, 1, true},      {"-0.0", fneg0, 1, true},
      {"NaN", fnan, 1, false},               {"false", b, 1, true},     {"string", s, 4, false},
      {"blob", blob, 2, false},              {"collection", list, 1, false},
      {"empty structure", object, 0, true},  {"enum 3", e, 1, false},   {"enum 0", zeroEnum, 1, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.value.Size(), row.size) << row.what;
    EXPECT_EQ(row.value.IsDefault(), row.isDefault) << row.what;
  }
}

TEST(BindingProperty, LenientReads) {
  struct Row {
    const char* what;
    BindingProperty value;
    bool asBool;
    int64_t asInt;
    std::string asText;
  };
  BindingProperty t, u, f, nan, big, small, blob, e, list;
  t.SetBool(true);
  u.SetUint64(UINT64_MAX);
  f.SetDouble(-1.5);
  nan.SetDouble(std::nan(""));
  big.SetDouble(1e19);
  small.SetDouble(-1e19);
  blob.SetBlob(std::vector<uint8_t>{'f', 'o'});
  e.SetEnum({-4, nullptr});
  list.Append().SetInt64(1);
  const Row rows[] = {
      {"empty", BindingProperty(), false, 99, ""},
      {"true", t, true, 1, "true"},
      {"unsigned max", u, true, -1, "18446744073709551615"},
      {"float", f, true, -1, "-1.500000"},
      {"NaN", nan, true, 0, "nan"},
      {"huge float saturates", big, true, INT64_MAX, "10000000000000000000.000000"},
      {"huge negative float saturates", small, true, INT64_MIN, "-10000000000000000000.000000"},
      {"text true", Text("true"), true, 0, "true"},
      {"text 1", Text("1"), true, 1, "1"},
      {"text TRUE", Text("TRUE"), false, 0, "TRUE"},
      {"text with trailing letters", Text("12abc"), false, 12, "12abc"},
      {"hexadecimal text", Text(" 0x1F"), false, 31, " 0x1F"},
      {"octal text", Text("-010"), false, -8, "-010"},
      {"overflowing text saturates", Text("99999999999999999999"), false, INT64_MAX, "99999999999999999999"},
      {"text without digits", Text("abc"), false, 0, "abc"},
      {"blob", blob, true, 99, "Zm8="},
      {"enum", e, true, -4, "-4"},
      {"collection", list, true, 99, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AsBool(row.value), row.asBool) << row.what;
    EXPECT_EQ(AsInt64(row.value, 99), row.asInt) << row.what;
    EXPECT_EQ(AsText(row.value), row.asText) << row.what;
  }
  BindingProperty half;
  half.SetDouble(1.5);
  EXPECT_EQ(AsText(half), "1.500000");
  // The largest double has 309 digits before the point: none is cut off.
  BindingProperty largest;
  largest.SetDouble(std::numeric_limits<double>::max());
  std::string text = AsText(largest);
  EXPECT_EQ(text.size(), 309u + 7u);
  EXPECT_EQ(text.substr(0, 17), "17976931348623157");
  EXPECT_EQ(text.substr(309), ".000000");
}

// Read-only access never changes a value; writing access converts it.
TEST(BindingProperty, MemberAccess) {
  BindingProperty v = Text("keep");
  EXPECT_EQ(&v.Member("a"), &BindingProperty::EmptyValue());
  EXPECT_FALSE(v.HasMember("a"));
  EXPECT_EQ(v.GetString(), "keep");
  v.MemberRef("a");
  EXPECT_EQ(v.GetType(), Type::Structure);
  EXPECT_EQ(v.Size(), 1u);
  EXPECT_TRUE(v.HasMember("a"));
  EXPECT_TRUE(v.Member("a").IsEmpty());
  EXPECT_EQ(&v.MemberRef("a"), &v.MemberRef(std::string("a"))) << "found, not inserted again";
  EXPECT_TRUE(v.RemoveMember("a"));
  EXPECT_FALSE(v.RemoveMember("a"));
  EXPECT_EQ(v.Size(), 0u);
}

TEST(BindingProperty, ElementAccess) {
  BindingProperty v;
  v.ElementRef(3).SetBool(true);
  EXPECT_EQ(v.GetType(), Type::Collection);
  ASSERT_EQ(v.Size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(v.Element(i).IsEmpty());
  EXPECT_TRUE(v.Element(3).GetBool());
  EXPECT_EQ(&v.Element(4), &BindingProperty::EmptyValue());
  EXPECT_EQ(&Text("x").Element(0), &BindingProperty::EmptyValue());
  EXPECT_TRUE(v.Reserve(100));
  EXPECT_FALSE(v.Reserve(BindingProperty::kMaxElements + 1));
  EXPECT_EQ(v.Size(), 4u);
  // Growth moves elements with their payloads intact.
  for (int i = 0; i < 1000; ++i) v.Append().SetString("element " + std::to_string(i));
  EXPECT_EQ(v.Element(1003).GetString(), "element 999");
  EXPECT_EQ(v.Element(4).GetString(), "element 0");
  v.Append();
  v.MemberRef("now a structure");
  EXPECT_EQ(v.GetType(), Type::Structure);
}

// Members iterate and walk in byte order of their names.
TEST(BindingProperty, MembersInByteOrder) {
  BindingProperty v;
  for (const char* key : {"ab", "a", "B", "b", "A"}) v.MemberRef(key).SetString(key);
  std::vector<std::string> keys;
  for (const auto& member : v.Members()) {
    keys.emplace_back(member.key);
    EXPECT_EQ(member.value.GetString(), member.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "a", "ab", "b"}));
}

/// The members of `keys`, inserted one by one and appended then finished, iterate in the
/// texts' unsigned byte order, once each.
void ExpectByteOrder(const std::vector<std::string>& keys) {
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end());  // std::string orders by unsigned bytes
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  BindingProperty inserted, appended;
  for (const std::string& key : keys) {
    inserted.MemberRef(key).SetString(key);
    appended.AppendMember(key).SetString(key);
  }
  appended.FinishMembers();
  for (const BindingProperty* v : {&inserted, &appended}) {
    std::vector<std::string> order;
    for (const auto& member : v->Members()) {
      order.emplace_back(member.key);
      EXPECT_EQ(member.value.GetString(), member.key);
    }
    EXPECT_EQ(order, expected);
    for (const std::string& key : expected) EXPECT_TRUE(v->HasMember(key));
  }
}

// Keys of every length around the eight bytes compared as one word, with bytes above
// 0x7f, zero bytes and shared beginnings: the order is the texts' unsigned byte order,
// whether members are inserted one by one or appended and finished. Keys that share
// their first eight or sixteen bytes are compared a word at a time after them, the last
// word overlapping: their tails run to 40 bytes.
TEST(BindingProperty, MembersInByteOrderAtEveryLength) {
  std::mt19937 random(7);
  const unsigned char alphabet[] = {0x00, 0x01, 'a', 'b', 0x7f, 0x80, 0xfe, 0xff};
  struct Shape {
    const char* head;  // shared by every key
    size_t longestTail;
  };
  for (const Shape& shape : {Shape{"", 12}, Shape{"settings", 32}, Shape{"settingsSettings", 24}}) {
    std::vector<std::string> keys;
    for (int round = 0; round < 400; ++round) {
      std::string key(random() % (shape.longestTail + 1), '\0');
      // Half of the tails from two letters: long runs shared past the head.
      size_t letters = *shape.head && round % 2 ? 2 : sizeof(alphabet);
      for (char& c : key) c = static_cast<char>(alphabet[random() % letters]);
      keys.push_back(shape.head + key);
    }
    ExpectByteOrder(keys);
  }
}

// Keys of up to six bytes live in their member, longer ones in the arena: either kind is
// zero-terminated, survives the array growing, copies, removal and repeated-key folds.
TEST(BindingProperty, KeysEitherSideOfTheInlineLength) {
  const std::string keys[] = {"",
                              "a",
                              "six666",
                              "seven77",
                              "eight888",
                              std::string("n\0l", 3),
                              "\xff\xff\xff\xff\xff\xff",
                              "thirteen13131",
                              "fourteen141414",
                              "fifteen15151515",
                              std::string(14, '\xff'),
                              std::string("fourteen\0\0\0\0\0\0", 14)};
  BindingProperty v;
  for (const std::string& key : keys) v.MemberRef(key).SetString(key);
  for (int i = 0; i < 40; ++i) v.MemberRef("x" + std::to_string(i));  // grows the array several times
  BindingProperty copy(v);
  for (const BindingProperty* tree : {&v, &copy}) {
    for (const auto& member : tree->Members()) {
      EXPECT_EQ(member.key.data()[member.key.size()], '\0') << member.key;
      if (member.key.substr(0, 1) != "x") {
        EXPECT_EQ(member.value.GetString(), member.key);
        EXPECT_EQ(member.value.GetString().data()[member.key.size()], '\0') << member.key;
      }
    }
    for (const std::string& key : keys) EXPECT_EQ(tree->Member(key).GetString(), key);
  }
  EXPECT_TRUE(v.RemoveMember("six666"));
  EXPECT_TRUE(v.RemoveMember("seven77"));
  EXPECT_FALSE(v.HasMember("six666"));
  EXPECT_EQ(v.Member("eight888").GetString(), "eight888");
  EXPECT_EQ(copy.Member("six666").GetString(), "six666");

  BindingProperty appended;
  for (const char* key : {"seven77", "ab", "seven77", "ab"}) appended.AppendMember(key).MakeCollection();
  appended.FinishMembers();
  EXPECT_EQ(appended.Size(), 2u);
  EXPECT_EQ((*appended.Members().begin()).key, "ab");
}

// Copies into another tree copy every text there.
TEST(BindingProperty, DeepCopyBetweenTrees) {
  BindingProperty source = MakeTree();
  BindingPropertyArena* sourceArena = source.Arena();
  ASSERT_NE(sourceArena, nullptr);

  BindingProperty copy;
  copy.MemberRef("old").SetInt64(1);
  copy = source;
  EXPECT_NE(copy.Arena(), sourceArena);
  EXPECT_FALSE(copy.HasMember("old"));
  EXPECT_NE(copy.Member("name").GetString().data(), source.Member("name").GetString().data());
  source.Clear();
  source.MemberRef("name").SetString("changed");
  EXPECT_EQ(copy.Member("name").GetString(), "player one");
  EXPECT_EQ(copy.Member("keys").Element(2).Member("code").GetUint64(), 34u);
  EXPECT_EQ(copy.Member("avatar").GetBlob(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(copy.Member("scale").GetDouble(), 1.5);
  BindingProperty second(copy);
  EXPECT_EQ(AsText(second.Member("avatar")), "AQID");
}

// Two roots swap trees; a member moved out of a tree is copied and cleared.
TEST(BindingProperty, Moves) {
  BindingProperty a = MakeTree();
  BindingPropertyArena* arenaOfA = a.Arena();
  BindingProperty b;
  b = std::move(a);
  EXPECT_EQ(b.Arena(), arenaOfA) << "roots swap their arenas";
  EXPECT_TRUE(a.IsEmpty());
  a.MemberRef("still").SetBool(true);  // the source stays usable
  EXPECT_TRUE(a.Member("still").GetBool());

  BindingProperty c(std::move(b.MemberRef("keys")));
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_NE(c.Arena(), arenaOfA);
  EXPECT_TRUE(b.Member("keys").IsEmpty()) << "the member left behind is cleared";
  EXPECT_EQ(c.Element(1).Member("action").GetString(), "jump");
}

// Assigning a value from inside its own tree copies it out first.
TEST(BindingProperty, AliasedAssignment) {
  BindingProperty root = MakeTree();
  root = root.Member("keys").Element(1);
  EXPECT_EQ(root.Member("code").GetUint64(), 33u);
  EXPECT_EQ(root.Size(), 2u);

  BindingProperty tree = MakeTree();
  // Inserted first: inserting "copy" would move the member "keys" that the right-hand
  // side refers to.
  tree.MemberRef("copy");
  tree.MemberRef("copy") = std::move(tree.MemberRef("keys"));
  EXPECT_EQ(tree.Member("copy").Size(), 3u);
  EXPECT_TRUE(tree.Member("keys").IsEmpty());
  BindingProperty& keys = tree.MemberRef("copy");
  keys = keys.Element(0);
  EXPECT_EQ(tree.Member("copy").Member("action").GetString(), "jump");
  tree.SetString(tree.Member("name").GetString());
  EXPECT_EQ(tree.GetString(), "player one");
}

/// Records every call as a short token.
class RecordingVisitor final : public BindingPropertyVisitor {
 public:
  std::vector<std::string> calls;
  bool Null() override { return Add("null"); }
  bool Bool(bool v) override { return Add(v ? "true" : "false"); }
  bool Int64(int64_t v) override { return Add("i" + std::to_string(v)); }
  bool Uint64(uint64_t v) override { return Add("u" + std::to_string(v)); }
  bool Double(double v) override { return Add("d" + std::to_string(v)); }
  bool String(std::string_view v) override { return Add("s:" + std::string(v)); }
  bool Blob(const std::vector<uint8_t>& v) override { return Add("blob" + std::to_string(v.size())); }
  bool Enum(const BindingEnumValue& v) override { return Add("e" + std::to_string(v.value)); }
  bool StartArray(size_t n) override { return Add("[" + std::to_string(n)); }
  bool BeginElement(size_t i) override { return Add("<" + std::to_string(i)); }
  bool EndElement(size_t i) override { return Add(std::to_string(i) + ">"); }
  bool EndArray() override { return Add("]"); }
  bool StartObject(size_t n) override { return Add("{" + std::to_string(n)); }
  bool Key(std::string_view k) override { return Add("k:" + std::string(k)); }
  bool EndMember(std::string_view k) override { return Add("/" + std::string(k)); }
  bool EndObject() override { return Add("}"); }

 private:
  bool Add(std::string call) {
    calls.push_back(std::move(call));
    return false;  // ignored by the walk
  }
};

TEST(BindingProperty, WalkOrder) {
  BindingProperty v;
  v.MemberRef("b").ElementRef(1).SetEnum({2, nullptr});
  v.MemberRef("a").SetBlob(std::vector<uint8_t>{9});
  v.MemberRef("B").SetUint64(7);
  RecordingVisitor visitor;
  v.Walk(visitor);
  EXPECT_EQ(visitor.calls,
            (std::vector<std::string>{"{3", "k:B", "u7", "/B", "k:a", "blob1", "/a", "k:b", "[2", "<0",
                                      "null", "0>", "<1", "e2", "1>", "]", "/b", "}"}));
}

/// The walk of a value as one line of tokens.
std::string Dump(const BindingProperty& value) {
  RecordingVisitor visitor;
  value.Walk(visitor);
  std::string line;
  for (const std::string& call : visitor.calls) line += (line.empty() ? "" : " ") + call;
  return line;
}

/// {"m": 5, "s": "a text longer than any small-string buffer", "list": [1, 2], "sub": {"x": 7}}
BindingProperty MakeNested() {
  BindingProperty root;
  root.MemberRef("m").SetInt64(5);
  root.MemberRef("s").SetString("a text longer than any small-string buffer");
  root.MemberRef("list").Append().SetInt64(1);
  root.MemberRef("list").Append().SetInt64(2);
  root.MemberRef("sub").MemberRef("x").SetInt64(7);
  return root;
}

// A source that lives inside its destination, or a destination inside its source, is
// taken out before anything is released: no node is read or written after it is freed
// (an AddressSanitizer build reports it), and the result is the source's former value.
TEST(BindingProperty, SourceInsideDestination) {
  struct Row {
    const char* what;
    void (*act)(BindingProperty& root);
    const char* expected;  // Dump of the root afterwards
  };
  const Row rows[] = {
      {"move a scalar member into its root",
       [](BindingProperty& root) { root = std::move(root.MemberRef("m")); }, "i5"},
      {"move a text member into its root",
       [](BindingProperty& root) { root = std::move(root.MemberRef("s")); },
       "s:a text longer than any small-string buffer"},
      {"move a structure member into its root",
       [](BindingProperty& root) { root = std::move(root.MemberRef("sub")); }, "{1 k:x i7 /x }"},
      {"move a scalar element into its collection",
       [](BindingProperty& root) {
         BindingProperty& list = root.MemberRef("list");
         list = std::move(list.ElementRef(0));
       },
       "{4 k:list i1 /list k:m i5 /m k:s s:a text longer than any small-string buffer /s k:sub {1 k:x i7 /x } /sub }"},
      {"move a grandchild into a member",
       [](BindingProperty& root) { root.MemberRef("sub") = std::move(root.MemberRef("sub").MemberRef("x")); },
       "{4 k:list [2 <0 i1 0> <1 i2 1> ] /list k:m i5 /m k:s s:a text longer than any small-string buffer /s "
       "k:sub i7 /sub }"},
      {"copy a scalar member into its root", [](BindingProperty& root) { root = root.Member("m"); }, "i5"},
      {"copy a scalar element into its collection",
       [](BindingProperty& root) { root = root.Member("list").Element(1); }, "i2"},
      {"move a root into its own member: the source keeps what it held",
       [](BindingProperty& root) {
         root.Clear();
         root.MemberRef("a").SetInt64(1);
         root.MemberRef("self") = std::move(root);
       },
       "{2 k:a i1 /a k:self {2 k:a i1 /a k:self null /self } /self }"},
      {"copy a root into its own member",
       [](BindingProperty& root) {
         root.Clear();
         root.MemberRef("a").SetInt64(1);
         root.MemberRef("self") = root;
       },
       "{2 k:a i1 /a k:self {2 k:a i1 /a k:self null /self } /self }"},
      {"a member named by the value's own text",
       [](BindingProperty& root) {
         root = std::move(root.MemberRef("s"));
         root.MemberRef(root.GetString()).SetInt64(1);
       },
       "{1 k:a text longer than any small-string buffer i1 /a text longer than any small-string buffer }"},
      {"a member named by the value's own short text",
       [](BindingProperty& root) {
         root.SetString("fourteen bytes");
         root.MemberRef(root.GetString()).SetInt64(1);
       },
       "{1 k:fourteen bytes i1 /fourteen bytes }"},
      {"a member named by one of the collection's short texts",
       [](BindingProperty& root) {
         BindingProperty& list = root.MemberRef("list");
         list.ElementRef(1).SetString("short");
         list.MemberRef(list.Element(1).GetString()).SetBool(true);
         root = std::move(list);
       },
       "{1 k:short true /short }"},
      {"a text set from a short text of its own structure",
       [](BindingProperty& root) {
         root.MemberRef("m").SetString("five5");
         root.MemberRef("s").SetString(root.Member("m").GetString());
         root = std::move(root.MemberRef("s"));
       },
       "s:five5"},
      {"a member named by one of the collection's texts",
       [](BindingProperty& root) {
         BindingProperty& list = root.MemberRef("list");
         list.ElementRef(1).SetString("another text longer than a small-string buffer");
         list.MemberRef(list.Element(1).GetString()).SetBool(true);
         root = std::move(list);
       },
       "{1 k:another text longer than a small-string buffer true /another text longer than a small-string buffer }"},
  };
  for (const Row& row : rows) {
    BindingProperty root = MakeNested();
    row.act(root);
    EXPECT_EQ(Dump(root), row.expected) << row.what;
  }
}

// Moves never throw, so that a vector of values moves its elements when it grows
// instead of copying every tree.
TEST(BindingProperty, MovesAreNoexcept) {
  EXPECT_TRUE(std::is_nothrow_move_constructible_v<BindingProperty>);
  EXPECT_TRUE(std::is_nothrow_move_assignable_v<BindingProperty>);
  std::vector<BindingProperty> values(1);
  values[0] = MakeTree();
  BindingPropertyArena* arena = values[0].Arena();
  for (int i = 0; i < 100; ++i) values.emplace_back().SetInt64(i);
  EXPECT_EQ(values[0].Arena(), arena) << "the first tree was moved, not copied";
  EXPECT_EQ(values[0].Member("keys").Element(2).Member("code").GetUint64(), 34u);
}

TEST(BindingResult, SuccessAndErrors) {
  BindingResult ok;
  EXPECT_TRUE(ok.IsOk());
  EXPECT_EQ(ok.GetError(), "");
  BindingResult failed = BindingResult::Error("Value is out of range");
  EXPECT_FALSE(failed.IsOk());
  EXPECT_EQ(failed.GetError(), "Value is out of range");
  EXPECT_EQ(failed.Value().Member("error").GetString(), "Value is out of range");
  failed.SetError(failed.GetError());
  EXPECT_EQ(failed.GetError(), "Value is out of range") << "a message may come from the result itself";
  BindingResult copied(failed);
  EXPECT_FALSE(copied.IsOk());
  EXPECT_EQ(copied.GetError(), "Value is out of range");
  failed.Value().MemberRef("error").SetInt64(3);
  EXPECT_EQ(failed.GetError(), "") << "a non-text error member reads as no message";
  failed.ResetToSuccess();
  EXPECT_TRUE(failed.IsOk());
  EXPECT_TRUE(failed.Value().IsEmpty());
  BindingResult fromValue(Text("v"));
  EXPECT_TRUE(fromValue.IsOk());
  EXPECT_EQ(fromValue.Value().GetString(), "v");
}

/// The bytes the tree held.
size_t BuildEventPayload() {
  BindingProperty tree;
  tree.MemberRef("uri").SetString("/pex-login/v1/session");
  tree.MemberRef("eventType").SetString("Update");
  tree.MemberRef("data").MemberRef("state").SetString("SUCCEEDED");
  tree.MemberRef("data").MemberRef("accountId").SetUint64(123456789);
  return tree.Arena()->BytesHeld();
}

// Building and dropping a small tree takes one block and gives it back: the whole tree
// lives in the arena's first chunk, 1 KB.
TEST(BindingProperty, SmallTreeHeapUse) {
  BuildEventPayload();  // the page pool's own bookkeeping grows once
  BindingPagePool::Counters pagesBefore = BindingPagePool::Instance().GetCounters();
  MemorySnapshot before = ReadMemoryCounters();
  EXPECT_EQ(BuildEventPayload(), BindingPropertyArena::kObjectSize);
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.allocations - before.allocations, 1u);
  EXPECT_EQ(after.frees - before.frees, 1u);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, BindingPropertyArena::kObjectSize);
  EXPECT_EQ(BindingPagePool::Instance().GetCounters().mappedPages, pagesBefore.mappedPages);
  EXPECT_EQ(BindingPagePool::Instance().GetCounters().freeBytes, pagesBefore.freeBytes);

  BindingProperty headersOnly;
  for (int i = 0; i < 3; ++i) headersOnly.Append().SetEnum({i, nullptr});
  EXPECT_EQ(headersOnly.Arena()->PagesHeld(), 0u) << "a few small headers stay in the arena object";
}

}  // namespace
}  // namespace Varn

namespace Varn {
namespace {

void BuildDeepTree(size_t records) {
  BindingProperty root;
  for (size_t i = 0; i < records; ++i) {
    BindingProperty& record = root.Append();
    record.MemberRef("name").SetString("a text too long for the small-string buffer " + std::to_string(i));
    record.MemberRef("bytes").SetBlob(std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
    record.MemberRef("list").Append().Append().SetInt64(static_cast<int64_t>(i));
  }
  EXPECT_GT(root.Arena()->PagesHeld(), 0u);
}

// A root releases its whole tree at once: large arrays, blob bytes, long texts and
// every page go back, however deep they sit.
TEST(BindingProperty, DestroyingARootReleasesEverything) {
  BindingPagePool& pool = BindingPagePool::Instance();
  pool.SetRetainedRegions(0);
  BuildDeepTree(2000);  // the page pool's own bookkeeping grows once
  size_t regionsBefore = pool.GetCounters().regions;
  MemorySnapshot before = ReadMemoryCounters();
  BuildDeepTree(2000);
  MemorySnapshot after = ReadMemoryCounters();
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
  EXPECT_EQ(pool.GetCounters().regions, regionsBefore);
  pool.SetRetainedRegions(BindingPagePool::kDefaultRetainedRegions);
}

}  // namespace
}  // namespace Varn
