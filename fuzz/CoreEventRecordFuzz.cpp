// CoreEventRecordFuzz.cpp - event records from the bytes, delivered to the delivery
// function of a player-preferences plug-in object as the core delivers them; the object
// then answers its routes and shuts down cleanly.
//
// Input: up to 16 events, each a name line and a payload line.
//   #K          the name of the K-th subscription (delivered through the core's fan-out)
//   anything    that name, handed straight to a subscriber's delivery function
//   *           the payload is the rest of the input as a host value in bytes (FuzzInput.h)
// A payload line is JSON; text that is not JSON becomes a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeCore.h"
#include "FuzzInput.h"
#include "HostRoutes.h"
#include "encodings/Json.h"
#include "preferences/PlayerPreferencesPlugin.h"
#include "remoting/HostValues.h"

namespace {

using namespace Varn;

constexpr size_t kMaxEvents = 16;

void Deliver(Host::FakeCore& core, std::string_view name, const HostValue& payload, uint32_t extra) {
  std::vector<Host::Subscription> subscriptions = core.Subscriptions();
  if (subscriptions.empty()) return;
  if (!name.empty() && name.front() == '#') {
    size_t index = std::strtoul(std::string(name.substr(1)).c_str(), nullptr, 10) % subscriptions.size();
    core.DeliverValue(subscriptions[index].name, payload, extra);
    return;
  }
  std::string text(name);
  Client::CoreEventRecord record{};
  record.name = text.c_str();
  record.payload = payload;
  record.extra = extra;
  record.context = subscriptions.front().context;
  subscriptions.front().deliver(&record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Host::FakeCore core;
  core.recording = false;
  core.onCallApi = [](const Host::ApiCall& call) {
    Host::ApiReply reply;
    if (call.method != HttpMethodCode(HttpMethod::Post)) {  // telemetry posts succeed; resources are unknown until an event tells
      reply.status = 404;
      reply.error = "Not found";
    }
    return reply;
  };
  core.onSendHttpRequest = [](const Host::HttpCall& call) {
    if (call.method == HttpMethodCode(HttpMethod::Put)) return Host::HttpReply{0, 200, {}, R"({"type":"t","version":"1","data":"","hash":"h"})"};
    return Host::HttpReply{0, 404, {}, "{}"};
  };
  Client::PluginHandshake handshake{18, 0, 0};
  Client::LoadPlugin<Client::PlayerPreferencesPlugin>(&handshake, Client::kPlayerPreferencesShortName);
  if (!handshake.plugin || !handshake.callbacks->initialize(handshake.plugin, core.Context(7))) std::abort();

  Fuzz::Cursor input(data, size);
  for (size_t i = 0; i < kMaxEvents && !input.Empty(); ++i) {
    std::string_view name = input.Line();
    if (name == "*") {
      Fuzz::HostValueBuilder builder(input);
      HostValue payload = builder.Build();
      Deliver(core, "#" + std::to_string(i), payload, 0);
      break;
    }
    std::string_view json = input.Line();
    BindingResult value = FromJson(std::string(json));
    BindingProperty text;
    text.SetString(json);
    HostValue payload{};
    ToHostValue(payload, value.IsOk() ? value.Value() : text, nullptr);
    Deliver(core, name, payload, static_cast<uint32_t>(i));
    ReleaseHostValue(payload);
  }

  // Whatever state the events left, the routes answer and every record is released.
  const ExportedApi& api = *handshake.exportedApi;
  const Host::RouteRequest requests[] = {
      {2, "/pex-player-preferences/v1/player-preferences-ready"},
      {2, "/pex-player-preferences/v1/preference/t"},
      {7, "/pex-player-preferences/v1/preference", {}, "application/json", R"({"type":"t","version":"1","data":"x"})"},
  };
  for (const Host::RouteRequest& request : requests) {
    int before = Host::FakeCore::outstanding;
    Host::RouteAnswer answer = Host::CallRoute(api, request);
    if (!answer.routed || Host::FakeCore::outstanding != before) std::abort();
  }
  handshake.callbacks->shutdown(handshake.plugin);
  return 0;
}
