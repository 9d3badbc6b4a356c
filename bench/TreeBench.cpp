// TreeBench.cpp - building, deep-copying and destroying value trees, against nlohmann::json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "BenchData.h"
#include "binding/BindingProperty.h"

namespace Varn::Bench {
namespace {

// Measures how long it takes to fill a value tree from settings entries, deep-copy it and destroy
// both trees, with the same work done on BindingProperty and on nlohmann::json. Registration runs
// during static initialization and binds each data set to both builders; TreeBuild then calls the
// chosen builder on a fresh root in every iteration and counts heap allocations around it. Both
// builders make a two-level tree, section then key, and keep a pointer to the current section, so
// a run of entries with one section name looks that section up once. Grouped entries are therefore
// cheaper than interleaved ones.
void BuildOurs(BindingProperty& root, const std::vector<SettingsEntry>& entries) {
  BindingProperty* section = nullptr;
  const std::string* sectionName = nullptr;
  for (const SettingsEntry& e : entries) {
    if (!sectionName || *sectionName != e.section) {
      section = &root.MemberRef(e.section);
      sectionName = &e.section;
    }
    BindingProperty& value = section->MemberRef(e.key);
    switch (e.kind) {
      case SettingsEntry::kInteger: value.SetInt64(e.integer); break;
      case SettingsEntry::kReal: value.SetDouble(e.real); break;
      case SettingsEntry::kFlag: value.SetBool(e.flag); break;
      case SettingsEntry::kText: value.SetString(e.text); break;
      case SettingsEntry::kList:
        value.Reserve(e.list.size());
        for (int64_t item : e.list) value.Append().SetInt64(item);
        break;
    }
  }
}

void BuildNlohmann(nlohmann::json& root, const std::vector<SettingsEntry>& entries) {
  nlohmann::json* section = nullptr;
  const std::string* sectionName = nullptr;
  for (const SettingsEntry& e : entries) {
    if (!sectionName || *sectionName != e.section) {
      // Indexing a null root turns it into an object and creates the section if absent. The object
      // is a map, so the pointer survives later insertions.
      section = &root[e.section];
      sectionName = &e.section;
    }
    nlohmann::json& value = (*section)[e.key];
    switch (e.kind) {
      case SettingsEntry::kInteger: value = e.integer; break;
      case SettingsEntry::kReal: value = e.real; break;
      case SettingsEntry::kFlag: value = e.flag; break;
      case SettingsEntry::kText: value = e.text; break;
      case SettingsEntry::kList:
        // The array must be assigned first: get_ref throws on a null value, and an empty list
        // would otherwise stay null.
        value = nlohmann::json::array();
        value.get_ref<nlohmann::json::array_t&>().reserve(e.list.size());
        for (int64_t item : e.list) value.push_back(item);
        break;
    }
  }
}

/// The small event payload of a resource change, about 300 bytes of JSON.
std::vector<SettingsEntry> EventEntries() {
  std::vector<SettingsEntry> entries;
  auto add = [&](const char* section, const char* key, SettingsEntry::Kind kind) -> SettingsEntry& {
    // The returned reference is good only until the next push_back, so each call below fills its
    // field in the same statement.
    entries.push_back({kind, section, key});
    return entries.back();
  };
  add("data", "accountId", SettingsEntry::kInteger).integer = 2746612;
  add("data", "connected", SettingsEntry::kFlag).flag = true;
  add("data", "idToken", SettingsEntry::kText).text = "eyJraWQiOiJzMSIsImFsZyI6IlJTMjU2In0";
  add("data", "isNewPlayer", SettingsEntry::kFlag).flag = false;
  add("data", "puuid", SettingsEntry::kText).text = "5d5f1c06-7d0c-5a4a-b0a7-3cfa2f7e7c11";
  add("data", "state", SettingsEntry::kText).text = "SUCCEEDED";
  add("data", "summonerId", SettingsEntry::kInteger).integer = 19284756;
  add("data", "userAuthToken", SettingsEntry::kText).text = "c27d1e6ddbdb49557adc";
  add("meta", "eventType", SettingsEntry::kText).text = "Update";
  add("meta", "uri", SettingsEntry::kText).text = "/pex-login/v1/session";
  return entries;
}

// The inner scope ends before the counters are read again, so destroying copy and then root is
// part of the timed work.
template <typename Tree, typename Build>
void TreeBuild(benchmark::State& state, const std::vector<SettingsEntry>& entries, Build build) {
  uint64_t allocations = 0;
  for (auto _ : state) {
    MemorySnapshot before = ReadMemoryCounters();
    {
      Tree root;
      build(root, entries);
      Tree copy(root);
      benchmark::DoNotOptimize(copy);
    }
    allocations += AllocationsSince(before);
  }
  // Throughput is in bytes of equivalent JSON text, not heap bytes: 1000 iterations over 300 bytes
  // report 300000.
  state.SetBytesProcessed(state.iterations() * SettingsJsonSize(entries));
  state.counters["heap_allocs"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}

const bool kRegistered = [] {
  // Static storage keeps the entries alive for the registered lambdas, which hold references and
  // run long after this initializer returns.
  static const std::vector<SettingsEntry> settings = MakeSettings(64 << 10);
  static const std::vector<SettingsEntry> event = EventEntries();
  for (auto& [name, entries] : {std::pair<const char*, const std::vector<SettingsEntry>*>{"settings64KB", &settings},
                                {"event300B", &event}}) {
    const std::vector<SettingsEntry>& data = *entries;
    std::string prefix = std::string("TreeBuild/") + name;
    benchmark::RegisterBenchmark((prefix + "/ours").c_str(), [&data](benchmark::State& state) {
      TreeBuild<BindingProperty>(state, data, BuildOurs);
    });
    benchmark::RegisterBenchmark((prefix + "/nlohmann").c_str(), [&data](benchmark::State& state) {
      TreeBuild<nlohmann::json>(state, data, BuildNlohmann);
    });
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
