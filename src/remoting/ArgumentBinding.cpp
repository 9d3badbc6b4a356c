// ArgumentBinding.cpp - binding of request arguments.
#include "remoting/ArgumentBinding.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics/Format.h"
#include "encodings/DecodeLimits.h"
#include "encodings/Json.h"
#include "encodings/MsgPack.h"
#include "encodings/Yaml.h"
#include "remoting/HostValues.h"

namespace Varn {
namespace {

// Names are compared exactly, case included, and the first match wins. `index` is written only on
// a match, so a caller must test the result before using it.
const BindingArgumentDescriptor* FindArgument(const BindingFunctionDescriptor& function, std::string_view name,
                                              size_t* index) {
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    if (function.arguments[i].name == name) {
      *index = i;
      return &function.arguments[i];
    }
  }
  return nullptr;
}

// The list of locations may be shorter than the list of arguments; an argument past its end may
// come from anywhere.
ArgumentLocation LocationOf(const RemotingFunctionEntry& entry, size_t index) {
  return index < entry.locations.size() ? entry.locations[index] : ArgumentLocation::Any;
}

// Only A to Z change. Bytes of non-ASCII text pass through untouched, whatever the locale.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Only `text` is lowered, so `prefix` must already be in lower case. Matching a prefix lets
// parameters follow the type: "Application/JSON; charset=utf-8" matches "application/json".
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && LowerAscii(text.substr(0, prefix.size())) == prefix;
}

bool IsContainerKind(BindingTypeKind kind) {
  return kind == BindingTypeKind::Vector || kind == BindingTypeKind::Struct || kind == BindingTypeKind::Object;
}

/// Reads an index part: unsigned with automatic base, fully numeric, below the limit.
bool ParseIndex(RemotingResponse& response, const std::string& part, size_t* index) {
  // strtoull reports overflow through errno but never resets it, so a stale ERANGE would refuse a
  // good index.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(part.c_str(), &end, 0);
  // Base 0 reads "0x10" as 16 and "010" as 8; "08" stops at the 8 and is refused here. The caller
  // passes only parts that start with a digit, so signs and leading blanks don't arrive.
  if (end == part.c_str() || *end != '\0') {
    response.SetError(Format("Index %1 is in an incorrect format", part));
    return false;
  }
  if (errno == ERANGE || value > kMaxArgumentIndex) {
    response.SetError(Format("Index %1 is out of range", part));
    return false;
  }
  *index = static_cast<size_t>(value);
  return true;
}

/// The body's text: its bytes up to the stated length or the first NUL inside it.
std::string_view BodyText(const CoreRequest& request) {
  // The body must not be null here; BindRequestArguments returns before decoding when it is.
  const char* bytes = reinterpret_cast<const char*>(request.body);
  const void* nul = std::memchr(bytes, '\0', request.bodyLength);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : request.bodyLength;
  return std::string_view(bytes, length);
}

// The content type alone picks the decoder. MessagePack gets the raw bytes, since a zero byte is
// ordinary data there, while JSON and YAML get the text from BodyText. A missing content type ends
// in the error at the bottom.
BindingResult DecodeBody(const CoreRequest& request) {
  std::string_view type = request.contentType ? request.contentType : "";
  if (request.contentType && StartsWithIgnoringCase(type, "application/x-msgpack")) {
    size_t consumed = 0;
    BindingResult decoded = FromMsgPack(request.body, request.bodyLength, &consumed);
    // The decoder may succeed on the first value alone, so the bytes it consumed are compared with
    // the body's length.
    if (decoded.IsOk() && consumed < request.bodyLength) return BindingResult::Error("Extra MessgePack data found in body");
    return decoded;
  }
  if (request.contentType &&
      (StartsWithIgnoringCase(type, "application/json") || StartsWithIgnoringCase(type, "application/vnd.api+json")))
    return FromJson(std::string(BodyText(request)));
  if (request.contentType && StartsWithIgnoringCase(type, "application/x-yaml")) return FromYaml(BodyText(request));
  return BindingResult::Error("Unsupported body content type");
}

}  // namespace

// 100 bytes give the minimum of 1,024 and 1,000 bytes give 4,000. The comparison comes before the
// multiplication, which could otherwise wrap around to a small budget; such sizes get SIZE_MAX
// instead.
size_t ArgumentPathBudget(size_t queryBytes) {
  constexpr size_t kPerByte = 4, kLeast = 1024;
  return queryBytes > (SIZE_MAX - kLeast) / kPerByte ? SIZE_MAX : std::max(kLeast, kPerByte * queryBytes);
}

TextMap ParseQuery(std::string_view path) {
  TextMap query;
  size_t mark = path.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view text = path.substr(mark + 1);
  // Without this return, a path ending in "?" would yield one entry with an empty key.
  if (text.empty()) return query;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('&', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its key or value.
    // Only the first "=" separates: "a=b=c" gives "a" the value "b=c", and a bare "a" gets an
    // empty value.
    size_t equals = piece.find('=');
    std::string key = UrlDecode(piece.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : UrlDecode(piece.substr(equals + 1));
    query[std::move(key)] = std::move(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return query;
}

void DecodeArgumentText(RemotingResponse& response, BindingProperty& target, const BindingFunctionDescriptor& function,
                        const BindingArgumentDescriptor& argument, std::string_view text, bool container) {
  if (container && !text.empty()) {
    // A plain char may be signed, and the range tests below would then never match bytes from 0x80
    // up.
    auto first = static_cast<unsigned char>(text.front());
    // Only spaces are skipped, and only for recognising JSON and YAML; the decoders still get the
    // whole text. Text of nothing but spaces stays a string.
    size_t blank = text.find_first_not_of(' ');
    std::string_view trimmed = blank == std::string_view::npos ? std::string_view() : text.substr(blank);
    const char* family = nullptr;
    BindingResult decoded;
    if ((first >= 0x80 && first <= 0x9F) || (first >= 0xDC && first <= 0xDF)) {
      family = "MessagePack";
      decoded = FromMsgPack(text.data(), text.size());  // bytes after the first value are ignored here
    } else if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      family = "JSON";
      decoded = FromJson(std::string(text));
    } else if (trimmed.substr(0, 3) == "---") {
      family = "YAML";
      decoded = FromYaml(text);
    }
    // Once a format is recognised, a malformed document is an error and doesn't fall back to a
    // string.
    if (family) {
      if (!decoded.IsOk()) {
        response.SetError(Format("Couldn't deserialize %1 value for parameter '%2' of '%3': %4", family, argument.name,
                                 function.name, decoded.GetError()));
        return;
      }
      target = std::move(decoded.Value());
      return;
    }
  }
  target.SetString(text);
}

void AssignArgumentText(RemotingResponse& response, std::vector<BindingProperty>& values,
                        const BindingFunctionDescriptor& function, const RemotingFunctionEntry& entry,
                        std::string_view key, std::string_view text, ArgumentLocation location, size_t& budget) {
  size_t dot = key.find('.');
  std::string_view name = key.substr(0, dot);
  size_t index = 0;
  const BindingArgumentDescriptor* argument = FindArgument(function, name, &index);
  if (!argument) {
    response.SetError(Format("Unknown argument '%1' for '%2'.", name, function.name));
    return;
  }
  ArgumentLocation declared = LocationOf(entry, index);
  // Checked before the value is touched, so a text from the wrong place leaves the argument as it
  // was.
  if (declared != ArgumentLocation::Any && declared != location) {
    response.SetError(Format("Argument '%1' for '%2' was specified in an invalid location.", name, function.name));
    return;
  }
  BindingProperty& value = values[index];
  // A key without "." addresses the whole argument. With empty text the type decides: "?verbose"
  // and "?verbose=" both turn a bool on, an object or vector becomes empty, and other kinds need a
  // value.
  if (dot == std::string_view::npos) {
    if (!text.empty()) {
      DecodeArgumentText(response, value, function, *argument, text, IsContainerKind(argument->type.kind));
      return;
    }
    switch (argument->type.kind) {
      case BindingTypeKind::Bool: value.SetBool(true); return;
      case BindingTypeKind::Object:
      case BindingTypeKind::Struct:
        // Cleared first, so that nothing an earlier source put into the argument survives.
        value.Clear();
        value.MakeStructure();
        return;
      case BindingTypeKind::Vector:
        value.Clear();
        value.MakeCollection();
        return;
      default: response.SetError(Format("Expected value for argument '%1'.", name)); return;
    }
  }
  BindingProperty* current = &value;
  std::string_view rest = key.substr(dot + 1);
  for (size_t levels = 1;; ++levels) {
    if (!NestingAllowed(levels)) {
      response.SetError(Format("The path of argument '%1' is nested more than %2 levels deep.", name,
                               static_cast<uint64_t>(kMaxNestingDepth)));
      return;
    }
    size_t next = rest.find('.');
    std::string part(rest.substr(0, next));
    // Checked before anything grows: a refused path costs no more than reading it.
    size_t cost = 1;
    size_t element = 0;
    // A leading digit makes the part an index, so a member name such as "2nd" can't be reached by
    // a path: ParseIndex refuses it.
    bool isIndex = !part.empty() && part.front() >= '0' && part.front() <= '9';
    if (isIndex) {
      if (!ParseIndex(response, part, &element)) return;
      // Only an existing collection has elements to reuse. With 3 elements, index 5 adds numbers
      // 3, 4 and 5 and costs 5 + 1 - 3 = 3; index 1 costs just the step.
      size_t have = current->GetType() == BindingProperty::Type::Collection ? current->Size() : 0;
      if (element >= have) cost = element + 1 - have;
    }
    if (cost > budget) {
      response.SetError(Format("The argument paths of this request create too many elements (at argument '%1').",
                               name));
      return;
    }
    // The check above keeps this unsigned subtraction from wrapping. The budget belongs to the
    // caller, so later keys have what this one leaves.
    budget -= cost;
    current = isIndex ? &current->ElementRef(element) : &current->MemberRef(std::move(part));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  // The end of a path always becomes a string, even if the text looks like JSON.
  DecodeArgumentText(response, *current, function, *argument, text, false);
}

void BindArguments(RemotingResponse& response, std::vector<BindingProperty>& values,
                   const BindingFunctionDescriptor& function, const RemotingFunctionEntry& entry, const TextMap& query,
                   const CaptureMap& captures, const TextMap& headerArguments) {
  // Resizing alone would keep old values when the vector is reused.
  values.clear();
  values.resize(function.arguments.size());
  for (size_t i = 0; i < function.arguments.size(); ++i)
    if (function.arguments[i].type.kind == BindingTypeKind::Bool && !function.arguments[i].optional)
      values[i].SetBool(false);
  // The 2 stands for "=" and "&": "a=1&b=2" counts as 8. Keys and values are measured after
  // decoding.
  size_t queryBytes = 0;
  for (const auto& [key, text] : query) queryBytes += key.size() + text.size() + 2;
  size_t budget = ArgumentPathBudget(queryBytes);
  // For an argument allowed anywhere, a later source overwrites an earlier one, so the query beats
  // a capture and a capture beats a header. Within a map, "a" sorts before "a.b", so a whole value
  // is set before its paths extend it.
  const std::pair<const TextMap*, ArgumentLocation> sources[] = {
      {&headerArguments, ArgumentLocation::Header},
      {&captures, ArgumentLocation::Path},
      {&query, ArgumentLocation::Query},
  };
  for (const auto& [texts, location] : sources) {
    for (const auto& [key, text] : *texts) {
      AssignArgumentText(response, values, function, entry, key, text, location, budget);
      if (!response.IsOk()) return;
    }
  }
}

void BindRequestArguments(RemotingResponse& response, std::vector<BindingProperty>& values, const CoreRequest& request,
                          const BindingFunctionDescriptor& function, const RemotingFunctionEntry& entry,
                          const CaptureMap& captures) {
  TextMap headers;
  for (uint32_t i = 0; request.headers && i < request.headerCount; ++i) {
    const HostHeader& header = request.headers[i];
    headers[header.name ? header.name : ""] = header.value ? header.value : "";
  }
  TextMap headerArguments;
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    ArgumentLocation location = LocationOf(entry, i);
    // A header that merely shares its name with a path or query argument is skipped here; passed
    // on, it would fail as an invalid location.
    if (location != ArgumentLocation::Any && location != ArgumentLocation::Header) continue;
    // The lookup uses the lowered argument name against header names as received, so it finds only
    // names delivered in lower case. The entry then takes the declared spelling, which
    // FindArgument needs.
    auto found = headers.find(LowerAscii(function.arguments[i].name));
    if (found != headers.end()) headerArguments[function.arguments[i].name] = found->second;
  }
  BindArguments(response, values, function, entry, ParseQuery(request.path ? request.path : ""), captures,
                headerArguments);

  // Unnamed values are positional and follow the route's captures: with 2 captures, an unnamed
  // first value goes to argument 2. Named values also advance the position.
  size_t captureCount = entry.route ? entry.route->Captures().size() : 0;
  for (uint32_t i = 0; request.namedValues && i < request.namedValueCount && response.IsOk(); ++i) {
    const HostNamedValue& named = request.namedValues[i];
    size_t index = 0;
    bool known = false;
    if (named.name) {
      known = FindArgument(function, named.name, &index) != nullptr;
    } else {
      index = i + captureCount;
      known = index < function.arguments.size();
    }
    if (!known) {
      std::string label = named.name ? std::string(named.name) : std::to_string(i + captureCount);
      response.SetError(Format("Unknown argument '%1' for '%2'.", label, function.name));
      break;
    }
    CoreResponse scratch{};  // where the conversion reports a failure
    if (!FromHostValue(HostErrorHolder::Of(scratch), values[index], named.value, named.name ? named.name : "")) {
      // The message must be taken over before the release below frees it.
      response.SetError(scratch.error ? scratch.error : "");
      ReleaseCoreResponse(&scratch);
    }
  }

  if (!request.body) return;
  // The first argument declared for the body takes the whole decoded value. If none is, the body
  // isn't decoded and its content type doesn't matter.
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    if (LocationOf(entry, i) != ArgumentLocation::Body) continue;
    BindingResult decoded = DecodeBody(request);
    if (!decoded.IsOk())
      response.SetError(decoded.GetError());
    else
      values[i] = std::move(decoded.Value());
    return;
  }
}

}  // namespace Varn
