// Yaml.h - decoding of one YAML document into a value tree, on libyaml's event parser.
#pragma once

#include <string_view>

#include "binding/BindingResult.h"

namespace Varn {

/// Decodes one YAML document. Plain scalars resolve to null, numbers and booleans by a
/// fixed word list; anchors and aliases copy the anchored node. Several documents,
/// cyclic or undefined aliases, documents nested beyond the project's limit and aliases
/// that expand far beyond the text are refused.
BindingResult FromYaml(std::string_view text);

/// Why YAML decoding stopped.
enum class YamlError {
  Parser,              ///< libyaml's own: %1 its problem, %2 line, %3 column
  OutOfMemory,         ///< the parser could not start
  MultipleDocuments,
  UnsupportedTag,      ///< %1 the tag
  SequenceAsKey,       ///< %1 line, %2 column
  MappingAsKey,        ///< %1 line, %2 column
  KeyNotText,          ///< %1 line, %2 column
  TextHoldsNul,        ///< %1 line, %2 column
  DuplicateAnchor,     ///< %1 the anchor, %2 line, %3 column
  CyclicAlias,         ///< %1 the anchor, %2 line, %3 column
  UndefinedAlias,      ///< %1 the anchor, %2 line, %3 column
  AliasesTooLarge,     ///< %1 the node budget
  NestingTooDeep,
};

/// The fixed English text of a decoding error, with its %N placeholders.
const char* YamlErrorText(YamlError error);

/// Fills `target` from one scalar; `tag` is null when the scalar has none. A null, like
/// a !!bool scalar of another word, leaves the target as it was.
void ResolveScalar(BindingResult& result, BindingProperty& target, const char* tag, std::string_view text,
                   bool quoted);

/// Aliases may copy at most one node per byte of the input, and kMinAliasNodes in any
/// case; every byte of a text, blob or member key that an alias copies counts as a node
/// too, at any depth of the copy, so the bytes aliases write stay within the same bound.
/// Every node of a document takes at least a byte of its text, so aliases at most double
/// the nodes that a text of the same length could spell out, plus 10,000.
inline constexpr size_t kAliasNodesPerByte = 1;
inline constexpr size_t kMinAliasNodes = 10000;

}  // namespace Varn
