// SettingsFileTest.cpp - the development core's settings file: the plug-in's export and
// readiness resource, the seeded resources with their placeholders filled, in JSON and
// in YAML, and every way a file is refused.
#include "core/SettingsFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace Varn::DevCore {
namespace {

std::string Write(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

// The same settings read alike from JSON and from YAML; "${server}" is filled in and the
// readiness resource may be left out.
TEST(SettingsFileTest, ReadsThePluginAndTheResources) {
  const struct {
    const char* name;
    const char* text;
    const char* readiness;
  } rows[] = {
      {"s.json",
       R"({"plugin":{"export":"load_x","readiness":"/x/ready"},"resources":{"/a":{"url":"${server}","n":3},"/b":"B"}})",
       "/x/ready"},
      {"s.yaml", "plugin:\n  export: load_x\n  readiness: /x/ready\nresources:\n  /a:\n    url: ${server}\n    n: 3\n  /b: B\n",
       "/x/ready"},
      {"n.json", R"({"plugin":{"export":"load_x"},"resources":{"/a":{"url":"${server}","n":3},"/b":"B"}})", ""},
  };
  for (const auto& row : rows) {
    std::string error;
    std::optional<Settings> settings = LoadSettings(Write(row.name, row.text), {{"server", "https://s"}}, &error);
    ASSERT_TRUE(settings) << row.name << ": " << error;
    EXPECT_EQ(settings->exportName, "load_x") << row.name;
    EXPECT_EQ(settings->readinessPath, row.readiness) << row.name;
    EXPECT_EQ(settings->resources.at("/a"), R"({"url":"https://s","n":3})") << row.name;
    EXPECT_EQ(settings->resources.at("/b"), R"("B")") << row.name;
  }
}

// A file is refused, with its reason, when it cannot be read, does not parse, or lacks
// the export to call or the resources.
TEST(SettingsFileTest, RefusesFilesWithoutWhatTheCoreNeeds) {
  const std::string dir = ::testing::TempDir();
  const struct {
    const char* name;
    const char* text;  // nullptr: no such file
    const char* error;
  } rows[] = {
      {"missing.json", nullptr, "cannot read the settings file "},
      {"bad.json", "{", "is not JSON"},
      {"bad.yaml", "a: [", "YAML: "},
      {"noplugin.json", R"({"resources":{}})", "has no \"plugin\" object with the \"export\" to call"},
      {"noexport.json", R"({"plugin":{"readiness":"/r"},"resources":{}})", "has no \"plugin\" object with the \"export\" to call"},
      {"numeric.json", R"({"plugin":{"export":7},"resources":{}})", "has no \"plugin\" object with the \"export\" to call"},
      {"noresources.json", R"({"plugin":{"export":"load_x"}})", "has no \"resources\" object"},
  };
  for (const auto& row : rows) {
    std::string path = row.text ? Write(row.name, row.text) : dir + row.name;
    if (!row.text) std::remove(path.c_str());
    std::string error;
    EXPECT_FALSE(LoadSettings(path, {}, &error)) << row.name;
    EXPECT_NE(error.find(row.error), std::string::npos) << row.name << ": " << error;
  }
}

}  // namespace
}  // namespace Varn::DevCore
