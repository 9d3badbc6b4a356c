// DecodeBench.cpp - MessagePack and YAML decoding against msgpack-cxx, yaml-cpp and a
// bare libyaml event loop that builds nothing (the floor), on every corpus of
// BenchData.h. MessagePack comes twice: from nlohmann's encoder (floats as float 64,
// the corpus name alone) and from msgpack-cxx's packer (integral floats as integers,
// "<corpus>-packer"), since the two writers choose different forms.
#define MSGPACK_NO_BOOST
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <msgpack.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "BenchData.h"
#include "encodings/MsgPack.h"
#include "encodings/Yaml.h"

namespace Varn::Bench {

namespace {

/// Block-style YAML of a JSON value: mappings and sequences on their own lines,
/// strings double-quoted.
void WriteYaml(const nlohmann::json& value, int indent, std::string& out) {
  std::string pad(indent, ' ');
  // A JSON string literal serves as a YAML double-quoted scalar, escapes included; numbers and
  // booleans keep their JSON text.
  auto scalar = [](const nlohmann::json& v) { return v.is_string() ? v.dump() : v.is_null() ? std::string("~") : v.dump(); };
  if (value.is_object()) {
    // A mapping without entries has no block form, so it is written in flow style.
    if (value.empty()) {
      out += pad + "{}\n";
      return;
    }
    for (const auto& [key, item] : value.items()) {
      if ((item.is_object() || item.is_array()) && !item.empty()) {
        // Keys are quoted so that names looking like numbers or booleans stay strings. The nested
        // value follows on its own lines, two spaces deeper: an object a holding b, a list of 1,
        // becomes three lines indented by 0, 2 and 4.
        out += pad + nlohmann::json(key).dump() + ":\n";
        WriteYaml(item, indent + 2, out);
      } else {
        out += pad + nlohmann::json(key).dump() + ": " + (item.is_object() ? "{}" : item.is_array() ? "[]" : scalar(item)) + "\n";
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if ((item.is_object() || item.is_array()) && !item.empty()) {
        // The dash stands alone and the item's lines follow, indented below it, so mappings and
        // lists share one path.
        out += pad + "-\n";
        WriteYaml(item, indent + 2, out);
      } else {
        out += pad + "- " + (item.is_object() ? "{}" : item.is_array() ? "[]" : scalar(item)) + "\n";
      }
    }
  } else {
    // Reached only when the whole document is a scalar, because containers write their scalar
    // children inline.
    out += pad + scalar(value) + "\n";
  }
}

/// The value as msgpack-cxx's packer writes it.
void PackMsgPack(const nlohmann::json& value, msgpack::packer<msgpack::sbuffer>& packer) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      // The header announces the number of pairs, and exactly that many must follow; otherwise a
      // decoder would take the next value for part of this map.
      packer.pack_map(static_cast<uint32_t>(value.size()));
      for (const auto& [key, item] : value.items()) {
        packer.pack(key);
        PackMsgPack(item, packer);
      }
      return;
    case nlohmann::json::value_t::array:
      packer.pack_array(static_cast<uint32_t>(value.size()));
      for (const auto& item : value) PackMsgPack(item, packer);
      return;
    case nlohmann::json::value_t::string: packer.pack(value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: packer.pack(value.get<bool>()); return;
    // The packer picks the shortest form that holds the integer, so 5 takes one byte despite the
    // 64-bit call.
    case nlohmann::json::value_t::number_integer: packer.pack_int64(value.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: packer.pack_uint64(value.get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: packer.pack_double(value.get<double>()); return;
    default: packer.pack_nil(); return;
  }
}

// One corpus in both encodings, a string per document, with the byte totals that the throughput
// figures need.
struct Encoded {
  std::vector<std::string> msgpack;
  std::vector<std::string> yaml;
  size_t msgpackBytes = 0, yamlBytes = 0;
};

/// The corpus `name`, or with the suffix "-packer" its MessagePack from msgpack-cxx.
const Encoded& Data(const std::string& name) {
  // Filled on first use, so each corpus is encoded once. Map nodes do not move, so references
  // handed out earlier survive later insertions. No lock guards the map: callers stay on one
  // thread.
  static std::map<std::string, Encoded> sets;
  auto found = sets.find(name);
  if (found != sets.end()) return found->second;
  Encoded e;
  // For deep60-packer, 13 characters long, the last seven match and the first six name the corpus
  // to load.
  bool packer = name.size() > 7 && name.compare(name.size() - 7, 7, "-packer") == 0;
  for (const std::string& json : JsonDocuments(packer ? name.substr(0, name.size() - 7) : name)) {
    nlohmann::json value = nlohmann::json::parse(json);
    if (packer) {
      msgpack::sbuffer buffer;
      msgpack::packer<msgpack::sbuffer> writer(buffer);
      PackMsgPack(value, writer);
      // Copies the bytes out, since the buffer ends with this block.
      e.msgpack.emplace_back(buffer.data(), buffer.size());
    } else {
      std::vector<uint8_t> packed = nlohmann::json::to_msgpack(value);
      e.msgpack.emplace_back(packed.begin(), packed.end());
    }
    // Totals are summed here so that the timed functions need no pass over the documents.
    e.msgpackBytes += e.msgpack.back().size();
    std::string yaml;
    WriteYaml(value, 0, yaml);
    e.yamlBytes += yaml.size();
    e.yaml.push_back(std::move(yaml));
  }
  return sets.emplace(name, std::move(e)).first->second;
}

// One iteration decodes every document of the corpus. Data is fetched before the loop, so encoding
// is not timed, while destroying each result is. The other decoders here follow the same pattern.
void MsgPackOurs(benchmark::State& state, const std::string& name) {
  const Encoded& data = Data(name);
  for (auto _ : state)
    for (const std::string& d : data.msgpack) benchmark::DoNotOptimize(FromMsgPack(d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * data.msgpackBytes);
}

// The returned handle owns the zone that holds the decoded objects and dies within the loop, so
// building and freeing both count.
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

// YAML::Load builds a complete node graph, which is the work the bare event loop below leaves out.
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
      // Naming the encoding spares libyaml the detection from a byte order mark.
      yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
      // The parser only borrows the text, which the corpus set keeps alive.
      yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(d.data()), d.size());
      yaml_event_t event;
      size_t events = 0;
      // A parse error returns zero and ends the loop; a good document ends it through the stream
      // end event.
      while (yaml_parser_parse(&parser, &event)) {
        // The type must be read before the event is deleted, because deletion clears it. Each
        // event owns its strings, so each one has to be deleted.
        bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
        if (end) break;
      }
      yaml_parser_delete(&parser);
      // The count is a visible result that keeps the compiler from dropping the loop.
      benchmark::DoNotOptimize(events);
    }
  }
  state.SetBytesProcessed(state.iterations() * data.yamlBytes);
}

const bool kRegistered = [] {
  for (const std::string& corpus : CorpusNames()) {
    std::string data;
    // Reads data by reference at the moment of registration, whereas the inner lambda keeps a
    // copy. Assigning data again therefore changes later registrations and not earlier ones.
    auto reg = [&](const std::string& op, const char* peer, void (*fn)(benchmark::State&, const std::string&)) {
      benchmark::RegisterBenchmark((op + "/" + data + "/" + peer).c_str(),
                                   [fn, data](benchmark::State& state) { fn(state, data); });
    };
    // Each corpus gives two MessagePack sets, such as deep60 and deep60-packer. YAML is registered
    // once, under the plain name, because the choice of writer affects MessagePack alone.
    for (const std::string& writer : {corpus, corpus + "-packer"}) {
      data = writer;
      reg("FromMsgPack", "ours", MsgPackOurs);
      reg("FromMsgPack", "msgpack", MsgPackPeer);
    }
    data = corpus;
    reg("FromYaml", "ours", YamlOurs);
    reg("FromYaml", "yamlcpp", YamlCpp);
    reg("FromYaml", "libyaml", LibYamlFloor);
  }
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
