// RemotingBench.cpp - route matching, and host value round trips against a deep copy.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchData.h"
#include "encodings/Json.h"
#include "remoting/HostValues.h"
#include "remoting/Route.h"

namespace Varn::Bench {

namespace {

// Times two parts of the remoting layer: matching a request path against a compiled route, and
// carrying a value tree into its host form and back. Routes are compiled and trees decoded before
// the loops, so neither is measured. A host round trip converts, reads back and releases each tree
// in turn, and a plain copy of the same trees is the yardstick. Registration runs during static
// initialisation and pairs the two for each corpus.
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

// The size of the JSON text serves as a common base for both tree benchmarks, though neither loop
// reads the text.
size_t Bytes(const std::string& name) {
  size_t bytes = 0;
  for (const std::string& d : JsonDocuments(name)) bytes += d.size();
  return bytes;
}

void HostValueOurs(benchmark::State& state, const std::string& name) {
  std::vector<BindingProperty> trees = Trees(name);
  CoreResponse holder{};
  for (auto _ : state) {
    for (const BindingProperty& tree : trees) {
      HostValue host{};
      ToHostValue(host, tree, nullptr);
      BindingProperty back;
      FromHostValue(HostErrorHolder::Of(holder), back, host, "value");
      // Released only after the tree has been read back, and in the same pass, so that host values
      // do not pile up over the iterations.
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
      BindingProperty copy(tree);
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(name));
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("FindRoute/literal/ours", FindRouteBench, "/pex-player-preferences/v1/hash",
                               "/pex-player-preferences/v1/hash");
  // The pattern has a parameter in its last segment, and the path supplies it with an escaped
  // space, so this case does more than compare literal text.
  benchmark::RegisterBenchmark("FindRoute/pattern/ours", FindRouteBench,
                               "/pex-player-preferences/v1/preference/{type}",
                               "/pex-player-preferences/v1/preference/game%20settings");
  for (const std::string& name : CorpusNames()) {
    benchmark::RegisterBenchmark(("HostValue/" + name + "/ours").c_str(), HostValueOurs, name);
    benchmark::RegisterBenchmark(("HostValue/" + name + "/deepcopy").c_str(), HostValueDeepCopy, name);
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
