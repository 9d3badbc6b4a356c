// JsonBench.cpp - JSON decoding and encoding against RapidJSON's Document and writers
// and nlohmann::json, on every corpus of BenchData.h.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "BenchData.h"
#include "binding/BindingArena.h"
#include "encodings/Json.h"

namespace Varn::Bench {
namespace {

/// One or more documents parsed one by one; bytes are their total size.
struct JsonData {
  std::vector<std::string> documents;
  // Summed once by Data(), so that the throughput figures need no walk over the texts.
  size_t bytes = 0;
};

// Loads a corpus on first request and keeps it for the rest of the run. The returned reference
// stays valid while other corpora are added, because std::map does not move its elements on
// insertion. There is no lock around the map.
const JsonData& Data(const std::string& name) {
  static std::map<std::string, JsonData> sets;
  auto found = sets.find(name);
  if (found != sets.end()) return found->second;
  JsonData data{JsonDocuments(name)};
  for (const std::string& d : data.documents) data.bytes += d.size();
  return sets.emplace(name, std::move(data)).first->second;
}

// The temporary result dies inside the loop, so the time covers building a tree and releasing it.
void ParseOurs(benchmark::State& state, const JsonData& data) {
  for (auto _ : state)
    for (const std::string& d : data.documents) benchmark::DoNotOptimize(FromJson(d));
  // One iteration is a pass over the whole corpus, hence iterations times the total size, not the
  // size of one document.
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

void ParseRapidJson(benchmark::State& state, const JsonData& data) {
  for (auto _ : state) {
    for (const std::string& d : data.documents) {
      // A new Document per text keeps its allocator's setup and release in the measured time, as
      // the tree's own are in ParseOurs. Reusing one would let memory pile up from text to text.
      rapidjson::Document document;
      document.Parse(d.c_str());
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

void ParseNlohmann(benchmark::State& state, const JsonData& data) {
  for (auto _ : state)
    for (const std::string& d : data.documents) benchmark::DoNotOptimize(nlohmann::json::parse(d));
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

// The trees are decoded before the timed loop, which leaves only the writing in the figure.
// kIndented chooses the line break handed to ToJson: "\n" for indented output, null for compact.
template <bool kIndented>
void WriteOurs(benchmark::State& state, const JsonData& data) {
  std::vector<BindingProperty> trees;
  // The tree is moved out of the temporary result, which spares a deep copy during setup.
  for (const std::string& d : data.documents) trees.push_back(std::move(FromJson(d).Value()));
  for (auto _ : state)
    for (const BindingProperty& tree : trees) benchmark::DoNotOptimize(ToJson(tree, nullptr, kIndented ? "\n" : nullptr));
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

template <bool kIndented>
void WriteRapidJson(benchmark::State& state, const JsonData& data) {
  std::vector<rapidjson::Document> documents(data.documents.size());
  // Parsed in place in a vector sized beforehand, since a rapidjson::Document cannot be copied.
  for (size_t i = 0; i < documents.size(); ++i) documents[i].Parse(data.documents[i].c_str());
  for (auto _ : state) {
    for (const rapidjson::Document& document : documents) {
      rapidjson::StringBuffer buffer;
      if constexpr (kIndented) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 4);
        document.Accept(writer);
      } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
      }
      // The copy into a std::string belongs to the measurement: the other two writers hand back a
      // string of their own, so this one must pay for one too.
      benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
    }
  }
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

template <bool kIndented>
void WriteNlohmann(benchmark::State& state, const JsonData& data) {
  std::vector<nlohmann::json> documents;
  for (const std::string& d : data.documents) documents.push_back(nlohmann::json::parse(d));
  for (auto _ : state)
    for (const nlohmann::json& document : documents) benchmark::DoNotOptimize(document.dump(kIndented ? 4 : -1));
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

/// One warm tree written 10,000 times: the floor for writing 10,000 small trees.
void WriteOneWarm(benchmark::State& state) {
  const JsonData& data = Data("events10000");
  // Only the first event is decoded. Writing it again and again keeps its memory in the caches,
  // whereas WriteOurs on events10000 moves to a different tree each time; the gap between the two
  // is the cost of reaching cold trees.
  BindingProperty tree = std::move(FromJson(data.documents[0]).Value());
  for (auto _ : state)
    for (size_t i = 0; i < data.documents.size(); ++i) benchmark::DoNotOptimize(ToJson(tree, nullptr, nullptr));
  // The same text counts once per inner turn: a 300-byte event written 10,000 times makes
  // 3,000,000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * data.documents[0].size() * data.documents.size());
}

/// What a decoded small tree holds while it lives (its blocks, the arena's chunks among
/// them), and the allocations that decoding it made.
void SmallTreeMemory(benchmark::State& state) {
  const JsonData& data = Data("events10000");
  double bytes = 0, allocations = 0;
  for (auto _ : state) {
    std::vector<BindingResult> trees;
    // Reserved before the first reading, so that the vector's own array is not charged to the
    // trees.
    trees.reserve(data.documents.size());
    MemorySnapshot before = ReadMemoryCounters();
    for (const std::string& d : data.documents) trees.push_back(FromJson(d));
    MemorySnapshot after = ReadMemoryCounters();
    // Growth of the bytes in use while the results are still alive. If 5,000,000 bytes were
    // allocated and 1,000,000 freed across 10,000 documents, a tree holds 400 bytes. Temporaries
    // freed during decoding cancel out here but still count in the allocations below.
    bytes = ((double(after.bytesAllocated) - double(after.bytesFreed)) -
             (double(before.bytesAllocated) - double(before.bytesFreed))) /
            double(data.documents.size());
    allocations = double(after.allocations - before.allocations) / double(data.documents.size());
  }
  state.counters["bytes_per_tree"] = bytes;
  state.counters["allocs_per_tree"] = allocations;
}

/// Bytes per tree of a corpus, ours against RapidJSON's Document for the same text: the
/// chunks our tree holds and the bytes its blocks used, the allocator's Size() and
/// Capacity(). Averaged over the corpus's documents.
void TreeBytes(benchmark::State& state, const JsonData& data) {
  double held = 0, used = 0, size = 0, capacity = 0;
  for (auto _ : state) {
    // Reset per iteration: the sums describe one pass, however many iterations run.
    held = used = size = capacity = 0;
    for (const std::string& d : data.documents) {
      BindingResult ours = FromJson(d);
      // A tree without an arena adds nothing to the sums, yet its document still counts in the
      // average.
      if (const BindingPropertyArena* arena = ours.Value().Arena()) {
        held += double(arena->BytesHeld());
        used += double(arena->BytesUsed());
      }
      rapidjson::Document document;
      document.Parse(d.c_str());
      size += double(document.GetAllocator().Size());
      capacity += double(document.GetAllocator().Capacity());
    }
  }
  double n = double(data.documents.size());
  state.counters["ours_held"] = held / n;
  state.counters["ours_used"] = used / n;
  state.counters["rapidjson_size"] = size / n;
  state.counters["rapidjson_capacity"] = capacity / n;
}

// The initializer runs before main, so the benchmarks are registered by the time the entry point
// looks for them. Names are built as operation/corpus/peer, for example FromJson/deep60/rapidjson.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ToJson/event1x10000/ours", WriteOneWarm);
  benchmark::RegisterBenchmark("SmallTree/event300B/ours", SmallTreeMemory)->Iterations(3);
  for (const std::string& data : CorpusNames()) {
    // The inner lambda copies fn and the corpus name because it runs long after this loop has
    // ended. Data() is called only then, before fn starts its timed loop, so loading a corpus is
    // not measured.
    auto reg = [&](const std::string& op, const char* peer, void (*fn)(benchmark::State&, const JsonData&)) {
      benchmark::RegisterBenchmark((op + "/" + data + "/" + peer).c_str(),
                                   [fn, data](benchmark::State& state) { fn(state, Data(data)); });
    };
    // A single iteration is enough, as the result is a set of byte counts and not a time.
    benchmark::RegisterBenchmark(("TreeBytes/" + data).c_str(), [data](benchmark::State& state) {
      TreeBytes(state, Data(data));
    })->Iterations(1);
    reg("FromJson", "ours", ParseOurs);
    reg("FromJson", "rapidjson", ParseRapidJson);
    reg("FromJson", "nlohmann", ParseNlohmann);
    reg("ToJson", "ours", WriteOurs<false>);
    reg("ToJson", "rapidjson", WriteRapidJson<false>);
    reg("ToJson", "nlohmann", WriteNlohmann<false>);
    reg("ToJsonIndented", "ours", WriteOurs<true>);
    reg("ToJsonIndented", "rapidjson", WriteRapidJson<true>);
    reg("ToJsonIndented", "nlohmann", WriteNlohmann<true>);
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
