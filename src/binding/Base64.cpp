// Base64.cpp - table-driven base64 coding, a group of three bytes at a time.
#include "binding/Base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace Varn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half of a group.
constexpr std::array<uint16_t, 4096> MakePairTable() {
  std::array<uint16_t, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) {
    auto first = static_cast<uint8_t>(kAlphabet[i >> 6]);
    auto second = static_cast<uint8_t>(kAlphabet[i & 63]);
    table[i] = static_cast<uint16_t>(first | (second << 8));  // little-endian character order
  }
  return table;
}
constexpr std::array<uint16_t, 4096> kPairs = MakePairTable();
static_assert(std::endian::native == std::endian::little, "pair table is stored little-endian");

// Decoding tables: the character's 6 bits already shifted to their place in a 24-bit
// group, or kInvalid for "=" and every character outside the alphabet.
constexpr uint32_t kInvalid = 0x80000000u;
constexpr std::array<uint32_t, 256> MakeDecodeTable(unsigned shift) {
  std::array<uint32_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (unsigned i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i << shift;
  return table;
}
constexpr std::array<uint32_t, 256> kDecode0 = MakeDecodeTable(18);
constexpr std::array<uint32_t, 256> kDecode1 = MakeDecodeTable(12);
constexpr std::array<uint32_t, 256> kDecode2 = MakeDecodeTable(6);
constexpr std::array<uint32_t, 256> kDecode3 = MakeDecodeTable(0);

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.resize((length + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  // Six bytes per step: one 8-byte load, four pair lookups, one 8-byte store.
  for (; i + 8 <= length; i += 6, o += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    word = __builtin_bswap64(word);
    uint64_t chars = uint64_t{kPairs[(word >> 52) & 0xFFF]} | uint64_t{kPairs[(word >> 40) & 0xFFF]} << 16 |
                     uint64_t{kPairs[(word >> 28) & 0xFFF]} << 32 | uint64_t{kPairs[(word >> 16) & 0xFFF]} << 48;
    std::memcpy(o, &chars, 8);
  }
  for (; i + 3 <= length; i += 3, o += 4) {
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    uint16_t high = kPairs[group >> 12];
    uint16_t low = kPairs[group & 0xFFF];
    std::memcpy(o, &high, 2);
    std::memcpy(o + 2, &low, 2);
  }
  size_t rest = length - i;
  if (rest) {
    uint32_t group = uint32_t{in[i]} << 16;
    if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[group >> 18];
    o[1] = kAlphabet[(group >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  std::string out;
  out.resize(length / 4 * 3 + 8);  // slack for the 8-byte stores of the fast loop
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t i = 0;
  // Eight characters per step: two groups, one 8-byte store of their six bytes.
  for (; i + 8 <= length; i += 8, o += 6) {
    uint32_t a = kDecode0[in[i]] | kDecode1[in[i + 1]] | kDecode2[in[i + 2]] | kDecode3[in[i + 3]];
    uint32_t b = kDecode0[in[i + 4]] | kDecode1[in[i + 5]] | kDecode2[in[i + 6]] | kDecode3[in[i + 7]];
    if ((a | b) & kInvalid) break;
    uint64_t bytes = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
    std::memcpy(o, &bytes, 8);
  }
  // Whole groups of four alphabet characters; any stop character leaves the fast loop.
  for (; i + 4 <= length; i += 4, o += 3) {
    uint32_t group = kDecode0[in[i]] | kDecode1[in[i + 1]] | kDecode2[in[i + 2]] | kDecode3[in[i + 3]];
    if (group & kInvalid) break;
    o[0] = static_cast<uint8_t>(group >> 16);
    o[1] = static_cast<uint8_t>(group >> 8);
    o[2] = static_cast<uint8_t>(group);
  }
  // The final group: the characters before the stop (or the end), k of them, give k - 1 bytes.
  size_t k = 0;
  uint32_t group = 0;
  const std::array<uint32_t, 256>* tables[] = {&kDecode0, &kDecode1, &kDecode2, &kDecode3};
  for (; k < 4 && i + k < length; ++k) {
    uint32_t bits = (*tables[k])[in[i + k]];
    if (bits & kInvalid) break;
    group |= bits;
  }
  if (k >= 2) *o++ = static_cast<uint8_t>(group >> 16);
  if (k >= 3) *o++ = static_cast<uint8_t>(group >> 8);
  out.resize(static_cast<size_t>(reinterpret_cast<char*>(o) - out.data()));
  return out;
}

bool Base64DecodeWhole(std::string_view text, std::string& out) {
  out.clear();
  // The alphabet's characters gathered without the blanks, then decoded by the fast path.
  std::string compact;
  compact.reserve(text.size());
  size_t padding = 0;
  for (char c : text) {
    auto byte = static_cast<uint8_t>(c);
    if (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') continue;
    if (byte == '=') {
      if (++padding > 2) return false;
      continue;
    }
    if (padding != 0 || (kDecode3[byte] & kInvalid)) return false;
    compact += c;
  }
  size_t rest = compact.size() % 4;
  if (rest == 1) return false;                                 // six bits cannot make a byte
  if (padding != 0 && rest + padding != 4) return false;       // padding completes the last group
  out = Base64Decode(compact);
  return true;
}

}  // namespace Varn
