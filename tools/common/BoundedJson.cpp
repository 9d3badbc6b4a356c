// BoundedJson.cpp - JSON from outside the tools parsed without recursion, its nesting bounded.
#include "BoundedJson.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace Varn::Tools {
namespace {

// Reads the text twice with the same iterative flags: first through a handler that only tracks
// depth, then, if that pass succeeds, into the document.
constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;

/// Counts open containers and stops the reader at the first one too many.
class DepthCheck : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
 public:
  // Receives the events not overridden below, such as scalars and keys, and lets the reader go on.
  bool Default() { return true; }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool TooDeep() const { return tooDeep_; }

 private:
  bool Open() {
    // The 512th open container passes; the 513th sets the flag, and the false returned ends the
    // parse, so no later open resets it.
    tooDeep_ = ++depth_ > kMaxJsonNesting;
    return !tooDeep_;
  }
  bool Close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

JsonParseResult ParseBoundedJson(std::string_view text, rapidjson::Document& document) {
  // The early return below leaves the document untouched after this.
  document.SetNull();
  DepthCheck check;
  rapidjson::Reader reader;
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
  // A handler's stop and a syntax error both fail here; only the flag tells them apart.
  if (!reader.Parse<kFlags>(stream, check)) return check.TooDeep() ? JsonParseResult::TooDeep : JsonParseResult::NotJson;
  if (document.Parse<kFlags>(text.data(), text.size()).HasParseError()) {
    document.SetNull();
    return JsonParseResult::NotJson;
  }
  return JsonParseResult::Ok;
}

}  // namespace Varn::Tools
