// PlayerPreferencesPlugin.h - the player-preferences service as a plug-in of the core:
// its records, the resources it follows, its readiness, its server client and routes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "frame/CoreRequests.h"
#include "frame/Plugin.h"
#include "frame/ResourceEvents.h"
#include "frame/TelemetrySender.h"
#include "preferences/DocumentEncoding.h"  // InflateError

namespace Varn::Client {

/// The plug-in's short name; the full name is "zup-be-" followed by it.
inline constexpr const char* kPlayerPreferencesShortName = "pex-player-preferences";

namespace PlayerPreferences::Api {

/// One preference document. Locally `data` is the plain text; towards the server it is
/// the base64 text of the raw-deflated plain text.
struct PlayerPreferences {
  std::string type;
  std::string version;
  std::string data;
  std::string hash;  ///< lowercase hexadecimal SHA-256 of the plain data on save
};

/// The server configuration.
struct PlayerPreferencesEndpoint {
  bool Configured = false;  ///< built from the platform configuration; never part of a value
  bool Enabled = false;
  bool EnforceHttps = true;
  std::string ServiceEndpoint;  ///< kept without a trailing "/" when configured
  std::string Version;          ///< "v1" whenever stored empty
  int64_t Retries = 3;          ///< kept; a server request is sent once
  /// Why the configuration's endpoint or version was refused, as fetch and save answer
  /// it; empty when nothing was. Never part of a value.
  std::string Refusal;
};

enum class LoginSessionState : int32_t { IN_PROGRESS = 0, SUCCEEDED = 1, LOGGING_OUT = 2, ERROR = 3 };

struct LoginSession {
  LoginSessionState state = LoginSessionState::IN_PROGRESS;
  uint64_t summonerId = 0;
  uint64_t accountId = 0;
  std::string idToken;
};

}  // namespace PlayerPreferences::Api

/// Percent-encodes `text` for a URL path segment or query value: RFC 3986 unreserved
/// characters stay, every other byte becomes %XX, and so do the dots of "." and "..".
std::string EncodeUrlComponent(std::string_view text);

/// The service. It holds the frame's jobs it uses: requests through the core (the
/// server exchange), the resources it follows and publishes, and telemetry.
/// Its state is guarded by one lock; what a request needs is copied under the lock,
/// which is released before the server exchange and the telemetry post. Resource
/// handlers evaluate readiness and publish under the lock, so publications keep their
/// order.
class PlayerPreferencesPlugin final : public Plugin {
 public:
  using Endpoint = PlayerPreferences::Api::PlayerPreferencesEndpoint;
  using Preferences = PlayerPreferences::Api::PlayerPreferences;
  using LoginSession = PlayerPreferences::Api::LoginSession;

  static constexpr const char* kReadyResource = "/pex-player-preferences/v1/player-preferences-ready";

  void OnShutdown() override;
  void RegisterApi() override;
  bool OnInitialize() override;

  // Resource handlers.
  void OnLoginSession(const ResourceEvent<LoginSession>& event);
  void OnPlatformId(const ResourceEvent<BindingProperty>& event);
  void OnPlayerPreferencesConfig(const ResourceEvent<BindingProperty>& event);
  void OnAccessToken(const ResourceEvent<BindingProperty>& event);

  // Routes.
  RemotingResponse GetPreference(const std::string& type, const std::optional<std::string>& hash);
  RemotingResponse SavePreference(const Preferences& preferences);
  std::string GetHash(const std::string& preferences) const;
  bool IsReady() const;
  RemotingResponse OverrideEndpoint(const Endpoint& preferences);

 private:
  /// What one server exchange reads of the state, copied under the lock.
  struct ServerContext {
    Endpoint endpoint;
    uint64_t accountId = 0;
    std::string platformId;
    std::string idToken;
    std::map<std::string, std::string> headers;
  };
  /// One exchange with the server and the telemetry that reports it, posted apart.
  struct Exchange {
    RemotingResponse response;
    std::map<std::string, std::string> telemetry;  ///< empty when nobody was contacted
  };
  ServerContext Snapshot() const;
  static std::string FetchUrl(const ServerContext& context, const std::string& type,
                              const std::optional<std::string>& hash);
  static std::string SaveUrl(const ServerContext& context);
  Exchange SendPreferenceRequest(const ServerContext& context, const std::string& url, const std::string& body);
  void ReportExchange(const Exchange& exchange);
  /// Replaces the base64 text of a fetched document's "data" by the document; the
  /// inflation's error, None when it did not run or succeeded.
  InflateError DecodeDocument(RemotingResponse& response);
  RemotingResponse RequestFromServer(const ServerContext& context, const std::string& url, const std::string& body,
                                     std::map<std::string, std::string>& telemetry);
  void UpdateReadiness();  // with the lock held

  CoreRequests requests_{Core(), ApiRegistry().Registry()};
  ResourceEvents resources_{Subscriptions(), requests_, Core(), ApiRegistry().Registry()};
  TelemetrySender telemetry_{requests_};

  mutable std::recursive_mutex stateMutex_;  // publications may come back in on this thread
  Endpoint endpoint_;
  bool endpointOverridden_ = false;
  bool ready_ = false;
  std::string platformId_;
  std::unordered_map<std::string, std::string> requestHeaders_;
  uint64_t accountId_ = 0;
  std::string idToken_;
  std::string accessToken_;
  bool sessionComplete_ = false;
};

}  // namespace Varn::Client
