// ServiceBench.cpp - the frame, dispatch and service paths against the primitives they
// are built from: a request through the core, route callbacks of the hash, ready, save
// and fetch routes.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "BenchData.h"
#include "FakeCore.h"
#include "HostJson.h"
#include "binding/Base64.h"
#include "encodings/Json.h"
#include "frame/CoreRequests.h"
#include "preferences/DocumentEncoding.h"
#include "preferences/PlayerPreferencesPlugin.h"
#include "remoting/HostValues.h"

namespace Varn::Bench {

namespace {

using Client::PlayerPreferencesPlugin;
using Settings = std::map<std::string, BindingProperty>;

/// The service initialised against a fake core that records nothing.
struct Service {
  // A member, so it is destroyed after the destructor's body has run: the plug-in shuts down while
  // its core still exists.
  Host::FakeCore core;
  PlayerPreferencesPlugin* plugin = nullptr;
  Client::PluginCallbacks callbacks{};

  Service() {
    core.recording = false;
    plugin = new PlayerPreferencesPlugin();
    // The handshake fills in this local record. The callback table is copied out of it, and
    // initialize can be called only after that, because its address comes from the table.
    Client::PluginHandshake record{18, 0, 0};
    plugin->Handshake(record, Client::kPlayerPreferencesShortName);
    callbacks = *record.callbacks;
    callbacks.initialize(plugin, core.Context(1));
  }
  ~Service() { callbacks.shutdown(plugin); }

  /// Session, platform and an enabled https configuration, as published resources.
  void MakeReady() {
    // The event name is the prefix OnJsonApiEvent followed by the URI with its slashes turned into
    // underscores, so /pex-login/v1/session becomes _pex-login_v1_session. Name and URI have to be
    // changed together.
    core.Deliver("OnJsonApiEvent_pex-login_v1_session",
                 R"({"uri":"/pex-login/v1/session","eventType":"Create","data":{"state":"SUCCEEDED","summonerId":5,"accountId":42,"idToken":"t"}})");
    core.Deliver("OnJsonApiEvent_pex-platform-config_v1_namespaces_LoginDataPacket_platformId",
                 R"({"uri":"/pex-platform-config/v1/namespaces/LoginDataPacket/platformId","eventType":"Create","data":"P1"})");
    core.Deliver("OnJsonApiEvent_pex-platform-config_v1_namespaces_PlayerPreferences",
                 R"({"uri":"/pex-platform-config/v1/namespaces/PlayerPreferences","eventType":"Create","data":{"Enabled":true,"ServiceEndpoint":"https://p.test"}})");
  }

  // Searches the exported table by name and aborts when there is no match, so a renamed route
  // stops the program instead of leaving a benchmark without a target. The reference points into
  // the plug-in's table, so the service must outlive it.
  const ExportedFunction& Function(const char* name) const {
    const ExportedApi* api = plugin->GetExportedApi();
    for (uint32_t i = 0; i < api->functionCount; ++i)
      if (std::string_view(api->functions[i].name) == name) return api->functions[i];
    std::abort();
  }
};

/// Runs one route callback and releases its record.
void CallRoute(const ExportedFunction& function, CoreRequest& request) {
  // The context belongs to this callback's table entry and has to be set before the call.
  request.routeContext = function.routeContext;
  CoreResponse response{};
  // Called straight through the table entry, so the figures contain no route lookup.
  function.routeCallback(&response, &request);
  benchmark::DoNotOptimize(response.body);
  // The response starts zeroed and the callback supplies the release function. It must run after
  // the last use of the body, once for each call.
  response.release(&response);
}

// The snapshot must be taken after the setup and right before the loop, since every allocation
// from then on is divided by the number of iterations.
void Report(benchmark::State& state, const MemorySnapshot& before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(AllocationsSince(before)),
                                                   benchmark::Counter::kAvgIterations);
}

// Turns text into a JSON string literal, quotes and escapes included: {"a":1} becomes "{\"a\":1}".
// The hash and save routes receive a settings document in this form, as a string and not as an
// object.
std::string JsonText(const std::string& text) {
  BindingProperty value;
  value.SetString(text);
  return ToJson(value);
}

// --- A request through the core ------------------------------------------------------

void CallApiOurs(benchmark::State& state) {
  Service service;
  // Converted once and lent to every reply, so the loop does not pay for building the answer. This
  // function stays the owner and releases it after the last request.
  HostValue body{};
  ToHostValue(body, FromJson(JsonDocuments("settings64KB")[0]).Value(), nullptr);
  service.core.onCallApi = [&](const Host::ApiCall&) {
    Host::ApiReply reply;
    reply.rawBody = body;
    reply.lendRawBody = true;
    return reply;
  };
  // Requests through the plug-in's own channel to the core, as the service makes them.
  Client::CoreRequests requests(service.plugin->Core(), *service.plugin->Registry());
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) {
    // The answer arrives as a host value and leaves as a native map, which are the two conversions
    // that the primitives variant does by hand.
    Client::Expected<Settings> answer =
        requests.CallApi<Settings>(HttpMethod::Get, "/x/v1/settings", BindingProperty());
    benchmark::DoNotOptimize(answer);
  }
  Report(state, before);
  ReleaseHostValue(body);
}

// Performs the same conversions on the same body without a request: host value to tree, then tree
// to native map. The difference from CallApiOurs is the cost of the channel and the fake core.
void CallApiPrimitives(benchmark::State& state) {
  // Needed here only for the plug-in's type registry.
  Service service;
  HostValue body{};
  ToHostValue(body, FromJson(JsonDocuments("settings64KB")[0]).Value(), nullptr);
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) {
    CoreResponse holder{};
    BindingProperty value;
    FromHostValue(HostErrorHolder::Of(holder), value, body, "<result>");
    Settings settings;
    BindingResult converted = ToNative(value, settings, *service.plugin->Registry(), "<result>");
    benchmark::DoNotOptimize(settings);
    benchmark::DoNotOptimize(converted);
  }
  Report(state, before);
  ReleaseHostValue(body);
}

// --- Dispatch --------------------------------------------------------------------------

void DispatchHashOurs(benchmark::State& state) {
  Service service;
  const ExportedFunction& function = service.Function("PostPexPlayerPreferencesV1Hash");
  // The body is a JSON string whose content is the settings text, so the route has to unescape it
  // before hashing.
  std::string body = JsonText(JsonDocuments("settings64KB")[0]);
  CoreRequest request{};
  request.method = HttpMethodCode(HttpMethod::Post);
  request.path = "/pex-player-preferences/v1/hash";
  request.contentType = "application/json";
  // The request only points at the body, which therefore has to stay unchanged while the loop
  // reuses the request.
  request.body = reinterpret_cast<const uint8_t*>(body.data());
  request.bodyLength = static_cast<uint32_t>(body.size());
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) CallRoute(function, request);
  Report(state, before);
  // Counts the escaped text, quotes included, as the primitives variant does, so the two rates
  // compare.
  state.SetBytesProcessed(state.iterations() * body.size());
}

// The bare steps behind the hash route: parse the JSON string, hash its text, and build and
// release a host value for the answer.
void DispatchHashPrimitives(benchmark::State& state) {
  std::string body = JsonText(JsonDocuments("settings64KB")[0]);
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) {
    BindingResult text = FromJson(body);
    BindingProperty hash;
    hash.SetString(Client::Sha256Hex(text.Value().GetString()));
    HostValue host{};
    ToHostValue(host, hash, nullptr);
    ReleaseHostValue(host);
  }
  Report(state, before);
  state.SetBytesProcessed(state.iterations() * body.size());
}

// MakeReady is not called, so the route answers for a service that has received no session or
// configuration. With no body to read there is no throughput figure, only time and allocations.
void DispatchReadyOurs(benchmark::State& state) {
  Service service;
  const ExportedFunction& function = service.Function("GetPexPlayerPreferencesV1PlayerPreferencesReady");
  CoreRequest request{};
  request.method = HttpMethodCode(HttpMethod::Get);
  request.path = "/pex-player-preferences/v1/player-preferences-ready";
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) CallRoute(function, request);
  Report(state, before);
}

// --- Save and fetch --------------------------------------------------------------------

void SaveOurs(benchmark::State& state) {
  Service service;
  // Delivers the session, platform and configuration before the first call and before the
  // snapshot, so their cost stays out of the figures.
  service.MakeReady();
  // A canned success replaces the network, so the loop measures local work only.
  service.core.onSendHttpRequest = [](const Host::HttpCall&) { return Host::HttpReply{0, 200, {}, "{}"}; };
  const ExportedFunction& function = service.Function("PutPexPlayerPreferencesV1Preference");
  const std::string& document = JsonDocuments("settings64KB")[0];
  // The data field carries the settings document as an escaped string inside the JSON body.
  std::string body = "{\"type\":\"game\",\"version\":\"1\",\"data\":" + JsonText(document) + "}";
  CoreRequest request{};
  request.method = HttpMethodCode(HttpMethod::Put);
  request.path = "/pex-player-preferences/v1/preference";
  request.contentType = "application/json";
  request.body = reinterpret_cast<const uint8_t*>(body.data());
  request.bodyLength = static_cast<uint32_t>(body.size());
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) CallRoute(function, request);
  Report(state, before);
  // Counts the plain document and not the larger escaped body, which matches the base of
  // SavePrimitives.
  state.SetBytesProcessed(state.iterations() * document.size());
}

void SavePrimitives(benchmark::State& state) {
  Service service;
  const std::string& document = JsonDocuments("settings64KB")[0];
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) {
    // The hash is taken from the plain document, before compression; the data field stays empty
    // until the next step.
    Client::PlayerPreferences::Api::PlayerPreferences record{"game", "1", "", Client::Sha256Hex(document)};
    // Compression comes first, because base64 then only has to expand the smaller result by a
    // third and makes it fit for a JSON string.
    record.data = Base64Encode(Client::CompressSettings(document));
    // The line break argument asks for indented output with CRLF line ends.
    BindingResult text = ToJson(record, *service.plugin->Registry(), "\r\n");
    benchmark::DoNotOptimize(text);
  }
  Report(state, before);
  state.SetBytesProcessed(state.iterations() * document.size());
}

// Builds the stored form of a preference: the hash of the plain text beside the compressed text in
// base64. The encoded data goes between quotes as it is, since the base64 alphabet has no
// character that JSON must escape.
std::string ServerAnswer() {
  const std::string& document = JsonDocuments("settings64KB")[0];
  return "{\"type\":\"game\",\"version\":\"1\",\"hash\":\"" + Client::Sha256Hex(document) + "\",\"data\":\"" +
         Base64Encode(Client::CompressSettings(document)) + "\"}";
}

void FetchOurs(benchmark::State& state) {
  Service service;
  service.MakeReady();
  std::string answer = ServerAnswer();
  // The answer is captured by reference, so it has to live as long as the handler can be called.
  service.core.onSendHttpRequest = [&](const Host::HttpCall&) { return Host::HttpReply{0, 200, {}, answer}; };
  const ExportedFunction& function = service.Function("GetPexPlayerPreferencesV1PreferenceByType");
  CoreRequest request{};
  request.method = HttpMethodCode(HttpMethod::Get);
  // The last segment carries the preference type; the request has no body.
  request.path = "/pex-player-preferences/v1/preference/game";
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) CallRoute(function, request);
  Report(state, before);
  state.SetBytesProcessed(state.iterations() * JsonDocuments("settings64KB")[0].size());
}

void FetchPrimitives(benchmark::State& state) {
  std::string answer = ServerAnswer();
  MemorySnapshot before = ReadMemoryCounters();
  for (auto _ : state) {
    BindingResult value = FromJson(answer);
    std::string bytes;
    // Reverses the stored form in order: parse, decode base64, decompress. Text that is not base64
    // marks the benchmark as failed, so no figure is reported for it. The hash in the answer is
    // not read here.
    if (!Base64DecodeWhole(value.Value().Member("data").GetString(), bytes)) state.SkipWithError("not base64");
    Client::InflatedDocument plain = Client::DecompressSettings(bytes);
    benchmark::DoNotOptimize(plain);
  }
  Report(state, before);
  state.SetBytesProcessed(state.iterations() * JsonDocuments("settings64KB")[0].size());
}

// The names of a pair differ only in the last part, so a filter on the common prefix runs both
// side by side. Dispatch/ready has no primitives peer.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("CallApi/settings64KB/ours", CallApiOurs);
  benchmark::RegisterBenchmark("CallApi/settings64KB/primitives", CallApiPrimitives);
  benchmark::RegisterBenchmark("Dispatch/hash64KB/ours", DispatchHashOurs);
  benchmark::RegisterBenchmark("Dispatch/hash64KB/primitives", DispatchHashPrimitives);
  benchmark::RegisterBenchmark("Dispatch/ready/ours", DispatchReadyOurs);
  benchmark::RegisterBenchmark("SavePreference/settings64KB/ours", SaveOurs);
  benchmark::RegisterBenchmark("SavePreference/settings64KB/primitives", SavePrimitives);
  benchmark::RegisterBenchmark("GetPreference/settings64KB/ours", FetchOurs);
  benchmark::RegisterBenchmark("GetPreference/settings64KB/primitives", FetchPrimitives);
  return true;
}();

}  // namespace
}  // namespace Varn::Bench
