// DecodeBench.cpp - MessagePack and YAML decoding against msgpack-cxx, yaml-cpp and a
// bare libyaml event loop that builds nothing (the floor), on the JSON benchmark data.
#define MSGPACK_NO_BOOST
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "BenchData.h"
#include "encodings/MsgPack.h"
#include "encodings/Yaml.h"

namespace Varn::Bench {

// The JSON documents of JsonBench.cpp, by data set name.
const std::vector<std::string>& JsonDocuments(const std::string& name);

namespace {

/// Block-style YAML of a JSON value: mappings and sequences on their own lines,
/// strings double-quoted.
void WriteYaml(const nlohmann::json& value, int indent, std::string& out) {
  std::string pad(indent, ' ');
  auto scalar = [](const nlohmann::json& v) { return v.is_string() ? v.dump() : v.is_null() ? std::string("~") : v.dump(); };
  if (value.is_object()) {
    if (value.empty()) {
      out += pad + "{}\n";
      return;
    }
    for (const auto& [key, item] : value.items()) {
      if ((item.is_object() || item.is_array()) && !item.empty()) {
        out += pad + nlohmann::json(key).dump() + ":\n";
        WriteYaml(item, indent + 2, out);
      } else {
        out += pad + nlohmann::json(key).dump() + ": " + (item.is_object() ? "{}" : item.is_array() ? "[]" : scalar(item)) + "\n";
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if ((item.is_object() || item.is_array()) && !item.empty()) {
        out += pad + "-\n";
        WriteYaml(item, indent + 2, out);
      } else {
        out += pad + "- " + (item.is_object() ? "{}" : item.is_array() ? "[]" : scalar(item)) + "\n";
      }
    }
  } else {
    out += pad + scalar(value) + "\n";
  }
}

struct Encoded {
  std::vector<std::string> msgpack;
  std::vector<std::string> yaml;
  size_t msgpackBytes = 0, yamlBytes = 0;
};

const Encoded& Data(const std::string& name) {
  static std::map<std::string, Encoded> sets;
  auto found = sets.find(name);
  if (found != sets.end()) return found->second;
  Encoded e;
  for (const std::string& json : JsonDocuments(name)) {
    nlohmann::json value = nlohmann::json::parse(json);
    std::vector<uint8_t> packed = nlohmann::json::to_msgpack(value);
    e.msgpack.emplace_back(packed.begin(), packed.end());
    e.msgpackBytes += packed.size();
    std::string yaml;
    WriteYaml(value, 0, yaml);
    e.yamlBytes += yaml.size();
    e.yaml.push_back(std::move(yaml));
  }
  return sets.emplace(name, std::move(e)).first->second;
}

void MsgPackOurs(benchmark::State& state, const std::string& name) {
  const Encoded& data = Data(name);
  for (auto _ : state)
    for (const std::string& d : data.msgpack) benchmark::DoNotOptimize(FromMsgPack(d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * data.msgpackBytes);
}

void MsgPackPeer(benchmark::State& state, const std::string& name) {
  const Encoded& data = Data(name);
  for (auto _ : state)
    for (const std::string& d : data.msgpack) benchmark::DoNotOptimize(msgpack::unpack(d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * data.msgpackBytes);
}

void YamlOurs(benchmark::State& state, const std::string& name) {
  const Encoded& data = Data(name);
  for (auto _ : state)
    for (const std::string& d : data.yaml) benchmark::DoNotOptimize(FromYaml(d));
  state.SetBytesProcessed(state.iterations() * data.yamlBytes);
}

void YamlCpp(benchmark::State& state, const std::string& name) {
  const Encoded& data = Data(name);
  for (auto _ : state)
    for (const std::string& d : data.yaml) benchmark::DoNotOptimize(YAML::Load(d));
  state.SetBytesProcessed(state.iterations() * data.yamlBytes);
}

void LibYamlFloor(benchmark::State& state, const std::string& name) {
  const Encoded& data = Data(name);
  for (auto _ : state) {
    for (const std::string& d : data.yaml) {
      yaml_parser_t parser;
      yaml_parser_initialize(&parser);
      yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
      yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(d.data()), d.size());
      yaml_event_t event;
      size_t events = 0;
      while (yaml_parser_parse(&parser, &event)) {
        bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
        if (end) break;
      }
      yaml_parser_delete(&parser);
      benchmark::DoNotOptimize(events);
    }
  }
  state.SetBytesProcessed(state.iterations() * data.yamlBytes);
}

const bool kRegistered = [] {
  for (const char* name : {"settings64KB", "records1MB", "events10000"}) {
    std::string data = name;
    auto reg = [&](const std::string& op, const char* peer, void (*fn)(benchmark::State&, const std::string&)) {
      benchmark::RegisterBenchmark((op + "/" + data + "/" + peer).c_str(),
                                   [fn, data](benchmark::State& state) { fn(state, data); });
    };
    reg("FromMsgPack", "ours", MsgPackOurs);
    reg("FromMsgPack", "msgpack", MsgPackPeer);
    reg("FromYaml", "ours", YamlOurs);
    reg("FromYaml", "yamlcpp", YamlCpp);
    reg("FromYaml", "libyaml", LibYamlFloor);
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
