// ExportedApiJsonTest.cpp - the exported table as the core's pages show it: every record
// and text in table order, methods by their texts, null texts as "".
#include "description/ExportedApiJson.h"

#include <gtest/gtest.h>

#include <string>

namespace Varn::DevCore {
namespace {

// The records hold their kinds as plain uint32_t, so the scoped enum has to be cast. The expected
// text below spells the resulting numbers: Int32 is 6, Uint32 is 7, String is 12, Vector is 15 and
// Struct is 17.
constexpr uint32_t Code(BindingTypeKind kind) { return static_cast<uint32_t>(kind); }

// A table of two functions (one with a path argument, one with a custom method), a
// struct, an enum and an event, written out in full.
TEST(ExportedApiJsonTest, WritesEveryRecordInTableOrder) {
  // Shared by the first function, which counts both tags, and by the event, which counts one and
  // so shows "Plugins" alone.
  static const char* const kTags[] = {"Plugins", "Plugin demo"};
  ExportedArgument argument{nullptr, "type", "The type", Code(BindingTypeKind::String), 0, "", 0};
  ExportedArgumentLocation location{nullptr, static_cast<uint32_t>(ArgumentLocation::Path)};
  // Value-initialised, so whatever is not set stays null or 0. The second function relies on this:
  // its null route and description must come out as "" and its zero counts as empty lists.
  ExportedFunction functions[2]{};
  functions[0].name = "GetDemoByType";
  functions[0].method = HttpMethodCode(HttpMethod::Get);
  functions[0].routeTemplate = "/demo/{type}";
  functions[0].description = "A demo";
  functions[0].returnKind = Code(BindingTypeKind::Struct);
  functions[0].returnTypeName = "Doc";
  functions[0].tags = kTags;
  functions[0].tagCount = 2;
  functions[0].arguments = &argument;
  functions[0].argumentCount = 1;
  functions[0].argumentLocations = &location;
  functions[1].name = "PurgeDemo";
  functions[1].method = HttpMethodCode(HttpMethod::Custom);
  functions[1].customMethod = "PURGE";
  functions[1].returnKind = Code(BindingTypeKind::Vector);
  functions[1].returnElementKind = Code(BindingTypeKind::Int32);
  ExportedField field{nullptr, "size", "Bytes", 0, Code(BindingTypeKind::Uint32), 0, "", 1};
  // The negative value checks that enum values are written as signed numbers.
  ExportedEnumValue values[] = {{nullptr, "Low", "", 0}, {nullptr, "High", "", -5}};
  // One count serves both shapes of type: with fields set it counts fields and the output has
  // "fields"; with enumValues set it counts values and the output has "values".
  ExportedType types[2]{};
  types[0].name = "Doc";
  types[0].size = 4;
  types[0].fields = &field;
  types[0].count = 1;
  types[1].name = "Level";
  types[1].description = "How much";
  types[1].size = 4;
  types[1].enumValues = values;
  types[1].count = 2;
  ExportedEvent event{nullptr, "OnDemo", "", "Doc", "Fired", kTags, 1};
  // The table only points at the locals above, so they have to outlive the call.
  ExportedApi api{functions, 2, types, 2, &event, 1};

  // The whole text is compared, so a change in member order or spacing fails here as much as a
  // wrong value.
  EXPECT_EQ(ExportedApiJson(api),
            R"({"functions":[)"
            R"({"name":"GetDemoByType","method":"GET","customMethod":"","route":"/demo/{type}","description":"A demo",)"
            R"("returnKind":17,"returnElementKind":0,"returnType":"Doc","tags":["Plugins","Plugin demo"],)"
            R"("arguments":[{"name":"type","description":"The type","kind":12,"elementKind":0,"type":"",)"
            R"("optional":false,"location":2}]},)"
            R"({"name":"PurgeDemo","method":"CUSTOM","customMethod":"PURGE","route":"","description":"",)"
            R"("returnKind":15,"returnElementKind":6,"returnType":"","tags":[],"arguments":[]}],)"
            R"("types":[{"name":"Doc","description":"","size":4,"tags":[],"fields":[{"name":"size","description":"Bytes",)"
            R"("kind":7,"elementKind":0,"type":"","optional":true}]},)"
            R"({"name":"Level","description":"How much","size":4,"tags":[],)"
            R"("values":[{"name":"Low","value":0},{"name":"High","value":-5}]}],)"
            R"("events":[{"name":"OnDemo","payloadType":"Doc","description":"Fired","tags":["Plugins"]}]})");
}

// Method codes outside the table read "?", and an empty table is three empty lists.
TEST(ExportedApiJsonTest, UnknownMethodsAndEmptyTables) {
  EXPECT_EQ(ExportedApiJson(ExportedApi{}), R"({"functions":[],"types":[],"events":[]})");
  // 9 is one past the code of a custom method, and the last is the largest value the field can
  // hold; neither may be used to look up a name.
  const uint32_t codes[] = {HttpMethodCode(HttpMethod::None), 9, 0xFFFFFFFFu};
  for (uint32_t code : codes) {
    ExportedFunction function{};
    function.method = code;
    ExportedApi api{&function, 1, nullptr, 0, nullptr, 0};
    EXPECT_NE(ExportedApiJson(api).find(R"("method":"?")"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace Varn::DevCore
