// RemotingBench.cpp - route matching, and host value round trips against a deep copy.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchData.h"
#include "encodings/Json.h"
#include "remoting/HostValues.h"
#include "remoting/Route.h"

namespace Varn::Bench {

const std::vector<std::string>& JsonDocuments(const std::string& name);

namespace {

void FindRouteBench(benchmark::State& state, const char* route, const char* path) {
  CompiledRoute compiled(route);
  std::vector<RouteEntry> candidates{{&compiled, HttpMethod::Get, "", nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(FindRoute(HttpMethod::Get, "", path, candidates));
}

void HostValueOurs(benchmark::State& state) {
  BindingProperty tree = std::move(FromJson(JsonDocuments("settings64KB")[0]).Value());
  CoreResponse holder{};
  for (auto _ : state) {
    HostValue host{};
    ToHostValue(host, tree, nullptr);
    BindingProperty back;
    FromHostValue(HostErrorHolder::Of(holder), back, host, "value");
    ReleaseHostValue(host);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * JsonDocuments("settings64KB")[0].size());
}

void HostValueDeepCopy(benchmark::State& state) {
  BindingProperty tree = std::move(FromJson(JsonDocuments("settings64KB")[0]).Value());
  for (auto _ : state) {
    BindingProperty copy(tree);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * JsonDocuments("settings64KB")[0].size());
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("FindRoute/literal/ours", FindRouteBench, "/pex-player-preferences/v1/hash",
                               "/pex-player-preferences/v1/hash");
  benchmark::RegisterBenchmark("FindRoute/pattern/ours", FindRouteBench,
                               "/pex-player-preferences/v1/preference/{type}",
                               "/pex-player-preferences/v1/preference/game%20settings");
  benchmark::RegisterBenchmark("HostValue/settings64KB/ours", HostValueOurs);
  benchmark::RegisterBenchmark("HostValue/settings64KB/deepcopy", HostValueDeepCopy);
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
