// ServiceFixture.h - the service through the plug-in file and a recording core: the
// resources it follows, a scripted preference server, and calls of its routes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <zlib.h>

#include "HostRoutes.h"
#include "RecordingHost.h"

namespace Varn::Host {

constexpr const char* kSession = "/pex-login/v1/session";
constexpr const char* kPlatform = "/pex-platform-config/v1/namespaces/LoginDataPacket/platformId";
constexpr const char* kConfig = "/pex-platform-config/v1/namespaces/PlayerPreferences";
constexpr const char* kToken = "/kta-auth/v1/authorization/access-token";
constexpr const char* kReadyEvent = "OnJsonApiEvent_pex-player-preferences_v1_player-preferences-ready";

const std::map<std::string, std::string> kEventNames = {
    {kSession, "OnJsonApiEvent_pex-login_v1_session"},
    {kPlatform, "OnJsonApiEvent_pex-platform-config_v1_namespaces_LoginDataPacket_platformId"},
    {kConfig, "OnJsonApiEvent_pex-platform-config_v1_namespaces_PlayerPreferences"},
    {kToken, "OnJsonApiEvent_kta-auth_v1_authorization"},
};

constexpr const char* kGoodSession = R"({"state":"SUCCEEDED","summonerId":5,"accountId":42,"idToken":"id-tok"})";
constexpr const char* kGoodConfig = R"({"Enabled":true,"ServiceEndpoint":"https://prefs.test/"})";
constexpr const char* kGoodToken = R"({"token":"acc-tok"})";

/// Telemetry fields with the latency's whole milliseconds as "N": how long an exchange
/// takes depends on the machine.
inline std::string WholeLatency(const std::string& fields) {
  return std::regex_replace(fields, std::regex("\"latency\":\"[0-9]+\""), "\"latency\":\"N\"");
}

/// The base64 text of `size` bytes of `fill`, raw-deflated with zlib's defaults a
/// mebibyte at a time, as the server stores a document. By hand: the test sees the
/// plug-in only through its file.
inline std::string DeflatedBase64(size_t size, char fill) {
  const std::string piece(1u << 20, fill);
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string packed;
  std::string chunk(1u << 16, '\0');
  for (size_t done = 0;;) {
    size_t take = std::min(piece.size(), size - done);
    bool last = take == 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(take);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      if (deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return {};
      packed.append(chunk.data(), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
    done += take;
    if (last) break;
  }
  deflateEnd(&stream);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (size_t i = 0; i < packed.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(packed[i]) << 16;
    if (i + 1 < packed.size()) n |= static_cast<uint8_t>(packed[i + 1]) << 8;
    if (i + 2 < packed.size()) n |= static_cast<uint8_t>(packed[i + 2]);
    encoded += kAlphabet[n >> 18];
    encoded += kAlphabet[(n >> 12) & 63];
    encoded += i + 1 < packed.size() ? kAlphabet[(n >> 6) & 63] : '=';
    encoded += i + 2 < packed.size() ? kAlphabet[n & 63] : '=';
  }
  return encoded;
}

/// A resource event step: path, "Create"/"Update"/"Delete", data as JSON.
struct Step {
  const char* path;
  const char* type;
  std::string data;
};

/// The plug-in file loaded and initialised against a core with a resource store, a
/// telemetry endpoint and a scripted preference server.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load(VARN_PLUGIN_PATH)) << host.Error();
    host.Core().onCallApi = [this](const ApiCall& call) {
      ApiReply reply;
      std::lock_guard lock(mutex);
      if (call.method == HttpMethodCode(HttpMethod::Post) && call.path.rfind("/telemetry/v1/events/", 0) == 0) {
        telemetry.push_back(call.argumentJson);
        return reply;
      }
      auto found = resources.find(call.path);
      if (call.method == HttpMethodCode(HttpMethod::Get) && found != resources.end()) {
        reply.bodyJson = found->second;
      } else {
        reply.status = 404;
        reply.error = "no such resource";
      }
      return reply;
    };
    // The server is called outside the lock: concurrent fetches may wait on each other there.
    host.Core().onSendHttpRequest = [this](const HttpCall& call) {
      std::function<HttpReply(const HttpCall&)> current;
      {
        std::lock_guard lock(mutex);
        current = server;
      }
      return current ? current(call) : HttpReply{1, 0, {}, "no server"};
    };
  }
  void TearDown() override {
    if (host.HasPlugin()) host.Shutdown();
  }

  void Start() {
    host.Handshake(18, 0, 0);
    ASSERT_TRUE(host.Initialize());
  }
  void Publish(const Step& step) {
    std::string payload = std::string(R"({"uri":")") + step.path + R"(","eventType":")" + step.type + R"(","data":)" +
                          (step.data.empty() ? "null" : step.data) + "}";
    EXPECT_EQ(host.Core().Deliver(kEventNames.at(step.path), payload), 1) << step.path;
  }
  void PublishAll(const std::vector<Step>& steps) {
    for (const Step& step : steps) Publish(step);
  }
  void MakeReady() {
    PublishAll({{kSession, "Create", kGoodSession},
                {kPlatform, "Create", "\"P1\""},
                {kConfig, "Create", kGoodConfig},
                {kToken, "Create", kGoodToken}});
  }
  /// The values published for the ready resource, in order ("true", "false", "deleted").
  std::vector<std::string> ReadyPublications() const {
    std::vector<std::string> values;
    for (const SentEvent& e : host.Core().SentEvents()) {
      if (e.name != kReadyEvent) continue;
      if (e.payloadJson.find("\"Delete\"") != std::string::npos) values.push_back("deleted");
      else values.push_back(e.payloadJson.find("\"data\":true") != std::string::npos ? "true" : "false");
    }
    return values;
  }
  RouteAnswer Route(uint32_t method, const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::string contentType = "application/json") {
    RouteRequest request;
    request.method = method;
    request.path = path;
    if (body) {
      request.body = body;
      request.contentType = contentType;
    }
    const ExportedApi* api = host.Record().exportedApi;
    EXPECT_NE(api, nullptr);
    return api ? CallRoute(*api, request) : RouteAnswer{};
  }
  bool Ready() { return Route(2, "/pex-player-preferences/v1/player-preferences-ready").bodyJson == "true"; }
  /// Headers of the next fetch, as the server receives them (without the user agent).
  std::map<std::string, std::string> FetchHeaders() {
    HttpCall seen;
    server = [&](const HttpCall& call) {
      seen = call;
      return HttpReply{0, 404, {}, "{}"};
    };
    Route(2, "/pex-player-preferences/v1/preference/abc");
    std::map<std::string, std::string> headers(seen.headers.begin(), seen.headers.end());
    headers.erase("user-agent");
    return headers;
  }
  /// A fetch answered as the core reads the record, without writing the answer out as
  /// JSON (a large document's JSON would dwarf what the plug-in holds): whether its
  /// "data" is `size` bytes of `fill`.
  struct Fetched {
    bool failed = false;
    std::string error;
    uint32_t status = 0;
    bool document = false;
  };
  Fetched FetchRecord(const std::string& type, size_t size, char fill) {
    const ExportedApi* api = host.Record().exportedApi;
    std::string path = "/pex-player-preferences/v1/preference/" + type;
    const ExportedFunction* function = api ? FindExportedFunction(*api, 2, path) : nullptr;
    if (!function) return {true, "no route", 0, false};
    CoreRequest request{};
    request.method = 2;
    request.path = path.c_str();
    request.routeContext = function->routeContext;
    CoreResponse response{};
    function->routeCallback(&response, &request);
    Fetched fetched{response.failed != 0, response.error ? response.error : "", response.status, false};
    const HostValue& body = response.body;
    for (uint32_t i = 0; body.kind == kHostStructure && i < body.structure.count; ++i) {
      const HostMember& member = body.structure.items[i];
      if (std::string_view(member.name) != "data" || member.value.kind != kHostString) continue;
      std::string_view text(member.value.text.data, member.value.text.length);
      fetched.document = text.size() == size && std::all_of(text.begin(), text.end(), [&](char c) { return c == fill; });
    }
    if (response.release) response.release(&response);
    return fetched;
  }
  /// A fetch of a small document: what a first fetch makes once stays for the process.
  void WarmUpFetch() {
    server = [](const HttpCall&) { return HttpReply{0, 200, {}, R"({"data":"y0jNyclXKM8vykkBAA=="})"}; };
    Route(2, "/pex-player-preferences/v1/preference/abc");
    std::lock_guard lock(mutex);
    telemetry.clear();
  }
  std::vector<std::string> Telemetry() {
    std::lock_guard lock(mutex);
    return telemetry;
  }

  RecordingHost host;
  std::mutex mutex;
  std::map<std::string, std::string> resources;
  std::vector<std::string> telemetry;
  std::function<HttpReply(const HttpCall&)> server;
};

}  // namespace Varn::Host
