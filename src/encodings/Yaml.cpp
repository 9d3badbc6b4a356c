// Yaml.cpp - libyaml events to a value tree: open nodes, the path of steps from the
// root, pending mapping keys, anchors and aliases.
#include "encodings/Yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/BindingConversion.h"
#include "diagnostics/Format.h"
#include "encodings/DecodeLimits.h"

namespace Varn {
namespace {

using Type = BindingProperty::Type;

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kIntTag = "tag:yaml.org,2002:int";
constexpr const char* kFloatTag = "tag:yaml.org,2002:float";
constexpr const char* kBoolTag = "tag:yaml.org,2002:bool";

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (text == word) return true;
  return false;
}

bool IsNullWord(std::string_view t) { return IsOneOf(t, {"", "~", "null", "Null", "NULL"}); }
bool IsTrueWord(std::string_view t) {
  return IsOneOf(t, {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"});
}
bool IsFalseWord(std::string_view t) {
  return IsOneOf(t, {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"});
}

/// Whether a plain scalar may be a null, a number or a boolean word: the first letter
/// of each such word, a sign, a digit, a point or the space the float reader skips.
/// Most texts fail this and skip the word lists and the number readers.
bool MayResolve(std::string_view text) {
  if (text.empty()) return true;
  switch (text[0]) {
    case '~': case 'n': case 'N': case 't': case 'T': case 'y': case 'Y': case 'o': case 'O': case 'f': case 'F':
    case 'i': case 'I': case '+': case '-': case '.':
      return true;
    default: {
      unsigned char c = static_cast<unsigned char>(text[0]);
      return std::isdigit(c) || std::isspace(c);
    }
  }
}

/// An integer literal ("-12", "0x1F") read exactly; false when the text is not one or
/// does not fit in 64 bits.
bool ReadExactInteger(std::string_view text, BindingProperty& target) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  size_t digits = hex ? i + 2 : i;
  if (digits == text.size()) return false;
  for (size_t k = digits; k < text.size(); ++k)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(text[k])) : std::isdigit(static_cast<unsigned char>(text[k]))))
      return false;
  uint64_t magnitude = 0;
  const char* last = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data() + digits, last, magnitude, hex ? 16 : 10);
  if (error != std::errc{} || stop != last) return false;
  if (!negative || magnitude == 0) {
    target.SetUint64(magnitude);
    return true;
  }
  if (magnitude > uint64_t{1} << 63) return false;
  target.SetInt64(magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude));
  return true;
}

/// The whole text as strtod reads it (hex floats, a leading "+" or space, out-of-range
/// values), from a terminated copy; false when strtod stops short.
bool ReadWithStrtod(std::string_view text, double& d) {
  // On the stack for the usual short number, on the heap for a long one (a float may
  // be spelled with any number of digits).
  char shortCopy[128];
  std::string longCopy;
  char* buffer = shortCopy;
  if (text.size() < sizeof(shortCopy)) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
  } else {
    longCopy.assign(text);
    buffer = longCopy.data();
  }
  char* end = nullptr;
  d = std::strtod(buffer, &end);
  return end == buffer + text.size();
}

/// Whether strtod may read more of `text` than from_chars did (which stopped with
/// `error`): only from a leading "+" or space, a hex float, or a value out of range.
/// Anything else, a date or a version say, stops both at the same place.
bool StrtodMayReadMore(std::string_view text, std::errc error) {
  if (error == std::errc::result_out_of_range) return true;
  unsigned char first = static_cast<unsigned char>(text[0]);
  if (first == '+' || std::isspace(first)) return true;
  size_t digits = first == '-' ? 1 : 0;
  return text.size() > digits + 1 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X');
}

/// A plain scalar that strtod reads whole: integral values become 64-bit integers,
/// others floats. Infinities are not numbers.
bool ResolveNumber(std::string_view text, BindingProperty& target) {
  if (text.empty()) return false;
  // Integer literals first: they are exact and skip the floating-point reader.
  if (ReadExactInteger(text, target)) return true;
  // from_chars reads the common spellings to the same correctly rounded value as strtod,
  // without a copy or the locale; what it leaves (see ReadWithStrtod) goes to strtod.
  double d = 0;
  const char* last = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), last, d);
  if ((error != std::errc{} || stop != last) && !(StrtodMayReadMore(text, error) && ReadWithStrtod(text, d)))
    return false;
  if (std::isinf(d)) return false;
  if (std::isnan(d) || d != std::trunc(d) || d >= 18446744073709551616.0 || d < -9223372036854775808.0) {
    target.SetDouble(d);
  } else if (d < 0) {
    target.SetInt64(static_cast<int64_t>(d));
  } else {
    target.SetUint64(static_cast<uint64_t>(d));
  }
  return true;
}

}  // namespace

void ResolveScalar(BindingResult& result, BindingProperty& target, const char* tag, std::string_view text,
                   bool quoted) {
  std::string_view t(tag ? tag : "");
  if (!tag) {
    if (quoted || !MayResolve(text)) return target.SetString(text);
    if (IsNullWord(text)) return;  // as in JSON, a repeated key's null keeps the earlier value
    if (ResolveNumber(text, target)) return;
    if (IsTrueWord(text)) return target.SetBool(true);
    if (IsFalseWord(text)) return target.SetBool(false);
    return target.SetString(text);
  }
  if (t == kStrTag) return target.SetString(text);
  if (t == kIntTag) {
    BindingProperty source;
    source.SetString(text);
    if (!text.empty() && text[0] == '-') {
      int64_t v = 0;
      Conversion::AssignSigned(result, v, source, "yaml", BindingTypeKind::Int64, "int64_t");
      if (result.IsOk()) target.SetInt64(v);
    } else {
      uint64_t v = 0;
      Conversion::AssignUnsigned(result, v, source, "yaml", BindingTypeKind::Uint64, "uint64_t");
      if (result.IsOk()) target.SetUint64(v);
    }
    return;
  }
  if (t == kFloatTag) {
    BindingProperty source;
    source.SetString(text);
    double d = 0;
    Conversion::AssignReal(result, d, source, "yaml", BindingTypeKind::Double, "double");
    if (result.IsOk()) target.SetDouble(d);
    return;
  }
  if (t == kBoolTag) {
    if (IsTrueWord(text)) target.SetBool(true);
    else if (IsFalseWord(text)) target.SetBool(false);
    return;  // any other text leaves the target as it was
  }
  result.SetError(Format(YamlErrorText(YamlError::UnsupportedTag), tag));
}

namespace {

/// One step of the path from the root to an open node.
struct Step {
  enum Kind { kRoot, kIndex, kKey } kind;
  size_t index = 0;  // in its collection; for a key, its member's position when appended
  std::string key;
};

/// A recorded step: anchors share the steps they have in common, so that an anchor
/// costs one entry however deep it sits and however long the keys above it.
struct PathNode {
  size_t parent;  // kNoPath: a step from the root
  Step step;
};
constexpr size_t kNoPath = SIZE_MAX;

struct OpenNode {
  BindingProperty* value;
  const std::string* anchor = nullptr;  // the anchor's own name in the decoder's table
  size_t path = kNoPath;  // the recorded path of this node, once an anchor needed it
};

/// Counts what a copy of a tree costs, to bound what aliases build: a node each, and a
/// node per byte of every text, blob and member key the copy holds. Also how deep its
/// containers nest.
void Measure(const BindingProperty& value, size_t& nodes, size_t& levels) {
  ++nodes;
  size_t inner = 0;
  switch (value.GetType()) {
    case Type::String: nodes += value.GetString().size(); return;
    case Type::Blob: nodes += value.GetBlob().size(); return;
    case Type::Collection:
      for (const BindingProperty& element : value) Measure(element, nodes, inner);
      break;
    case Type::Structure:
      for (const auto& member : value.Members()) {
        nodes += member.key.size();
        Measure(member.value, nodes, inner);
      }
      break;
    default: return;
  }
  levels = std::max(levels, inner + 1);
}

constexpr size_t kUsualLevels = 16;

class YamlDecoder {
 public:
  YamlDecoder(BindingResult& result, size_t inputSize)
      : result_(result), aliasBudget_(std::max(kMinAliasNodes, inputSize * kAliasNodesPerByte)) {
    // Room for the levels of a usual document at once: a small document is often all
    // there is, and growing these level by level cost more than its scalars.
    open_.reserve(kUsualLevels);
    path_.reserve(kUsualLevels);
    PushLevel(&result_.Value(), Step::kRoot, 0, {});
  }

  void Event(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_NO_EVENT:
        return;
      case YAML_DOCUMENT_START_EVENT:
        if (documentSeen_) return Fail(YamlErrorText(YamlError::MultipleDocuments));
        documentSeen_ = true;
        return;
      default:
        break;
    }
    line_ = event.start_mark.line + 1;
    column_ = event.start_mark.column + 1;
    BindingProperty* target = ChooseTarget(event.type);
    if (!result_.IsOk() || !target) return;
    switch (event.type) {
      case YAML_ALIAS_EVENT: return Alias(reinterpret_cast<const char*>(event.data.alias.anchor), *target);
      case YAML_SCALAR_EVENT: return Scalar(event, *target);
      case YAML_SEQUENCE_START_EVENT:
        if (atKey_) return FailAt(YamlError::SequenceAsKey);
        if (!NestingFits(depth_)) return;
        target->MakeCollection();  // a repeated key's earlier list is kept and extended
        return Anchor(event.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        if (atKey_) return FailAt(YamlError::MappingAsKey);
        if (!NestingFits(depth_)) return;
        target->MakeStructure();  // a repeated key's earlier mapping is kept and merged
        return Anchor(event.data.mapping_start.anchor);
      case YAML_MAPPING_END_EVENT:
        target->FinishMembers();
        return Pop();
      case YAML_SEQUENCE_END_EVENT:
        return Pop();
      default:
        return;
    }
  }

 private:
  /// The value an event fills: a new element, the value of the pending key, or the top
  /// node itself. The top node of an open mapping takes the event as a key (atKey_);
  /// a key's value is a value whatever the key held before. A new container opens a
  /// level; a new scalar or alias does not (it is done with at once), and its step is
  /// kept in child_ for an anchor on it.
  BindingProperty* ChooseTarget(yaml_event_type_t type) {
    BindingProperty& top = *open_[depth_ - 1].value;
    bool closing = type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT;
    bool opens = type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT;
    atKey_ = false;
    child_ = Step::kRoot;
    if (top.GetType() == Type::Collection && type != YAML_SEQUENCE_END_EVENT) {
      size_t index = top.Size();
      BindingProperty& element = top.Append();
      if (opens) return PushLevel(&element, Step::kIndex, index, {});
      child_ = Step::kIndex;
      childIndex_ = index;
      return &element;
    }
    if (top.GetType() == Type::Structure && hasPendingKey_ && !closing) {
      hasPendingKey_ = false;
      // Appended as read; the mapping sorts its members and folds repeated keys when it
      // closes (inserting each in place moves the members after it: quadratic in keys
      // that come out of order).
      size_t position = top.Size();
      BindingProperty& member = top.AppendMember(pendingKey_);
      if (opens) return PushLevel(&member, Step::kKey, position, pendingKey_);
      child_ = Step::kKey;  // its key stays in pendingKey_ until the next key
      childIndex_ = position;
      return &member;
    }
    atKey_ = top.GetType() == Type::Structure;
    return &top;
  }

  /// True when containers nesting `levels` deep are allowed; fails the decoding otherwise.
  bool NestingFits(size_t levels) {
    if (NestingAllowed(levels)) return true;
    Fail(YamlErrorText(YamlError::NestingTooDeep));
    return false;
  }

  /// Opens a node one level deeper. Levels popped earlier are reused, texts included,
  /// so that a document's steady state allocates nothing here. Containers are refused
  /// past the nesting limit, so levels stay within it plus one.
  BindingProperty* PushLevel(BindingProperty* value, Step::Kind kind, size_t index, std::string_view key) {
    if (depth_ == open_.size()) {
      open_.push_back({});
      path_.push_back({Step::kRoot});
    }
    open_[depth_].value = value;
    open_[depth_].anchor = nullptr;
    open_[depth_].path = kNoPath;
    path_[depth_].kind = kind;
    path_[depth_].index = index;
    path_[depth_].key.assign(key);
    return open_[depth_++].value;
  }

  void Pop() {
    // The root stays: an event after the document's root value targets it again.
    if (depth_ > 1) --depth_;
  }

  void Scalar(const yaml_event_t& event, BindingProperty& target) {
    const auto& scalar = event.data.scalar;
    const char* tag = reinterpret_cast<const char*>(scalar.tag);
    std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    const char* anchor = reinterpret_cast<const char*>(scalar.anchor);
    // A "\0" escape: texts leave the plug-in NUL-terminated, so it would arrive cut.
    if (text.find('\0') != std::string_view::npos)
      return FailAt(YamlError::TextHoldsNul);
    if (atKey_) {
      // A mapping key: taken as written, whatever it looks like.
      if (tag && std::string_view(tag) != kStrTag)
        return FailAt(YamlError::KeyNotText);
      pendingKey_.assign(text);
      hasPendingKey_ = true;
      if (anchor) RecordAnchor(anchor, std::string(text));
      return;
    }
    bool quoted = scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    ResolveScalar(result_, target, tag, text, quoted);
    if (!result_.IsOk() || !anchor) return;
    // The anchor records the path to this node, through a level of its own.
    if (child_ == Step::kRoot) return Anchor(scalar.anchor);
    PushLevel(&target, child_, childIndex_, child_ == Step::kKey ? std::string_view(pendingKey_) : std::string_view());
    Anchor(scalar.anchor);
    Pop();
  }

  void Anchor(const yaml_char_t* name) {
    if (name) RecordAnchor(reinterpret_cast<const char*>(name), PathOf(depth_ - 1));
  }

  /// The recorded path of open level `level`, recording the steps not recorded yet.
  size_t PathOf(size_t level) {
    size_t first = level;  // the deepest level whose path is recorded, or the root
    while (first > 0 && open_[first].path == kNoPath) --first;
    size_t parent = first == 0 ? kNoPath : open_[first].path;
    for (size_t i = first + 1; i <= level; ++i) {
      pathNodes_.push_back({parent, path_[i]});
      parent = open_[i].path = pathNodes_.size() - 1;
    }
    return parent;
  }

  void RecordAnchor(const char* name, std::variant<std::string, size_t> what) {
    bool isNode = std::holds_alternative<size_t>(what);
    auto [entry, added] = anchors_.emplace(name, std::move(what));
    if (!added) return FailNamed(YamlError::DuplicateAnchor, name);
    if (isNode) open_[depth_ - 1].anchor = &entry->first;
  }

  /// Counts what an alias copies against the budget; false (and a failed decoding) past it.
  bool Charge(size_t nodes) {
    aliasNodes_ += nodes;
    if (aliasNodes_ <= aliasBudget_) return true;
    Fail(Format(YamlErrorText(YamlError::AliasesTooLarge), aliasBudget_));
    return false;
  }

  void Alias(const char* name, BindingProperty& target) {
    auto found = anchors_.find(name);
    if (found == anchors_.end()) return FailNamed(YamlError::UndefinedAlias, name);
    // An open level's anchor is one of the table's names: its address tells it, so an
    // alias costs the depth, not the depth times the name's length.
    for (size_t i = 0; i < depth_; ++i)
      if (open_[i].anchor == &found->first) return FailNamed(YamlError::CyclicAlias, name);
    if (atKey_) return AliasAsKey(found->second);
    if (const auto* key = std::get_if<std::string>(&found->second)) {
      // A copied text counts a node per byte: the decoder reads and hashes it whole.
      if (!Charge(1 + key->size())) return;
      target.SetString(*key);
    } else {
      const BindingProperty& source = NodeAt(std::get<size_t>(found->second));
      // Each alias copies its node: bound the total, so that a few lines cannot
      // expand into billions of nodes, and bound the nesting of the copy.
      size_t nodes = 0, levels = 0;
      Measure(source, nodes, levels);
      // A new element or member nests below the open levels; the root replaces them.
      size_t above = child_ == Step::kRoot ? depth_ - 1 : depth_;
      if (!Charge(nodes) || !NestingFits(above + levels)) return;
      target = source;
    }
  }

  /// The node a recorded path leads to; missing steps give the shared empty value.
  const BindingProperty& NodeAt(size_t path) {
    steps_.clear();
    for (; path != kNoPath; path = pathNodes_[path].parent) steps_.push_back(&pathNodes_[path].step);
    const BindingProperty* node = &result_.Value();
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      if ((*step)->kind == Step::kIndex) node = &node->Element((*step)->index);
      else if ((*step)->kind == Step::kKey) node = &node->AppendedMember((*step)->index, (*step)->key);
    }
    return *node;
  }

  /// An alias in a mapping key's place: a key anchor or a text value gives the key.
  void AliasAsKey(const std::variant<std::string, size_t>& anchored) {
    std::string_view key;
    if (const std::string* text = std::get_if<std::string>(&anchored)) {
      key = *text;
    } else {
      const BindingProperty& source = NodeAt(std::get<size_t>(anchored));
      if (source.GetType() != Type::String)
        return FailAt(YamlError::KeyNotText);
      key = source.GetString();
    }
    if (!Charge(1 + key.size())) return;
    pendingKey_ = key;
    hasPendingKey_ = true;
  }

  void Fail(const std::string& message) { result_.SetError(message); }
  void FailAt(YamlError error) { Fail(Format(YamlErrorText(error), line_, column_)); }
  void FailNamed(YamlError error, const char* name) { Fail(Format(YamlErrorText(error), name, line_, column_)); }

  BindingResult& result_;
  std::vector<OpenNode> open_;  // levels [0, depth_) are open; the rest wait for reuse
  std::vector<Step> path_;      // the step to each open level from its parent
  size_t depth_ = 0;
  bool atKey_ = false;      // the current event stands in a mapping key's place
  Step::Kind child_ = Step::kRoot;  // the step to the new scalar or alias; kRoot: none
  size_t childIndex_ = 0;
  std::string pendingKey_;  // the mapping key read last, while hasPendingKey_
  bool hasPendingKey_ = false;
  std::map<std::string, std::variant<std::string, size_t>, std::less<>> anchors_;  // key text or path
  std::vector<PathNode> pathNodes_;
  std::vector<const Step*> steps_;  // NodeAt's scratch list
  bool documentSeen_ = false;
  size_t line_ = 0, column_ = 0;
  size_t aliasBudget_;
  size_t aliasNodes_ = 0;
};

}  // namespace

const char* YamlErrorText(YamlError error) {
  switch (error) {
    case YamlError::Parser: return "YAML parser error: %1. At line: %2 col: %3";
    case YamlError::OutOfMemory: return "YAML parser error: out of memory. At line: 0 col: 0";
    case YamlError::MultipleDocuments: return "Multi-document YAML is not supported.";
    case YamlError::UnsupportedTag: return "Unsupported YAML tag '%1'.";
    case YamlError::SequenceAsKey: return "Unexpected start of sequence. At line: %1 col: %2";
    case YamlError::MappingAsKey: return "Unexpected start of mapping. At line: %1 col: %2";
    case YamlError::KeyNotText: return "Invalid mapping key. Only string scalar keys are allowed. At line: %1 col: %2";
    case YamlError::TextHoldsNul: return "A scalar holds a NUL character. At line: %1 col: %2";
    case YamlError::DuplicateAnchor: return "Duplicate occurrence of anchor \"%1\". At line: %2 col: %3";
    case YamlError::CyclicAlias: return "Cannot deserialize cyclic aliases. Alias \"%1\". At line: %2 col: %3";
    case YamlError::UndefinedAlias: return "Undefined alias encountered: \"%1\". At line: %2 col: %3";
    case YamlError::AliasesTooLarge: return "Aliases expand to more than %1 nodes.";
    case YamlError::NestingTooDeep: return kNestingTooDeepMessage;
  }
  return "YAML error.";
}

BindingResult FromYaml(std::string_view text) {
  BindingResult result;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    result.SetError(YamlErrorText(YamlError::OutOfMemory));
    return result;
  }
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YamlDecoder decoder(result, text.size());
  yaml_event_t event;
  bool parsed = yaml_parser_parse(&parser, &event);
  while (parsed && result.IsOk()) {
    bool end = event.type == YAML_STREAM_END_EVENT;
    decoder.Event(event);
    yaml_event_delete(&event);
    if (end || !result.IsOk()) break;
    parsed = yaml_parser_parse(&parser, &event);
  }
  if (result.IsOk() && parser.error != YAML_NO_ERROR) {
    result.SetError(Format(YamlErrorText(YamlError::Parser), parser.problem ? parser.problem : "unknown",
                           static_cast<uint64_t>(parser.problem_mark.line),
                           static_cast<uint64_t>(parser.problem_mark.column)));
  }
  yaml_parser_delete(&parser);
  return result;
}

}  // namespace Varn
