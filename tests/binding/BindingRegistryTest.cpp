// BindingRegistryTest.cpp - type identity, registration rules and the builtin set.
#include "binding/BindingRegistry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "binding/BindingConversion.h"
#include "binding/BuiltinTypes.h"

namespace Varn {
namespace {

// Alpha and Beta differ in layout and field names, so a test can tell from a descriptor which of
// the two was bound. Alpha holds one int32_t, while Beta adds a std::string behind it to give a
// second field at a nonzero offset.
struct Alpha {
  int32_t a = 0;
};
struct Beta {
  int32_t b = 0;
  std::string c;
};

// A type's hash is Fnv1a32 over its signature text, and the name in Info is that hash printed as
// '#' and eight upper-case hex digits. The spelled-out type name has to be asked for through
// ReadableInfo.
TEST(StaticType, Identity) {
  EXPECT_NE(StaticType::HashCode<int>(), StaticType::HashCode<unsigned>());
  EXPECT_NE(StaticType::HashCode<Alpha>(), StaticType::HashCode<Beta>());
  EXPECT_EQ(StaticType::HashCode<Alpha>(), Fnv1a32(StaticType::Signature<Alpha>()));
  const StaticTypeInfo& info = StaticType::Info<Alpha>();
  EXPECT_EQ(info.hash, StaticType::HashCode<Alpha>());
  // '#', eight digits and the terminator need 10 bytes, so 16 leave room.
  char expected[16];
  std::snprintf(expected, sizeof(expected), "#%08X", info.hash);
  EXPECT_STREQ(info.name, expected);
  // Comparing addresses, not contents, pins that repeated calls for a type hand out the same
  // object, so a reference to it can be kept.
  EXPECT_EQ(&StaticType::Info<Alpha>(), &info) << "built once";
  // This looks for the spelling inside the name, which leaves the text around it free to differ.
  // The reference mark has to survive as part of the type.
  EXPECT_NE(std::string(StaticType::ReadableInfo<bool&>().name).find("bool&"), std::string::npos);
}

TEST(BindingTypeKind, Names) {
  // The position in this array is the numeric value of the kind, so a kind inserted in the middle
  // shifts the entries after it. "map" sits at 19.
  const char* names[] = {"",       "bool",   "int8",   "uint8",  "int16",    "uint16", "int32",
                         "uint32", "int64",  "uint64", "float",  "double",   "string", "object",
                         "blob",   "vector", "enum",   "struct", "callback", "map",    ""};
  // Values 0 and 20 bracket the named kinds. Both must give an empty string and not a null
  // pointer, since EXPECT_STREQ tells the two apart.
  for (uint32_t i = 0; i <= 20; ++i)
    EXPECT_STREQ(BindingTypeKindName(static_cast<BindingTypeKind>(i)), names[i]) << i;
}

TEST(BindingRegistry, FirstRegistrationWins) {
  BindingRegistry registry;
  BindingTypeBuilder first = registry.RegisterStruct<Alpha>("Record");
  first.Field("a", &Alpha::a).Description("first");
  // The name is already taken by Alpha, so this builder only reports AlreadyExisted. The calls
  // chained on it below still have to be harmless: they must not add fields, replace the
  // description or add tags to the first type.
  BindingTypeBuilder second = registry.RegisterStruct<Beta>("Record");
  EXPECT_TRUE(second.AlreadyExisted());
  second.Field("b", &Beta::b).Field("c", &Beta::c).Description("second").Tag("t");
  const BindingTypeDescriptor* type = registry.FindType("Record");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->description, "first");
  ASSERT_EQ(type->fields.size(), 1u);
  EXPECT_EQ(type->fields[0].name, "a");
  EXPECT_TRUE(type->tags.empty());
  EXPECT_EQ(registry.FindType<Alpha>(), type);
  // The refused registration must not leave Beta's identity pointing at Alpha's descriptor either.
  EXPECT_EQ(registry.FindType<Beta>(), nullptr);
}

// Names and identities are looked up separately. "Two" takes over the identity that "One" held,
// and removing "Two" leaves the identity without a type: it does not fall back to "One", which can
// still be found by its name.
TEST(BindingRegistry, SameIdentityLookupYieldsTheLater) {
  BindingRegistry registry;
  const StaticTypeInfo& info = StaticType::Info<Alpha>();
  registry.RegisterType("One", 4, false, info);
  registry.RegisterType("Two", 4, false, info);
  EXPECT_EQ(registry.FindType(info)->name, "Two");
  EXPECT_TRUE(registry.RemoveType("Two"));
  EXPECT_EQ(registry.FindType(info), nullptr);
  EXPECT_NE(registry.FindType("One"), nullptr);
  registry.RegisterType("Nothing", 0, false, StaticType::Info<void>());
  EXPECT_EQ(registry.FindType(StaticType::Info<void>()), nullptr) << "void stands for no type";
}

TEST(BindingRegistry, FieldDescriptors) {
  BindingRegistry registry;
  registry.RegisterStruct<Alpha>("Alpha").Field("a", &Alpha::a);
  registry.RegisterStruct<Beta>("Beta").Field("b", &Beta::b, "the b", kFieldRequired).Field("c", &Beta::c);
  const BindingTypeDescriptor* beta = registry.FindType("Beta");
  ASSERT_EQ(beta->fields.size(), 2u);
  const BindingFieldDescriptor& c = beta->fields[1];
  // The offset is derived from the member pointer &Beta::c and must agree with what the compiler
  // reports for the struct.
  EXPECT_EQ(c.offset, offsetof(Beta, c));
  EXPECT_EQ(c.type.kind, BindingTypeKind::String);
  EXPECT_EQ(c.nameHash, Fnv1a32("c"));
  // The owner is the very descriptor FindType returns, so a field leads back to its type by
  // pointer without another lookup.
  EXPECT_EQ(c.owner, beta);
  EXPECT_EQ(beta->fields[0].flags, kFieldRequired);
  EXPECT_EQ(beta->fields[0].description, "the b");
  EXPECT_EQ(beta->size, sizeof(Beta));
}

TEST(BindingRegistry, FunctionsEventsAndChanges) {
  BindingRegistry registry;
  uint64_t start = registry.ChangeCount();
  BindingFunctionDescriptor* f = registry.AddFunction("GetThing", 2);
  EXPECT_EQ(f->arguments.size(), 2u);
  EXPECT_EQ(registry.FindFunction("GetThing"), f);
  // The name is looked up again afterwards instead of going through f, because f was handed out
  // for the two-argument descriptor that this call replaces.
  registry.AddFunction("GetThing", 0);  // replaces
  EXPECT_EQ(registry.FindFunction("GetThing")->arguments.size(), 0u);
  auto held = registry.MakeFunction("Held", 1);
  EXPECT_EQ(registry.FindFunction("Held"), nullptr) << "held back until added";
  EXPECT_TRUE(registry.RemoveFunction("GetThing"));
  EXPECT_FALSE(registry.RemoveFunction("GetThing"));
  // Three steps count as changes: the first add, the replacing add and the removal that succeeded.
  // MakeFunction and the second, failed removal leave the counter alone.
  EXPECT_EQ(registry.ChangeCount(), start + 3);

  auto [event, existed] = registry.FindOrAddEvent("OnThing", nullptr);
  EXPECT_FALSE(existed);
  auto [again, existedNow] = registry.FindOrAddEvent("OnThing", nullptr);
  EXPECT_TRUE(existedNow);
  // The second call returns the event already stored, so pointers to it from the first call stay
  // valid for comparison.
  EXPECT_EQ(again, event);
  registry.Clear();
  EXPECT_TRUE(registry.Events().empty());
}

TEST(BindingRegistry, EnumeratorsInNameOrder) {
  BindingRegistry registry;
  registry.RegisterBuiltins();
  const BindingTypeDescriptor* state = registry.FindType("BindingAsyncState");
  ASSERT_NE(state, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, enumerator] : state->enumerators) names.push_back(name);
  // Enumerators are iterated by name, not by value: "Cancelled" comes before "Cancelling" because
  // 'e' sorts before 'i', and "None" lands in the middle.
  EXPECT_EQ(names, (std::vector<std::string>{"Cancelled", "Cancelling", "Failed", "None", "Running", "Succeeded"}));
  EXPECT_EQ(state->size, 4u);
  EXPECT_TRUE(BindingRegistry::IsEnumerator(*state, 5));
  EXPECT_FALSE(BindingRegistry::IsEnumerator(*state, 6));
  EXPECT_STREQ(registry.EnumeratorName(StaticType::Info<BindingAsyncState::Type>(), 2), "Cancelling");
  // A value without an enumerator yields a null pointer here, unlike BindingTypeKindName, which
  // answers with an empty string.
  EXPECT_EQ(registry.EnumeratorName(StaticType::Info<BindingAsyncState::Type>(), 9), nullptr);
  const BindingTypeDescriptor* format = registry.FindType("BindingHelpFormat");
  EXPECT_EQ(format->enumerators.begin()->first, "Epytext");
}

TEST(BuiltinTypes, Set) {
  BindingRegistry registry;
  registry.RegisterBuiltins();
  const char* help[] = {"BindingHelpFormat",     "BindingFullTypeIdentifier", "BindingFullArgumentHelp",
                        "BindingFullFunctionHelp", "BindingFullEnumValueHelp", "BindingFullFieldHelp",
                        "BindingFullTypeHelp",   "BindingFullEventHelp",      "BindingFullApiHelp"};
  for (const char* name : help) {
    const BindingTypeDescriptor* type = registry.FindType(name);
    ASSERT_NE(type, nullptr) << name;
    // Tags compare as an ordered list, so "$builtin" has to be added before "help".
    EXPECT_EQ(type->tags, (std::vector<std::string>{"$builtin", "help"})) << name;
  }
  EXPECT_EQ(registry.Types().size(), 15u);
  ASSERT_EQ(registry.Events().size(), 1u);

  const BindingTypeDescriptor* function = registry.FindType("BindingFullFunctionHelp");
  const char* fields[] = {"name", "nameSpace", "arguments", "returns", "description",
                          "help", "threadSafe", "async",     "tags"};
  ASSERT_EQ(function->fields.size(), 9u);
  // Fields keep the order in which they were registered, so reordering the registration calls
  // breaks this check.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(function->fields[i].name, fields[i]);
  // A vector field describes its element beside its own kind: elementKind says Struct, and type
  // points to the element's descriptor in this same registry. The single struct in "returns" uses
  // the same pointer.
  EXPECT_EQ(function->fields[2].type.kind, BindingTypeKind::Vector);
  EXPECT_EQ(function->fields[2].type.elementKind, BindingTypeKind::Struct);
  EXPECT_EQ(function->fields[2].type.type, registry.FindType("BindingFullArgumentHelp"));
  EXPECT_EQ(function->fields[3].type.type, registry.FindType("BindingFullTypeIdentifier"));

  const BindingTypeDescriptor* callback = registry.FindType("BindingCallbackEvent");
  EXPECT_EQ(callback->fields[1].type.kind, BindingTypeKind::Vector);
  EXPECT_EQ(callback->fields[1].type.elementKind, BindingTypeKind::Object);
  const BindingEventDescriptor* event = registry.FindEvent("OnCallback");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->payload, callback);
  EXPECT_EQ(event->description, "Fired when a callback is invoked.");
  EXPECT_EQ(event->tags, (std::vector<std::string>{"$builtin"}));
  EXPECT_EQ(registry.FindType("BindingAsyncCancelEvent")->tags, (std::vector<std::string>{"$builtin", "async"}));

  // A second registration starts over from an empty registry.
  registry.RegisterStruct<Alpha>("Alpha");
  registry.RegisterBuiltins();
  // The count is 15 again, not 16 with Alpha or 30 with a doubled set, because RegisterBuiltins
  // drops what the registry held before.
  EXPECT_EQ(registry.Types().size(), 15u);
  EXPECT_EQ(registry.FindType("Alpha"), nullptr);
}

}  // namespace
}  // namespace Varn
