// CollidingKeys.h - key sets for hash-flooding tests: distinct keys that share their full
// 32-bit FNV-1a hash, keys of the same shape that do not, and ordinary keys of the same
// length.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Varn::Testing {

/// FNV-1a from a given state over `text`.
inline uint32_t Fnv1aFrom(uint32_t state, const std::string& text) {
  for (char c : text) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
  return state;
}

/// Six letters spelled from `n`, so that a search walks distinct blocks.
inline std::string LetterBlock(uint64_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string block(6, 'a');
  for (char& c : block) {
    c = kLetters[n % 52];
    n /= 52;
  }
  return block;
}

/// 2^links distinct keys of 6 * links letters with one FNV-1a hash. Each link is a pair
/// of blocks that take the hash from the same state to the same next state (a birthday
/// search over about 2^16 blocks), so any choice of block per link ends in one hash.
inline std::vector<std::string> FnvCollidingKeys(size_t links) {
  std::vector<std::pair<std::string, std::string>> chain;
  uint32_t state = 0x811c9dc5u;
  uint64_t next = 0;
  for (size_t link = 0; link < links; ++link) {
    std::unordered_map<uint32_t, uint64_t> seen;
    seen.reserve(1 << 17);
    for (;; ++next) {
      std::string block = LetterBlock(next * 2654435761u);
      uint32_t reached = Fnv1aFrom(state, block);
      auto [found, fresh] = seen.emplace(reached, next);
      if (fresh) continue;
      std::string other = LetterBlock(found->second * 2654435761u);
      if (other == block) continue;
      chain.emplace_back(other, block);
      state = reached;
      ++next;
      break;
    }
  }
  std::vector<std::string> keys(size_t{1} << links);
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t link = 0; link < links; ++link) keys[i] += (i >> link & 1) ? chain[link].second : chain[link].first;
  return keys;
}

/// 2^links distinct keys built as FnvCollidingKeys builds its keys, one of two blocks per
/// link, from pairs of pseudo-random blocks that do not collide: the same lengths and the
/// same shared heads (sorting them compares as far), hashes as distinct as any.
inline std::vector<std::string> ChainedKeys(size_t links) {
  std::vector<std::pair<std::string, std::string>> chain;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  while (chain.size() < links) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::string first = LetterBlock(state >> 20);
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::string second = LetterBlock(state >> 20);
    if (first != second) chain.emplace_back(first, second);
  }
  std::vector<std::string> keys(size_t{1} << links);
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t link = 0; link < links; ++link) keys[i] += (i >> link & 1) ? chain[link].second : chain[link].first;
  return keys;
}

/// `count` distinct keys of `length` (at least 6) pseudo-random letters.
inline std::vector<std::string> OrdinaryKeys(size_t count, size_t length) {
  std::vector<std::string> keys(count);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < count; ++i) {
    keys[i] = LetterBlock(i);  // distinct: the first block spells the counter
    while (keys[i].size() < length) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      keys[i] += LetterBlock(state >> 20);
    }
    keys[i].resize(length);
  }
  return keys;
}

/// Seconds of the fastest of `runs` calls: a run slowed by a neighbour's work counts least.
template <typename Work>
double FastestRun(Work&& work, int runs = 3) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

}  // namespace Varn::Testing
