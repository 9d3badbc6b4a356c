// RemotingBench.cpp - route matching, host value round trips against a deep copy, and
// the records alone against the heap blocks they take.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchData.h"
#include "diagnostics/MemoryCounters.h"
#include "encodings/Json.h"
#include "remoting/HostValues.h"
#include "remoting/Route.h"

namespace Varn::Bench {

namespace {

// The route is compiled once, outside the loop, and is the sole candidate: the figure is the cost
// of one match, not of a search through a table. The entry holds a pointer to compiled, which
// therefore has to outlive the candidates.
void FindRouteBench(benchmark::State& state, const char* route, const char* path) {
  CompiledRoute compiled(route);
  std::vector<RouteEntry> candidates{{&compiled, HttpMethod::Get, "", nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(FindRoute(HttpMethod::Get, "", path, candidates));
}

/// The corpus's trees, decoded once.
std::vector<BindingProperty> Trees(const std::string& name) {
  std::vector<BindingProperty> trees;
  for (const std::string& d : JsonDocuments(name)) trees.push_back(std::move(FromJson(d).Value()));
  return trees;
}

// The JSON size of the corpus serves as the common unit of throughput here, although no JSON is
// read in the timed loops. Variants of one corpus can thus be compared directly.
size_t Bytes(const std::string& name) {
  size_t bytes = 0;
  for (const std::string& d : JsonDocuments(name)) bytes += d.size();
  return bytes;
}

void HostValueOurs(benchmark::State& state, const std::string& name) {
  std::vector<BindingProperty> trees = Trees(name);
  // One holder serves the whole run; a successful conversion leaves no error in it.
  CoreResponse holder{};
  for (auto _ : state) {
    for (const BindingProperty& tree : trees) {
      HostValue host{};
      ToHostValue(host, tree, nullptr);
      // A fresh target each time, because FromHostValue merges into whatever the value already
      // contains.
      BindingProperty back;
      FromHostValue(HostErrorHolder::Of(holder), back, host, "value");
      // The records own heap blocks, so without this release each turn would leak them.
      ReleaseHostValue(host);
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(name));
}

void HostValueDeepCopy(benchmark::State& state, const std::string& name) {
  std::vector<BindingProperty> trees = Trees(name);
  for (auto _ : state) {
    for (const BindingProperty& tree : trees) {
      // The copy is also destroyed within the loop, just as the round trip includes the release of
      // what it built.
      BindingProperty copy(tree);
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(name));
}

/// The blocks the records of `value` take: each text and name with its zero, each
/// blob, each array of items.
void RecordBlocks(const BindingProperty& value, std::vector<size_t>& sizes) {
  // Lists the blocks parent first. The structure {"a":"xy"} gives sizeof(HostMember) for its one
  // member, 2 for the name and 3 for the text. An empty text still takes 1 byte for its zero,
  // while an empty blob, collection or structure takes no block.
  switch (value.GetType()) {
    case BindingProperty::Type::String: sizes.push_back(value.GetString().size() + 1); break;
    case BindingProperty::Type::Blob:
      if (!value.GetBlob().empty()) sizes.push_back(value.GetBlob().size());
      break;
    case BindingProperty::Type::Collection:
      if (value.Size()) sizes.push_back(value.Size() * sizeof(HostValue));
      for (const BindingProperty& element : value) RecordBlocks(element, sizes);
      break;
    case BindingProperty::Type::Structure:
      if (value.Size()) sizes.push_back(value.Size() * sizeof(HostMember));
      for (const auto& member : value.Members()) {
        sizes.push_back(member.key.size() + 1);
        RecordBlocks(member.value, sizes);
      }
      break;
    // Scalars live inside the record itself and need no block.
    default: break;
  }
}

/// The records alone: one direction of the round trip, the tree into records and their
/// release.
void HostValueRecords(benchmark::State& state, const std::string& name) {
  std::vector<BindingProperty> trees = Trees(name);
  for (auto _ : state) {
    for (const BindingProperty& tree : trees) {
      HostValue host{};
      ToHostValue(host, tree, nullptr);
      ReleaseHostValue(host);
      benchmark::DoNotOptimize(host);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(name));
}

/// The floor of HostValueRecords: the same blocks made and freed through the same
/// counted heap, with nothing written into them.
void HostValueFloor(benchmark::State& state, const std::string& name) {
  std::vector<std::vector<size_t>> blocks;
  // Sizes are worked out before timing starts, one list per tree, so the loop does nothing but
  // allocate and free.
  for (const BindingProperty& tree : Trees(name)) RecordBlocks(tree, blocks.emplace_back());
  std::vector<void*> held;
  for (auto _ : state) {
    for (const std::vector<size_t>& sizes : blocks) {
      {
        // The scope ends the allocating burst before the freeing one begins, as conversion and
        // release are two separate calls in HostValueRecords.
        CountedBurst burst;
        for (size_t size : sizes) held.push_back(burst.Allocate(size));
      }
      CountedBurst burst;
      for (void* block : held) burst.Free(block);
      // Dropping the pointers keeps the next tree from freeing these blocks a second time. The
      // vector's capacity remains, so once it has grown, storing pointers costs no allocation.
      held.clear();
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(name));
}

// Runs before main, like its counterpart in the JSON benchmarks. The pattern case sends a percent
// escape in the segment that {type} covers, and each corpus gets its round trip beside the deep
// copy and its records beside their floor.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("FindRoute/literal/ours", FindRouteBench, "/pex-player-preferences/v1/hash",
                               "/pex-player-preferences/v1/hash");
  benchmark::RegisterBenchmark("FindRoute/pattern/ours", FindRouteBench,
                               "/pex-player-preferences/v1/preference/{type}",
                               "/pex-player-preferences/v1/preference/game%20settings");
  for (const std::string& name : CorpusNames()) {
    benchmark::RegisterBenchmark(("HostValue/" + name + "/ours").c_str(), HostValueOurs, name);
    benchmark::RegisterBenchmark(("HostValue/" + name + "/deepcopy").c_str(), HostValueDeepCopy, name);
    benchmark::RegisterBenchmark(("HostRecords/" + name + "/ours").c_str(), HostValueRecords, name);
    benchmark::RegisterBenchmark(("HostRecords/" + name + "/floor").c_str(), HostValueFloor, name);
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
