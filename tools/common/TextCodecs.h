// TextCodecs.h - the tools' base64, their reading and writing of hexadecimal digits, and
// the random secrets they draw as such digits: one of each for every tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Varn::Tools {

/// Base64 of `bytes` in the standard alphabet ("+" and "/"), padded with "=", without
/// line breaks.
std::string Base64Encode(std::string_view bytes);

/// The rules a base64 text is read under. Both take the standard alphabet only, "=" only at
/// the end and completing the last group, and ignore the bits a last group leaves over.
enum class Base64Rules {
  /// The plug-in's, for stored documents: blanks (space, tab, CR, LF) are skipped
  /// anywhere, and the padding may be left out.
  Lenient,
  /// RFC 4648's, for credentials: nothing but the alphabet and whole groups of four, the
  /// last padded with "=" as it needs.
  Strict,
};

/// Decodes `text` into *out under `rules`. False on a character outside the alphabet,
/// misplaced or missing padding, or a dangling six bits, with *out unspecified: a part of
/// a text is never a success. Time and memory stay within the size of `text`.
[[nodiscard]] bool Base64Decode(std::string_view text, Base64Rules rules, std::string* out);

/// The value of the hexadecimal digit `c` (either case); -1 for any other character.
int HexDigitValue(char c);

/// `bytes` as lowercase hexadecimal digits, two a byte, the high one first.
std::string HexText(std::string_view bytes);

/// A secret of 32 lowercase hexadecimal digits from 16 bytes of OpenSSL's generator;
/// nullopt when the generator cannot give them, which the caller takes as a refusal to
/// start: there is no weaker secret to fall back on. Defined in varn_toolsecret, apart
/// because it takes OpenSSL, which the rest of this header does not.
[[nodiscard]] std::optional<std::string> RandomSecret();

}  // namespace Varn::Tools
