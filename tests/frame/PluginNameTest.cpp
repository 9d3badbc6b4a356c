// PluginNameTest.cpp - versions, plug-in names and fatal reports.
#include <gtest/gtest.h>

#include "CapturingLogTarget.h"
#include "diagnostics/Log.h"
#include "frame/ApiVersion.h"
#include "frame/FatalReport.h"
#include "frame/PluginName.h"

namespace Varn::Client {
namespace {

// Pins how the frame judges and writes versions, plug-in types, full plug-in names and assertion
// reports, comparing whole texts so that a changed separator or blank line fails. The tests call
// plain functions on literal values. The name test also holds a reference to the log system while
// a capturing target records what the call logs.
TEST(ApiVersion, CompatibilityWithPlugin18) {
  struct Case {
    ApiVersion core;
    bool compatible;
  };
  const Case cases[] = {
      {{18, 0, 0}, true}, {{18, 0, 5}, true}, {{18, 3, 0}, true},   {{18, 2, 1}, true},
      {{17, 9, 9}, false}, {{19, 0, 0}, false}, {{0, 0, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsCompatibleCore(c.core, kPluginApiVersion), c.compatible) << c.core.Text();
  // Against a plug-in of 18.2.3: an older minor or patch is refused.
  ApiVersion plugin{18, 2, 3};
  // The minor version decides before the patch: 18.1.9 fails because 1 < 2, despite its higher
  // patch, while 18.3.0 passes with patch 0 because 3 > 2.
  EXPECT_FALSE(IsCompatibleCore({18, 1, 9}, plugin));
  EXPECT_FALSE(IsCompatibleCore({18, 2, 2}, plugin));
  EXPECT_TRUE(IsCompatibleCore({18, 2, 3}, plugin));
  EXPECT_TRUE(IsCompatibleCore({18, 3, 0}, plugin));
}

TEST(ApiVersion, Text) {
  EXPECT_EQ(ApiVersion({18, 2, 1}).Text(), "18.2.1");
  // An empty text takes its separator with it, so no stray "-" or "+" is left behind.
  EXPECT_EQ(ApiVersion({1, 2, 3, "beta", ""}).Text(), "1.2.3-beta");
  EXPECT_EQ(ApiVersion({1, 2, 3, "", "77"}).Text(), "1.2.3+77");
  EXPECT_EQ(ApiVersion({1, 2, 3, "rc1", "77"}).Text(), "1.2.3-rc1+77");
  EXPECT_EQ(Format("VarnClient/%1 (%2)", ApiVersion{18, 2, 1}, "x"), "VarnClient/18.2.1 (x)");
  EXPECT_EQ(Format("%1", PluginType{"backend", ""}), "backend:");
}

using CapturingTarget = Testing::CapturingLogTarget;

TEST(PluginName, FullNames) {
  LogSystem::AddReference();
  CapturingTarget target;
  target.Configure({kLogOkay, 0, 0, "#M"});
  EXPECT_EQ(GetFullNameFromShortNameAndType("abc", kBackendPlugin), "zup-be-abc");
  EXPECT_EQ(GetFullNameFromShortNameAndType("abc", kFrontendPlugin), "zup-fe-abc");
  EXPECT_TRUE(target.messages.empty());
  // An unknown type still yields a name, with "xx" in the type's place, and adds one log message.
  EXPECT_EQ(GetFullNameFromShortNameAndType("abc", PluginType{"sidecar", ""}), "zup-xx-abc");
  ASSERT_EQ(target.messages.size(), 1u);
  EXPECT_EQ(target.messages[0],
            "            Plugin Manager| GetFullNameFromShortNameAndType(\"abc\", \"sidecar:\") called "
            "with an unknown type");
  target.Unregister();
  LogSystem::ReleaseReference();
}

TEST(FatalReport, Parts) {
  EXPECT_EQ(BuildAssertionReport("x"), "Assertion failed!\n\nExpression: x");
  EXPECT_EQ(BuildAssertionReport("x", "", "a", 7), "Assertion failed!\n\nFile: a\nLine: 7\n\nExpression: x");
  // Empty parts lose their labels too; file, line and function share one block, and a blank line
  // separates blocks.
  EXPECT_EQ(BuildAssertionReport("x", "why", "", 0, "f"),
            "Assertion failed!\n\nFunction: f\n\nExpression: x\n\nDescription: why");
  EXPECT_EQ(BuildAssertionReport(""), "Assertion failed!\n\n");
}

}  // namespace
}  // namespace Varn::Client
