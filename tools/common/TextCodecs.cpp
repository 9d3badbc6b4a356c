// TextCodecs.cpp - base64 and hexadecimal digits, by hand: the core kit, which takes them,
// is built for Windows too, where the tools have no OpenSSL; and no library reads base64
// under the plug-in's rules.
#include "TextCodecs.h"

#include <cstdint>

namespace Varn::Tools {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  std::string out(4 * ((size + 2) / 3), '\0');
  size_t o = 0;
  size_t i = 0;
  for (; size - i >= 3; i += 3) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[n >> 18];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = kAlphabet[(n >> 6) & 63];
    out[o++] = kAlphabet[n & 63];
  }
  if (size - i == 0) return out;
  // One or two bytes left: two or three characters, then the padding.
  uint32_t n = uint32_t{in[i]} << 16;
  if (size - i == 2) n |= uint32_t{in[i + 1]} << 8;
  out[o++] = kAlphabet[n >> 18];
  out[o++] = kAlphabet[(n >> 12) & 63];
  out[o++] = size - i == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out[o++] = '=';
  return out;
}

bool Base64Decode(std::string_view text, Base64Rules rules, std::string* out) {
  const bool lenient = rules == Base64Rules::Lenient;
  out->clear();
  out->reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  size_t sextets = 0;
  size_t padding = 0;
  for (char c : text) {
    // Under the strict rules a blank is a character outside the alphabet like any other.
    if (lenient && IsBlank(c)) continue;
    if (c == '=') {
      if (++padding > 2) return false;
      continue;
    }
    int value = Sextet(static_cast<unsigned char>(c));
    if (padding != 0 || value < 0) return false;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++sextets % 4 == 0) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>((group >> 8) & 0xff));
      out->push_back(static_cast<char>(group & 0xff));
      group = 0;
    }
  }
  size_t rest = sextets % 4;
  if (rest == 1) return false;  // six bits cannot make a byte
  if (padding != 0 && rest + padding != 4) return false;
  if (!lenient && padding == 0 && rest != 0) return false;  // a last group without its padding
  if (rest == 2) out->push_back(static_cast<char>(group >> 4));
  if (rest == 3) {
    out->push_back(static_cast<char>(group >> 10));
    out->push_back(static_cast<char>((group >> 2) & 0xff));
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * bytes.size(), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kDigits[byte >> 4];
    hex[2 * i + 1] = kDigits[byte & 15];
  }
  return hex;
}

}  // namespace Varn::Tools
