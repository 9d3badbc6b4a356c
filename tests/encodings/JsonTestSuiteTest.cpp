// JsonTestSuiteTest.cpp - the public JSON parser test files: FromJson accepts and
// refuses exactly as RapidJSON's own reader does, with its message and offset.
#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "encodings/DecodeLimits.h"
#include "encodings/Json.h"

namespace Varn {
namespace {

/// RapidJSON's reader with a handler that builds nothing but stops at the same depth,
/// so that the peer itself survives the deepest files.
struct DepthLimitedHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimitedHandler> {
  size_t depth = 0;
  bool tooDeep = false;
  bool nulText = false;  // a string or key decoded to a NUL character
  bool Default() { return true; }
  bool String(const char* text, rapidjson::SizeType length, bool) { return Text(text, length); }
  bool Key(const char* text, rapidjson::SizeType length, bool) { return Text(text, length); }
  bool Text(const char* text, rapidjson::SizeType length) {
    nulText = nulText || std::string_view(text, length).find('\0') != std::string_view::npos;
    return true;
  }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Open() {
    if (depth >= kMaxNestingDepth) {
      tooDeep = true;
      return false;
    }
    ++depth;
    return true;
  }
  bool Close() {
    --depth;
    return true;
  }
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(JsonTestSuite, AgreesWithRapidJsonReader) {
  std::filesystem::path folder = VARN_JSON_TEST_SUITE;
  size_t files = 0, limited = 0, nulRefused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    std::string text = ReadFile(entry.path());
    ++files;

    DepthLimitedHandler handler;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    rapidjson::ParseResult peer = reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
    BindingResult ours = FromJson(text);

    if (handler.tooDeep) {
      ++limited;
      EXPECT_FALSE(ours.IsOk()) << name;
      EXPECT_NE(ours.GetError().find(kNestingTooDeepMessage), std::string::npos) << name;
      continue;
    }
    // Sanity of the peer; a text is read up to its first NUL byte, which makes
    // "123\0" a valid document for both.
    bool hasNul = text.find('\0') != std::string::npos;
    if (name[0] == 'y') {
      EXPECT_FALSE(peer.IsError()) << name << " (the peer refuses a valid file)";
    }
    if (name[0] == 'n' && !hasNul && peer.Code() != rapidjson::kParseErrorDocumentEmpty) {
      EXPECT_TRUE(peer.IsError()) << name << " (the peer accepts an invalid file)";
    }

    if (!peer.IsError() && handler.nulText) {
      // Mended: a text holding a NUL is refused, where the peer keeps it.
      ++nulRefused;
      EXPECT_FALSE(ours.IsOk()) << name;
      EXPECT_NE(ours.GetError().find("A text holds a NUL character."), std::string::npos) << name;
      continue;
    }
    if (!peer.IsError() || peer.Code() == rapidjson::kParseErrorDocumentEmpty) {
      // An empty or blank document is an Empty value here.
      EXPECT_TRUE(ours.IsOk()) << name << ": " << ours.GetError();
      continue;
    }
    std::string text_ = rapidjson::GetParseError_En(peer.Code());
    if (peer.Code() == rapidjson::kParseErrorDocumentRootNotSingular)
      text_ = "The document root must not follow by other values.";
    EXPECT_EQ(ours.GetError(), "Error: " + text_ + " at offset " + std::to_string(peer.Offset()) + ".") << name;
  }
  EXPECT_EQ(files, 318u);
  EXPECT_GE(limited, 1u) << "the 100000-bracket file is refused by the nesting limit";
  EXPECT_EQ(nulRefused, 2u) << "the NUL escape in a string and in a key";
}

}  // namespace
}  // namespace Varn
