// BindingConversionTest.cpp - native <-> value rules and their messages, records of
// every field kind, containers and required fields.
#include "binding/BindingConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/BuiltinTypes.h"

namespace Varn {
namespace {

// Checks conversion in both directions between native C++ values and BindingProperty, down to the
// exact wording of the error messages. One-letter helpers build a source value of one kind, Assign
// converts it into a fresh target, and Check runs a table of such rows and compares the outcome.
// Later tests register their own enums and structs and send whole records through FromNative and
// ToNative. Every fixture-based test starts with its own registry holding the built-in types, and
// further types have to be registered before a conversion needs them.
BindingProperty S(const char* text) {
  BindingProperty v;
  v.SetString(text);
  return v;
}
// Stored as the Signed kind. I(5) and U(5) are different kinds of source, so the tables use both
// to reach the signed and the unsigned conversion paths.
BindingProperty I(int64_t n) {
  BindingProperty v;
  v.SetInt64(n);
  return v;
}
BindingProperty U(uint64_t n) {
  BindingProperty v;
  v.SetUint64(n);
  return v;
}
BindingProperty F(double d) {
  BindingProperty v;
  v.SetDouble(d);
  return v;
}
BindingProperty B(bool b) {
  BindingProperty v;
  v.SetBool(b);
  return v;
}
// The type pointer is null, so the value carries a number but no enumerator names. Integer targets
// need only the number; a string target has nothing to look the name up in and reports an error.
BindingProperty E(int32_t n) {
  BindingProperty v;
  v.SetEnum({n, nullptr});
  return v;
}
// An empty collection is enough for the wrong-kind rows, because a scalar target rejects the kind
// without looking at elements.
BindingProperty List() {
  BindingProperty v;
  v.MakeCollection();
  return v;
}

/// Converts into a fresh T named "f"; returns the value and the error text ("" on success).
template <typename T>
std::pair<T, std::string> Assign(const BindingProperty& source, const BindingRegistry& registry) {
  // Value-initialized, so numbers start at 0 and structs at their member defaults. The value is
  // returned even after a failure, and may then be partly assigned.
  T out{};
  BindingResult result = ToNative(source, out, registry, "f");
  return {out, result.GetError()};
}

class ConversionTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the types one test registers are not
  // visible in another.
  void SetUp() override { registry.RegisterBuiltins(); }
  BindingRegistry registry;
};

template <typename T>
struct Row {
  // The three members are filled by position in the tables. In a row with an error text,
  // `expected` is only a filler and is not compared.
  BindingProperty source;
  T expected;
  std::string error;
};

// Converts each row on its own and keeps going after a mismatch, so one run lists all the failing
// rows. The row index in the output counts from 0 within the braces of that call.
template <typename T>
void Check(const std::vector<Row<T>>& rows, const BindingRegistry& registry, const char* what) {
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [value, error] = Assign<T>(rows[i].source, registry);
    EXPECT_EQ(error, rows[i].error) << what << " row " << i;
    // After a failed conversion the content of the target is not part of the contract tested here,
    // so only the message is compared.
    if (rows[i].error.empty()) {
      EXPECT_EQ(value, rows[i].expected) << what << " row " << i;
    }
  }
}

TEST_F(ConversionTest, SignedTargets) {
  // Text may begin with blanks but not end with them, and its prefix selects the base: "0x10" is
  // 16 and "010" is 8. The limits are tested from both sides: -2147483648 fits, while 2147483648
  // is one too many, whether it arrives as text or as an unsigned number.
  Check<int32_t>({{S(" 42"), 42, ""},
                  {S("42 "), 0, "Value 42  for 'f' of type int32 is in an incorrect format"},
                  {S(""), 0, ""},
                  {S("0x10"), 16, ""},
                  {S("010"), 8, ""},
                  {S("-2147483648"), INT32_MIN, ""},
                  {S("2147483648"), 0, "Value 2147483648 for 'f' of type int32 is out of range"},
                  {S("99999999999999999999"), 0, "Value 99999999999999999999 for 'f' of type int32 is out of range"},
                  {I(-5), -5, ""},
                  {U(2147483648u), 0, "Value 2147483648 for 'f' of type int32 is out of range"},
                  {E(7), 7, ""},
                  {B(true), 0, "Couldn't assign value to 'f' of type int32 because the input is of an invalid type bool."},
                  {List(), 0, "Couldn't assign value to 'f' of type int32 because the input is of an invalid type collection."},
                  {BindingProperty(), 0, "A value for 'f' is required."}},
                 registry, "int32");
  // Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. 128.0 and -129 lie just
  // outside -128 to 127, and NaN has no integer value, so it is reported as out of range.
  Check<int8_t>({{F(3.9), 3, ""},
                 {F(-3.9), -3, ""},
                 {F(128.0), 0, "Value 128 for 'f' of type int8 is out of range"},
                 {F(std::nan("")), 0, "Value nan for 'f' of type int8 is out of range"},
                 {I(-129), 0, "Value -129 for 'f' of type int8 is out of range"}},
                registry, "int8");
  // The float is 2^63, one above INT64_MAX. A double cannot hold INT64_MAX exactly and rounds it
  // up to this same number, so a range check written as "greater than the maximum" in doubles
  // would let it through. UINT64_MAX must be refused too, not wrapped to -1.
  Check<int64_t>({{F(9223372036854775808.0), 0, "Value 9.22337e+18 for 'f' of type int64 is out of range"},
                  {U(UINT64_MAX), 0, "Value 18446744073709551615 for 'f' of type int64 is out of range"},
                  {S("-9223372036854775808"), INT64_MIN, ""}},
                 registry, "int64");
  Check<int16_t>({{S("32768"), 0, "Value 32768 for 'f' of type int16 is out of range"}}, registry, "int16");
}

TEST_F(ConversionTest, UnsignedTargets) {
  // Negative input is refused for each kind of source. The C library's unsigned parsers would turn
  // "-1" into a huge positive number, so text needs its own check for the sign.
  Check<uint32_t>({{S("-1"), 0, "Value -1 for 'f' of type uint32 is out of range"},
                   {S("4294967296"), 0, "Value 4294967296 for 'f' of type uint32 is out of range"},
                   {I(-1), 0, "Value -1 for 'f' of type uint32 is out of range"},
                   {S("4294967295"), UINT32_MAX, ""},
                   {F(1.5), 1, ""},
                   {E(-2), 0, "Value -2 for 'f' of type uint32 is out of range"},
                   {S("12x"), 0, "Value 12x for 'f' of type uint32 is in an incorrect format"}},
                  registry, "uint32");
  // The message quotes the source text unchanged, hence the two blanks before -1. The float is
  // 2^64, the first value past the range, and prints with six significant digits.
  Check<uint64_t>({{S(" -1"), 0, "Value  -1 for 'f' of type uint64 is out of range"},
                   {F(18446744073709551616.0), 0, "Value 1.84467e+19 for 'f' of type uint64 is out of range"},
                   {U(UINT64_MAX), UINT64_MAX, ""}},
                  registry, "uint64");
  Check<uint8_t>({{I(256), 0, "Value 256 for 'f' of type uint8 is out of range"}, {I(255), 255, ""}}, registry,
                 "uint8");
}

TEST_F(ConversionTest, RealTargets) {
  // 1e-400 is smaller than any double can express and is an error, not a silent 0. Hexadecimal
  // floats are read as well: 0x1p4 is 1 times 2^4, which is 16.
  Check<double>({{S("1e-400"), 0, "Value 1e-400 for 'f' of type double is out of range"},
                 {S("0x1p4"), 16.0, ""},
                 {S("2.5"), 2.5, ""},
                 {S("2.5x"), 0, "Value 2.5x for 'f' of type double is in an incorrect format"},
                 {I(-3), -3.0, ""},
                 {F(HUGE_VAL), 0, "Value inf for 'f' of type double is out of range"},
                 {S("abc"), 0, "Value abc for 'f' of type double is in an incorrect format"}},
                registry, "double");
  // Both failing values fit a double but exceed the largest float, about 3.4e38, so the range has
  // to be checked again for the narrower type.
  Check<float>({{F(1e39), 0, "Value 1e+39 for 'f' of type float is out of range"},
                {F(0.5), 0.5f, ""},
                {S("3.5e38"), 0, "Value 3.5e38 for 'f' of type float is out of range"}},
               registry, "float");
  // Kept out of the table because NaN does not compare equal to itself, so the equality check in
  // Check would fail even on a correct result. Integer targets refuse the same input.
  auto [nan, error] = Assign<double>(F(std::nan("")), registry);
  EXPECT_TRUE(std::isnan(nan)) << "NaN is accepted";
  EXPECT_EQ(error, "");
}

TEST_F(ConversionTest, BoolTargets) {
  // Only the four listed spellings count, in lower case. The text "1" is accepted but the unsigned
  // number 1 is not: numeric kinds are never read as a bool here.
  Check<bool>({{S("true"), true, ""},
               {S("1"), true, ""},
               {S("false"), false, ""},
               {S("0"), false, ""},
               {S("TRUE"), false,
                "Value TRUE for 'f' of type bool is in an incorrect format. Options are \"true\", \"false\", \"1\", \"0\"."},
               {U(1), false, "Couldn't assign value to 'f' of type bool because the input is of an invalid type unsigned."},
               {B(true), true, ""},
               {BindingProperty(), false, "A value for 'f' is required."}},
              registry, "bool");
}

TEST_F(ConversionTest, TextObjectAndBlobTargets) {
  // Numbers are not turned into text. The enum row fails because E leaves the type null, so 4 has
  // no name to write.
  Check<std::string>({{S("abc"), "abc", ""},
                      {I(1), "", "Couldn't assign value to 'f' because the input is not a string."},
                      {E(4), "", "4 is not a valid enumeration value for 'f'."}},
                     registry, "string");
  BindingProperty running;
  // With the type attached, the enumerator's name becomes the text.
  running.SetEnum({1, &StaticType::Info<BindingAsyncState::Type>()});
  EXPECT_EQ(Assign<std::string>(running, registry).first, "Running");

  // Text is decoded as base64, so Zm9v yields the three bytes of "foo". The dollar sign is outside
  // the base64 alphabet and fails the whole value.
  Check<std::vector<uint8_t>>(
      {{S("Zm9v"), {'f', 'o', 'o'}, ""},
       {S("Zm$v"), {}, "Couldn't assign string value to 'f' of type blob because the input has invalid base64 characters."},
       {I(1), {}, "Couldn't assign value to 'f' of type blob because the input is not a blob."}},
      registry, "blob");

  // A BindingProperty target takes any kind as it is, so Empty does not raise the "is required"
  // error that other targets give.
  auto [object, error] = Assign<BindingProperty>(BindingProperty(), registry);
  EXPECT_EQ(error, "") << "an Empty object is copied as Empty";
  EXPECT_TRUE(object.IsEmpty());
  EXPECT_EQ(Assign<BindingProperty>(S("x"), registry).first.GetString(), "x");
}

TEST_F(ConversionTest, EnumTargets) {
  using State = BindingAsyncState::Type;
  // Text may be an enumerator's exact name, case included, or its number. Whatever the source, the
  // number must belong to a registered enumerator, so 7 and 9 fail. Floats are refused even when
  // whole, as 1.0 shows.
  Check<State>({{S("Running"), BindingAsyncState::Running, ""},
                {S("1"), BindingAsyncState::Running, ""},
                {S("Succeeded"), BindingAsyncState::Succeeded, ""},
                {S("7"), {}, "7 is not a valid BindingAsyncState enumeration value for 'f'."},
                {S("succeeded"), {}, "succeeded is not a valid BindingAsyncState enumeration value for 'f'."},
                {I(5), BindingAsyncState::Failed, ""},
                {U(0x100000002ull), BindingAsyncState::Cancelling, ""},
                {I(9), {}, "9 is not a valid BindingAsyncState enumeration value for 'f'."},
                {E(3), BindingAsyncState::Cancelled, ""},
                {F(1.0), {}, "Couldn't assign value to 'f' of enum type because the input is of an invalid type float."}},
               registry, "enum");
  // The type information travels with the number, which is what later lets a string target write
  // the name.
  BindingResult read = FromNative(BindingAsyncState::Running, registry);
  EXPECT_EQ(read.Value().GetEnum().value, 1);
  EXPECT_EQ(read.Value().GetEnum().type, &StaticType::Info<BindingAsyncState::Type>());
}

TEST_F(ConversionTest, Containers) {
  BindingProperty numbers;
  numbers.Append().SetInt64(1);
  numbers.Append();  // Empty: the slot keeps its default
  numbers.Append().SetString("3");
  // Each element goes through the ordinary int32 conversion, so the text "3" becomes 3. The Empty
  // slot still counts, which keeps later elements at their index.
  auto [vector, error] = Assign<std::vector<int32_t>>(numbers, registry);
  EXPECT_EQ(error, "");
  EXPECT_EQ(vector, (std::vector<int32_t>{1, 0, 3}));
  EXPECT_EQ(Assign<std::vector<int32_t>>(S("x"), registry).second,
            "Couldn't assign value to 'f' of type vector because the input not a collection.");
  EXPECT_EQ(Assign<std::vector<bool>>(BindingProperty(), registry).second, "A value for 'f' is required.");
  numbers.MemberRef("now");  // a structure now
  EXPECT_EQ(Assign<std::vector<std::string>>(numbers, registry).second,
            "Couldn't assign value to 'f' of type vector because the input not a collection.");

  BindingProperty bad;
  bad.Append().SetInt64(1);
  bad.Append().SetString("x");
  bad.Append().SetString("y");
  EXPECT_EQ(Assign<std::vector<int32_t>>(bad, registry).second,
            "Value x for 'f' of type int32 is in an incorrect format")
      << "elements are named by the vector's name; the first failure wins";

  BindingProperty map;
  map.MemberRef("a").SetInt64(1);
  map.MemberRef("b");
  auto [entries, mapError] = Assign<std::map<std::string, int64_t> >(map, registry);
  EXPECT_EQ(mapError, "");
  std::map<std::string, int64_t> expected{{"a", 1}};
  EXPECT_EQ(entries, expected) << "Empty members add no entry";
  using Map = std::map<std::string, int64_t>;
  EXPECT_EQ(Assign<Map>(List(), registry).second,
            "Couldn't assign value to 'f' of type map because the input not a structure.");
}

// A record with a field of every supported kind.
enum class Small : uint8_t { A = 1, B = 200 };
// Covers a negative enumerator on a 64-bit signed base, while Small has 200, which would turn into
// -56 if it passed through a signed byte.
enum class Wide : int64_t { X = -1, Y = 5 };

struct Inner {
  int32_t n = 0;
  std::string label;
  // Lets EXPECT_EQ compare single Inner values and whole vectors of them in the round-trip test.
  bool operator==(const Inner&) const = default;
};

// There is no equality operator, so the round-trip test compares field by field. A field added
// here must also be registered in RegisterEverything, given a non-default value and compared
// there, or it goes untested.
struct Everything {
  bool flag = false;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  BindingProperty object;
  std::vector<uint8_t> blob;
  std::vector<std::string> texts;
  // std::vector<bool> packs its elements and hands out proxies instead of bool references, so
  // converters cannot treat it like other vectors.
  std::vector<bool> bits;
  std::vector<BindingProperty> objects;
  std::vector<Inner> inners;
  BindingAsyncState::Type state = BindingAsyncState::None;
  Small small = Small::A;
  Wide wide = Wide::X;
  Inner inner;
  std::map<std::string, double> scores;
  std::optional<int32_t> maybe;
};

// Small, Wide and Inner come before Everything because a field's type is resolved when the field
// is registered. A struct registered later leaves that field without a type, as
// UnregisteredStructures shows.
void RegisterEverything(BindingRegistry& registry) {
  registry.RegisterEnum<Small>("Small").Enumerator("A", 1).Enumerator("B", 200);
  registry.RegisterEnum<Wide>("Wide").Enumerator("X", -1).Enumerator("Y", 5);
  registry.RegisterStruct<Inner>("Inner").Field("n", &Inner::n).Field("label", &Inner::label);
  registry.RegisterStruct<Everything>("Everything")
      .Field("flag", &Everything::flag)
      .Field("i8", &Everything::i8)
      .Field("u8", &Everything::u8)
      .Field("i16", &Everything::i16)
      .Field("u16", &Everything::u16)
      .Field("i32", &Everything::i32)
      .Field("u32", &Everything::u32)
      .Field("i64", &Everything::i64)
      .Field("u64", &Everything::u64)
      .Field("f32", &Everything::f32)
      .Field("f64", &Everything::f64)
      .Field("text", &Everything::text)
      .Field("object", &Everything::object)
      .Field("blob", &Everything::blob)
      .Field("texts", &Everything::texts)
      .Field("bits", &Everything::bits)
      .Field("objects", &Everything::objects)
      .Field("inners", &Everything::inners)
      .Field("state", &Everything::state)
      .Field("small", &Everything::small)
      .Field("wide", &Everything::wide)
      .Field("inner", &Everything::inner)
      .Field("scores", &Everything::scores)
      .Field("maybe", &Everything::maybe);
}

// Values are picked so that a wrong width or sign shows up: 250 read as a signed byte would be -6,
// and 65000 read as int16 would be -536. They differ from the defaults, so a field skipped on the
// way back is noticed too.
TEST_F(ConversionTest, RecordOfEveryKindRoundTrips) {
  RegisterEverything(registry);
  Everything in;
  in.flag = true;
  in.i8 = -8;
  in.u8 = 250;
  in.i16 = -16000;
  in.u16 = 65000;
  in.i32 = INT32_MIN;
  in.u32 = UINT32_MAX;
  in.i64 = INT64_MIN;
  in.u64 = UINT64_MAX;
  // 1.25 is exact in binary, so the trip through a double loses nothing and plain equality is
  // enough.
  in.f32 = 1.25f;
  in.f64 = -2.5e300;
  in.text = "text";
  in.object.MemberRef("deep").Append().SetString("value");
  in.blob = {0, 1, 255};
  in.texts = {"a", "", "c"};
  in.bits = {true, false, true};
  // Element 0 stays Empty on purpose, to show that an Empty entry survives in a vector of values.
  in.objects.resize(2);
  in.objects[1].SetDouble(0.5);
  in.inners = {{1, "one"}, {2, "two"}};
  in.state = BindingAsyncState::Cancelled;
  in.small = Small::B;
  in.wide = Wide::Y;
  in.inner = {7, "seven"};
  in.scores = {{"x", 1.5}, {"y", -1}};
  in.maybe = 9;

  BindingResult value = FromNative(in, registry);
  // Asserted, not just expected, since the lines below read members of the converted value.
  ASSERT_TRUE(value.IsOk()) << value.GetError();
  EXPECT_EQ(value.Value().Member("small").GetEnum().value, 200);
  EXPECT_EQ(value.Value().Member("u8").GetType(), BindingProperty::Type::Unsigned);
  EXPECT_EQ(value.Value().Member("inners").Element(1).Member("label").GetString(), "two");

  Everything out;
  BindingResult back = ToNative(value.Value(), out, registry, "everything");
  ASSERT_TRUE(back.IsOk()) << back.GetError();
  EXPECT_EQ(out.flag, in.flag);
  EXPECT_EQ(out.i8, in.i8);
  EXPECT_EQ(out.u8, in.u8);
  EXPECT_EQ(out.i16, in.i16);
  EXPECT_EQ(out.u16, in.u16);
  EXPECT_EQ(out.i32, in.i32);
  EXPECT_EQ(out.u32, in.u32);
  EXPECT_EQ(out.i64, in.i64);
  EXPECT_EQ(out.u64, in.u64);
  EXPECT_EQ(out.f32, in.f32);
  EXPECT_EQ(out.f64, in.f64);
  EXPECT_EQ(out.text, in.text);
  EXPECT_EQ(out.object.Member("deep").Element(0).GetString(), "value");
  EXPECT_EQ(out.blob, in.blob);
  EXPECT_EQ(out.texts, in.texts);
  EXPECT_EQ(out.bits, in.bits);
  EXPECT_TRUE(out.objects[0].IsEmpty());
  EXPECT_EQ(out.objects[1].GetDouble(), 0.5);
  EXPECT_EQ(out.inners, in.inners);
  EXPECT_EQ(out.state, in.state);
  EXPECT_EQ(out.small, in.small);
  EXPECT_EQ(out.wide, in.wide);
  EXPECT_EQ(out.inner, in.inner);
  EXPECT_EQ(out.scores, in.scores);
  EXPECT_EQ(out.maybe, in.maybe);
}

struct Settings {
  int32_t volume = 0;
  // A non-empty default makes a field that was left alone distinguishable from one that was
  // cleared.
  std::string name = "unchanged";
  std::vector<int32_t> levels;
};

TEST_F(ConversionTest, StructRules) {
  // The registration order matters to this test: volume and name precede levels, so they are
  // already assigned when levels fails below.
  registry.RegisterStruct<Settings>("Settings")
      .Field("volume", &Settings::volume, "", kFieldRequired)
      .Field("name", &Settings::name)
      .Field("levels", &Settings::levels, "", kFieldOmitDefault);

  BindingProperty input;
  input.MemberRef("volume").SetInt64(3);
  input.MemberRef("extra").SetBool(true);  // names no field: ignored
  Settings settings;
  BindingResult ok = ToNative(input, settings, registry, "settings");
  EXPECT_TRUE(ok.IsOk()) << ok.GetError();
  EXPECT_EQ(settings.volume, 3);
  EXPECT_EQ(settings.name, "unchanged") << "a field without a member keeps its value";

  BindingProperty missing;
  missing.MemberRef("name").SetString("n");
  EXPECT_EQ(Assign<Settings>(missing, registry).second,
            "Couldn't assign value to 'f' of type Settings because the input structure doesn't have required field 'volume'.");
  EXPECT_EQ(Assign<Settings>(BindingProperty(), registry).second, "A value for 'f' is required.");
  EXPECT_EQ(Assign<Settings>(S("x"), registry).second,
            "Couldn't assign value to 'f' of type Settings because the input not a structure.");

  // A failure leaves the record partly assigned: fields before the failing one are set.
  BindingProperty partial;
  partial.MemberRef("volume").SetInt64(5);
  partial.MemberRef("name").SetString("new");
  // In byte order of the member names, levels would come first. That volume and name are set
  // anyway shows that conversion follows the order of the registered fields.
  partial.MemberRef("levels").SetString("not a list");
  Settings target;
  BindingResult failed = ToNative(partial, target, registry, "s");
  // The message names the field that failed, not the name "s" given by the caller.
  EXPECT_EQ(failed.GetError(), "Couldn't assign value to 'levels' of type vector because the input not a collection.");
  EXPECT_EQ(target.volume, 5);
  EXPECT_EQ(target.name, "new");

  // Omit-default leaves out the empty levels vector; set, it appears.
  Settings out{1, "x", {}};
  BindingResult value = FromNative(out, registry);
  EXPECT_FALSE(value.Value().HasMember("levels"));
  out.levels = {4};
  EXPECT_EQ(FromNative(out, registry).Value().Member("levels").Element(0).GetInt64(), 4);
}

struct Later {
  int32_t x = 0;
};
struct Holder {
  Later later;
};

TEST_F(ConversionTest, UnregisteredStructures) {
  // Holder is registered before Later: its field keeps a null type.
  registry.RegisterStruct<Holder>("Holder").Field("later", &Holder::later);
  // Registering Later now does not repair Holder's field, so both directions still fail even
  // though Later itself is known.
  registry.RegisterStruct<Later>("Later").Field("x", &Later::x);
  BindingProperty input;
  input.MemberRef("later").MemberRef("x").SetInt64(1);
  EXPECT_EQ(Assign<Holder>(input, registry).second,
            "Couldn't assign value to 'later' because the input is an unregistered structure or not a structure at all.");
  EXPECT_EQ(FromNative(Holder{}, registry).GetError(), "Couldn't convert native value because it's an unregistered structure.");
  // A type that was never registered still compiles with FromNative; the missing registration
  // shows only at run time, as an error result.
  struct Unknown {
    int32_t y = 0;
  };
  EXPECT_EQ(FromNative(Unknown{}, registry).GetError(), "Couldn't convert native value because it's an unregistered structure.");
}

}  // namespace
}  // namespace Varn
