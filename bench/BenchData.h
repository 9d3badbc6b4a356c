// BenchData.h - deterministic documents shared by the benchmarks, described once and
// built by each library: the corpora every codec pair runs on, as JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/MemoryCounters.h"

namespace Varn::Bench {

/// One leaf of a settings document: section.key = value.
struct SettingsEntry {
  enum Kind { kInteger, kReal, kFlag, kText, kList } kind;
  std::string section;
  std::string key;
  int64_t integer = 0;
  double real = 0;
  bool flag = false;
  std::string text;
  std::vector<int64_t> list;
};

/// About `bytes` of JSON text worth of settings: sections of 40 entries of mixed kinds.
std::vector<SettingsEntry> MakeSettings(size_t bytes);
/// The JSON size of the entries (for bytes-per-second figures).
size_t SettingsJsonSize(const std::vector<SettingsEntry>& entries);

/// The corpora by name, each one or more JSON documents decoded one at a time:
/// settings64KB (sections of mixed settings), records1MB (one array of flat records),
/// events10000 (10,000 small event payloads), wide256KB (records of 40 fields with long
/// texts) and deep60 (settings nested 60 levels, within every decoder's nesting limit).
const std::vector<std::string>& CorpusNames();
const std::vector<std::string>& JsonDocuments(const std::string& name);

/// Deterministic bytes for the codecs.
std::string MakeBytes(size_t size);

/// Heap allocations made between two counter readings.
inline uint64_t AllocationsSince(const MemorySnapshot& before) {
  return ReadMemoryCounters().allocations - before.allocations;
}

}  // namespace Varn::Bench
