// PlayerPreferencesPlugin.cpp - records, readiness, the server client and the routes of
// the player-preferences service.
#include "preferences/PlayerPreferencesPlugin.h"

#include <cstring>
#include <memory>

#include "binding/Base64.h"
#include "diagnostics/Stopwatch.h"
#include "encodings/Json.h"
#include "preferences/DocumentEncoding.h"
#include "preferences/ServiceEndpoint.h"

namespace Varn::Client {
namespace {

using namespace PlayerPreferences::Api;

constexpr const char* kTelemetryEvent = "player_preferences__game_settings";
constexpr const char* kReceivePrefix = "RECEIVE_";
constexpr const char* kSavePrefix = "SAVE_";

// Looks at the first five characters, case-sensitively. A shorter or empty URL compares unequal,
// because compare clamps the length to what is there.
bool StartsWithHttps(std::string_view url) { return url.compare(0, 5, "https") == 0; }

/// The one form of URL that the bearer token may travel over.
bool IsTlsUrl(std::string_view url) { return url.rfind("https://", 0) == 0; }

/// A token or id token that would break a header line counts as absent.
std::string HeaderSafe(std::string text) {
  // The explicit length of 3 makes the NUL part of the searched set; without it the view would end
  // before the NUL and search for CR and LF alone.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::string();
  return text;
}

/// The override's endpoint has an http or https scheme; a disabled service may go without one.
bool HasAllowedScheme(const PlayerPreferencesEndpoint& endpoint) {
  // An empty endpoint passes when the record is disabled, so an override can switch the service
  // off without naming a server. Enabled with no URL is refused.
  const std::string& url = endpoint.ServiceEndpoint;
  return url.empty() ? !endpoint.Enabled : HasEndpointScheme(url);
}

/// `Version` is one path segment of every server URL: anything that could leave that
/// segment (a separator, an escape, a dot segment) or break the request line is refused.
bool IsValidVersion(std::string_view version) {
  // An empty version passes this check. Both users replace it with "v1": the configuration handler
  // before checking, the override after.
  if (version == "." || version == "..") return false;
  for (char c : version) {
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed, which
    // would make them look like control characters. Such bytes are accepted here and
    // percent-encoded when the URL is built.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

constexpr const char* kVersionRule =
    "must be one path segment: no '/', '?', '#', '%', control character or dot segment";

constexpr const char* kNoAccountMessage = "No signed-in account";

// Every document the plug-in may hand out fits in an answer it reads: the base64 of
// deflate's worst case for the largest document (zlib's compressBound), with room for
// the record around it.
constexpr uint64_t kLargestDeflated = kMaxDocumentBytes + (kMaxDocumentBytes >> 12) + (kMaxDocumentBytes >> 14) +
                                      (kMaxDocumentBytes >> 25) + 13;
// With the 32 MiB limit, deflate's worst case is 33,564,686 bytes, which is 44,752,916 characters
// of base64. With the 4,096 spare bytes, kMaxAnswerBytes must be at least 44,757,012. Raising
// kMaxDocumentBytes alone can therefore stop the build here.
static_assert((kLargestDeflated + 2) / 3 * 4 + 4096 <= kMaxAnswerBytes);

// The inflated bytes that fetches hold at once, across every plug-in object: an answer
// may outlive the object that made it until the core releases it.
constinit ByteBudget inflating{kMaxInflatingBytes};

// The status is assigned after SetError, so the code passed in is the one the response ends up
// with.
RemotingResponse Failure(uint32_t status, std::string_view message) {
  RemotingResponse response;
  response.SetError(message);
  response.status = status;
  return response;
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a/b" gives
// "a%2Fb", "v1.2" stays as it is, and ".." gives "%2E%2E". A "%" is encoded too, so text that is
// already encoded gets encoded a second time.
std::string EncodeUrlComponent(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  // "." and ".." as a whole are dot-segments, which HTTP clients drop or resolve against
  // the segment before (RFC 3986, 5.2.4): their dots go out encoded.
  bool dotSegment = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that the shift and mask below yield table indexes from 0 to 15 even for bytes
    // of 0x80 and above.
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || (byte == '.' && !dotSegment) || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// --- Registration and lifecycle --------------------------------------------------------

void PlayerPreferencesPlugin::RegisterApi() {
  RemotingDispatcher& api = ApiRegistry();
  BindingRegistry& types = api.Registry();
  // Configured has no field here, so it is not part of the record's registered form.
  // OnPlayerPreferencesConfig sets it when a configuration arrives.
  types.RegisterStruct<PlayerPreferencesEndpoint>("PlayerPreferencesEndpoint")
      .Field("Enabled", &PlayerPreferencesEndpoint::Enabled)
      .Field("EnforceHttps", &PlayerPreferencesEndpoint::EnforceHttps)
      .Field("ServiceEndpoint", &PlayerPreferencesEndpoint::ServiceEndpoint)
      .Field("Version", &PlayerPreferencesEndpoint::Version)
      .Field("Retries", &PlayerPreferencesEndpoint::Retries);
  // The class's alias: with the namespace's names in scope, clang finds
  // "PlayerPreferences" both as the namespace and as the record.
  types.RegisterStruct<Preferences>("PlayerPreferences")
      .Field("type", &Preferences::type)
      .Field("version", &Preferences::version)
      .Field("data", &Preferences::data)
      .Field("hash", &Preferences::hash);
  // The numbers must match LoginSessionState, whose values are given again here by hand.
  types.RegisterEnum<LoginSessionState>("LoginSessionStates")
      .Enumerator("IN_PROGRESS", 0)
      .Enumerator("ERROR", 3)
      .Enumerator("SUCCEEDED", 1)
      .Enumerator("LOGGING_OUT", 2);
  types.RegisterStruct<LoginSession>("LoginSession")
      .Field("state", &LoginSession::state)
      .Field("summonerId", &LoginSession::summonerId)
      .Field("accountId", &LoginSession::accountId)
      .Field("idToken", &LoginSession::idToken);

  // The handlers capture `this`, so the plug-in has to outlive its registered routes. `hash` is
  // optional: without it the fetch URL carries no query and the document is asked for
  // unconditionally.
  api.Register(HttpMethod::Get, "/pex-player-preferences/v1/preference/{type}",
               [this](std::string type, std::optional<std::string> hash) { return GetPreference(type, hash); })
      .Path("type")
      .Query("hash")
      .Returns<Preferences>(types);
  api.Register(HttpMethod::Put, "/pex-player-preferences/v1/preference",
               [this](Preferences preferences) { return SavePreference(preferences); })
      .Body("preferences")
      .Returns<Preferences>(types);
  api.Register(HttpMethod::Post, "/pex-player-preferences/v1/hash",
               [this](std::string preferences) { return GetHash(preferences); })
      .Body("preferences");
  api.Register(HttpMethod::Get, "/pex-player-preferences/v1/player-preferences-ready", [this] { return IsReady(); });
  api.Register(HttpMethod::Post, "/pex-player-preferences/v1/player-preferences-endpoint-override",
               [this](Endpoint preferences) { return OverrideEndpoint(preferences); })
      .Body("preferences");
}

// Each of the four handlers stores its own part of the state and then has UpdateReadiness look at
// the whole, so the resources may arrive in whatever order.
bool PlayerPreferencesPlugin::OnInitialize() {
  {
    std::lock_guard lock(stateMutex_);
    // Reset before the first Observe call, since a handler may already set it to true while the
    // resources are being followed.
    ready_ = false;
  }
  // Following a resource reads its current state through the core: no lock is held here.
  resources_.Observe<LoginSession>("/pex-login/v1/session",
                                  [this](const ResourceEvent<LoginSession>& e) { OnLoginSession(e); });
  resources_.Observe<BindingProperty>("/pex-platform-config/v1/namespaces/LoginDataPacket/platformId",
                                     [this](const ResourceEvent<BindingProperty>& e) { OnPlatformId(e); });
  resources_.Observe<BindingProperty>("/pex-platform-config/v1/namespaces/PlayerPreferences",
                                     [this](const ResourceEvent<BindingProperty>& e) { OnPlayerPreferencesConfig(e); });
  resources_.Observe<BindingProperty>("/kta-auth/v1/authorization/access-token",
                                     [this](const ResourceEvent<BindingProperty>& e) { OnAccessToken(e); });
  return true;
}

void PlayerPreferencesPlugin::OnShutdown() {
  resources_.PublishDeleted(kReadyResource);
  Plugin::OnShutdown();
  // Comes after the base class's shutdown, which ends the subscriptions; clearing earlier would
  // leave live subscriptions without their handlers.
  resources_.ClearHandlers();  // no event reaches them once the subscriptions ended
}

// --- Resource handlers -----------------------------------------------------------------

void PlayerPreferencesPlugin::OnLoginSession(const ResourceEvent<LoginSession>& event) {
  std::lock_guard lock(stateMutex_);
  switch (event.eventType) {
    case PluginResourceEventType::Create:
    case PluginResourceEventType::Update: {
      const LoginSession& session = event.data;
      // Zero ids count as incomplete even in the SUCCEEDED state. The routes rely on this, because
      // an accountId_ of 0 is their mark for "no account".
      bool complete =
          session.state == LoginSessionState::SUCCEEDED && session.accountId != 0 && session.summonerId != 0;
      bool wasComplete = sessionComplete_;
      sessionComplete_ = complete;
      // An incomplete session drops the flag and nothing else: account, token and ready_ keep
      // their values here. The flag takes effect at the next UpdateReadiness, and the next
      // complete session is then processed even if its account and token are unchanged.
      if (!complete) return;
      std::string idToken = HeaderSafe(session.idToken);
      // A complete session that switches account or token takes the new ones at once:
      // saves must never go to the account that was signed in before.
      if (wasComplete && session.accountId == accountId_ && idToken == idToken_) return;
      accountId_ = session.accountId;
      idToken_ = std::move(idToken);
      UpdateReadiness();
      return;
    }
    case PluginResourceEventType::Delete:
      // Zeroing the account is enough to make IsReady answer false and the preference routes
      // answer 401, although ready_ itself is not touched here.
      sessionComplete_ = false;
      accountId_ = 0;
      idToken_.clear();
      return;
  }
}

void PlayerPreferencesPlugin::OnPlatformId(const ResourceEvent<BindingProperty>& event) {
  std::lock_guard lock(stateMutex_);
  switch (event.eventType) {
    case PluginResourceEventType::Create:
    case PluginResourceEventType::Update:
      platformId_ = AsText(event.data);
      UpdateReadiness();
      return;
    case PluginResourceEventType::Delete: platformId_.clear(); return;
  }
}

void PlayerPreferencesPlugin::OnPlayerPreferencesConfig(const ResourceEvent<BindingProperty>& event) {
  std::lock_guard lock(stateMutex_);
  if (endpointOverridden_) return;
  switch (event.eventType) {
    case PluginResourceEventType::Create:
    case PluginResourceEventType::Update: {
      const BindingProperty& payload = event.data;
      Endpoint record;
      record.Configured = true;
      record.Enabled = AsBool(payload.Member("Enabled"));
      record.ServiceEndpoint = AsText(payload.Member("ServiceEndpoint"));
      if (!record.ServiceEndpoint.empty() && record.ServiceEndpoint.back() == '/') record.ServiceEndpoint.pop_back();
      if (payload.HasMember("Version")) record.Version = AsText(payload.Member("Version"));
      if (record.Version.empty()) record.Version = "v1";
      if (payload.HasMember("EnforceHttps")) record.EnforceHttps = AsBool(payload.Member("EnforceHttps"));
      if (payload.HasMember("Retries")) record.Retries = AsInt64(payload.Member("Retries"), 0);
      // A version that would step out of its URL segment, or an endpoint that would move
      // the account and platform out of the path or reach another scheme or host, leaves
      // the service not ready: nobody is contacted. While it is enabled, fetch and save
      // answer the refusal rather than an empty success, which would lose a save.
      if (const char* why = ServiceEndpointRefusal(record.ServiceEndpoint))
        record.Refusal = Format("Player Prefs is configured with a ServiceEndpoint that is refused: '%1': %2",
                                EndpointForMessage(record.ServiceEndpoint), why);
      else if (!IsValidVersion(record.Version))
        record.Refusal = Format("Player Prefs is configured with a Version that is refused: '%1': %2",
                                record.Version, kVersionRule);
      endpoint_ = std::move(record);
      UpdateReadiness();
      return;
    }
    case PluginResourceEventType::Delete: endpoint_ = Endpoint(); return;
  }
}

void PlayerPreferencesPlugin::OnAccessToken(const ResourceEvent<BindingProperty>& event) {
  std::lock_guard lock(stateMutex_);
  switch (event.eventType) {
    case PluginResourceEventType::Create:
    case PluginResourceEventType::Update:
      // A token with a line break or NUL is stored as empty, which makes UpdateReadiness fall back
      // to the id token.
      accessToken_ = HeaderSafe(AsText(event.data.Member("token")));
      UpdateReadiness();
      return;
    case PluginResourceEventType::Delete: accessToken_.clear(); return;
  }
}

void PlayerPreferencesPlugin::UpdateReadiness() {
  if (!sessionComplete_ || platformId_.empty() || !endpoint_.Configured) {
    ready_ = false;
    return;
  }
  if (!endpoint_.Enabled || endpoint_.ServiceEndpoint.empty() || !endpoint_.Refusal.empty()) {
    ready_ = false;
    resources_.Publish(PluginResourceEventType::Update, kReadyResource, false);
    return;
  }
  requestHeaders_.erase("AUTHORIZATION");
  // Built whole: a long token must reach the server uncut.
  if (StartsWithHttps(endpoint_.ServiceEndpoint))
    requestHeaders_["AUTHORIZATION"] = accessToken_.empty() ? "JwtBearer " + idToken_ : "Bearer " + accessToken_;
  requestHeaders_.erase("Content-Type");
  requestHeaders_["Content-Type"] = "application/json";
  if (ready_) return;
  ready_ = true;
  resources_.Publish(PluginResourceEventType::Update, kReadyResource, true);
}

// --- Server client ---------------------------------------------------------------------

PlayerPreferencesPlugin::ServerContext PlayerPreferencesPlugin::Snapshot() const {
  // Everything is copied under one lock, so account, platform, endpoint and headers belong to the
  // same moment. A sign-in or configuration change during the exchange affects the next request,
  // not the running one.
  std::lock_guard lock(stateMutex_);
  ServerContext context;
  context.endpoint = endpoint_;
  context.accountId = accountId_;
  context.platformId = platformId_;
  context.idToken = idToken_;
  // Inserted as a range because the two maps are of different types: the stored headers are
  // unordered, the request's are ordered.
  context.headers.insert(requestHeaders_.begin(), requestHeaders_.end());
  return context;
}

// URLs are built whole, never cut like messages; the values that come from callers and
// other plug-ins are encoded so that they cannot address another server resource.
std::string PlayerPreferencesPlugin::FetchUrl(const ServerContext& context, const std::string& type,
                                              const std::optional<std::string>& hash) {
  // With version "v1", account 42, platform "P1", type "game" and hash "ab", the part after the
  // endpoint is "/playerPref/v1/getPreference/42/P1/game/?hash=ab". The account is a number and
  // needs no encoding; the endpoint goes in as stored, so it has to be validated beforehand.
  std::string url = context.endpoint.ServiceEndpoint + "/playerPref/" + EncodeUrlComponent(context.endpoint.Version) +
                    "/getPreference/" +
                    std::to_string(context.accountId) + "/" + EncodeUrlComponent(context.platformId) + "/" +
                    EncodeUrlComponent(type) + "/";
  // A hash that is present but empty still adds "?hash="; an absent one adds nothing.
  if (hash) url += "?hash=" + EncodeUrlComponent(*hash);
  return url;
}

std::string PlayerPreferencesPlugin::SaveUrl(const ServerContext& context) {
  // The document's type is not in this URL; it travels in the JSON body that SavePreference
  // builds.
  return context.endpoint.ServiceEndpoint + "/playerPref/" + EncodeUrlComponent(context.endpoint.Version) +
         "/savePreference/" +
         std::to_string(context.accountId) + "/" + EncodeUrlComponent(context.platformId);
}

PlayerPreferencesPlugin::Exchange PlayerPreferencesPlugin::SendPreferenceRequest(const ServerContext& context,
                                                                                const std::string& url,
                                                                                const std::string& body) {
  Exchange exchange;
  if (!context.endpoint.Enabled) return exchange;
  std::map<std::string, std::string>& telemetry = exchange.telemetry;
  const char* prefix = body.empty() ? kReceivePrefix : kSavePrefix;
  telemetry["tokenLen"] = std::to_string(context.idToken.size());
  Stopwatch stopwatch;
  stopwatch.Start();
  exchange.response = RequestFromServer(context, url, body, telemetry);
  stopwatch.Stop();
  telemetry["type"] = prefix + telemetry["status"];
  telemetry["retries"] = "1";
  telemetry["latency"] = std::to_string(stopwatch.ElapsedMilliseconds());
  return exchange;
}

void PlayerPreferencesPlugin::ReportExchange(const Exchange& exchange) {
  if (!exchange.telemetry.empty()) (void)telemetry_.PostTelemetry(kTelemetryEvent, exchange.telemetry);
}

RemotingResponse PlayerPreferencesPlugin::RequestFromServer(const ServerContext& context, const std::string& url,
                                                            const std::string& body,
                                                            std::map<std::string, std::string>& telemetry) {
  if (context.endpoint.EnforceHttps && !StartsWithHttps(url))
    return InternalServerError(
        "Player Prefs is configured with EnforceHttps=true, but endpoint URL does not start with https");
  telemetry["status"] = "FAILURE";
  if (!context.endpoint.Refusal.empty()) return InternalServerError(context.endpoint.Refusal);
  HttpBaseTransport::Request request;
  request.method = body.empty() ? HttpMethod::Get : HttpMethod::Put;
  request.url = url;
  request.headers = context.headers;
  // Whatever the stored headers hold, the bearer token never goes out in clear text.
  if (!IsTlsUrl(url)) request.headers.erase("AUTHORIZATION");
  request.body = body;
  request.setting = kOutsideRequestTimeoutSeconds;
  request.flag = kOutsideRequestVerifiesCertificate;
  HttpResponse answer = requests_.SendHttpRequest(request);
  if (answer.connectionStatus != kConnectionAnswered)
    return InternalServerError(Format("Failed; url: %1 - '%2'", url, answer.errorText));
  telemetry["details"] = std::to_string(static_cast<int32_t>(answer.status));
  // Refused before it was copied or parsed, whatever its status.
  if (answer.tooLarge)
    return Failure(502, Format("The answer from the server is too large; url: %1 - '%2'", url, answer.errorText));
  if (answer.status >= 200 && answer.status <= 299 && answer.errorText.empty() && !answer.decodeFailed) {
    telemetry["status"] = "SUCCESS";
    return ToResponse(std::move(answer));
  }
  if (answer.status == 304) {
    telemetry["status"] = "SUCCESS";
    return Failure(304, "There is no update");
  }
  if (answer.status == 404) {
    telemetry["status"] = "SUCCESS";
    return Failure(404, "The user has no saved data");
  }
  if (answer.decodeFailed)
    return InternalServerError(Format("Error deserializing server response: '%1'", answer.errorText));
  return InternalServerError(Format("Received an error status from Player Prefs server for this url: %s STATUS: '%d'",
                                    url, answer.status));
}

// --- Routes ----------------------------------------------------------------------------

RemotingResponse PlayerPreferencesPlugin::GetPreference(const std::string& type,
                                                        const std::optional<std::string>& hash) {
  ServerContext context = Snapshot();
  if (context.accountId == 0) return Failure(401, kNoAccountMessage);
  Exchange exchange = SendPreferenceRequest(context, FetchUrl(context, type, hash), std::string());
  // Decoded before the exchange is reported, so that a fetch refused for the memory it
  // would take reports a failure; an inflation's failure is logged after the report.
  InflateError inflated = exchange.response.IsOk() ? DecodeDocument(exchange.response) : InflateError::None;
  if (inflated == InflateError::NoRoom) {
    exchange.telemetry["status"] = "FAILURE";
    exchange.telemetry["type"] = std::string(kReceivePrefix) + "FAILURE";
  }
  ReportExchange(exchange);
  if (inflated != InflateError::None && inflated != InflateError::NoRoom)
    Log(kLogError, kGroupDbg, "%s", "pex-player-preferences: Failed to decompress settings from server");
  return std::move(exchange.response);
}

InflateError PlayerPreferencesPlugin::DecodeDocument(RemotingResponse& response) {
  BindingProperty& data = response.result.Value().MemberRef("data");
  std::string text = AsText(data);
  if (text.empty()) return InflateError::None;
  // A document is handed out whole or not at all: a part of one is never a success.
  std::string bytes;
  if (!Base64DecodeWhole(text, bytes)) {
    response = Failure(502, "The document from the server is not valid base64");
    return InflateError::None;
  }
  std::string().swap(text);
  // A document that passes its first mebibyte takes room for the largest document from
  // the plug-in-wide budget at once, and keeps what it used until the core releases the
  // answer: up to three such fetches inflate at a time, and one beyond them is refused
  // at that point rather than all of them growing into the budget together and failing.
  struct BudgetShare {
    size_t bytes = 0;
    ~BudgetShare() { inflating.Give(bytes); }
  };
  auto share = std::make_shared<BudgetShare>();
  size_t asked = 0;
  InflatedPieces plain = InflateInPieces(bytes, kMaxDocumentBytes, [&](size_t room) {
    asked += room;
    if (asked <= kInflatePieceBytes || share->bytes != 0) return true;
    if (!inflating.TryTake(kMaxDocumentBytes - kInflatePieceBytes)) return false;
    share->bytes = kMaxDocumentBytes - kInflatePieceBytes;
    return true;
  });
  if (share->bytes != 0 && plain.IsOk()) {
    size_t used = plain.size - std::min(plain.size, kInflatePieceBytes);
    inflating.Give(share->bytes - used);
    share->bytes = used;
  }
  std::string().swap(bytes);
  switch (plain.error) {
    case InflateError::None: break;
    case InflateError::TooLarge:
      response = Failure(502, Format("The document from the server is too large: it inflates to more than %1 bytes",
                                     static_cast<uint64_t>(kMaxDocumentBytes)));
      return plain.error;
    case InflateError::NoRoom:
      response = Failure(503, Format("Too many large documents are being fetched at once: this one would take "
                                     "them past %1 bytes; try again later",
                                     static_cast<uint64_t>(kMaxInflatingBytes)));
      return plain.error;
    default:
      response = Failure(502, Format("The document from the server could not be inflated: %1",
                                     InflateErrorText(plain.error)));
      return plain.error;
  }
  // Each piece is freed once it is copied: the pieces and the answer's text together
  // never hold more than twice the document.
  std::span<char> document = data.SetStringOfSize(plain.size);
  size_t at = 0;
  for (std::string& piece : plain.pieces) {
    std::memcpy(document.data() + at, piece.data(), piece.size());
    at += piece.size();
    std::string().swap(piece);
  }
  if (share->bytes != 0) response.keepAlive = std::move(share);
  return InflateError::None;
}

RemotingResponse PlayerPreferencesPlugin::SavePreference(const Preferences& preferences) {
  ServerContext context = Snapshot();
  if (context.accountId == 0) return Failure(401, kNoAccountMessage);
  Preferences record;
  record.type = preferences.type;
  record.version = preferences.version;
  record.hash = Sha256Hex(preferences.data);
  record.data = Base64Encode(CompressSettings(preferences.data));
  BindingResult text = ToJson(record, ApiRegistry().Registry(), "\r\n");
  if (!text.IsOk()) return InternalServerError(Format("Failed to convert player preferences: %s.", text.GetError()));
  Exchange exchange = SendPreferenceRequest(context, SaveUrl(context), std::string(text.Value().GetString()));
  ReportExchange(exchange);
  return std::move(exchange.response);
}

std::string PlayerPreferencesPlugin::GetHash(const std::string& preferences) const { return Sha256Hex(preferences); }

bool PlayerPreferencesPlugin::IsReady() const {
  std::lock_guard lock(stateMutex_);
  // ready_ can still be true after the session was deleted, since that handler just zeroes the
  // account; the second condition covers this case.
  return ready_ && accountId_ != 0;
}

RemotingResponse PlayerPreferencesPlugin::OverrideEndpoint(const Endpoint& preferences) {
  if (!HasAllowedScheme(preferences))
    return Failure(400, "The endpoint override's ServiceEndpoint must start with http:// or https://");
  if (!preferences.ServiceEndpoint.empty() && !IsValidServiceEndpoint(preferences.ServiceEndpoint))
    return Failure(400,
                   "The endpoint override's ServiceEndpoint must be a host with an optional port and path: no '@' "
                   "or other character outside a host name before the path, no '?', '#', backslash or control "
                   "character");
  if (!IsValidVersion(preferences.Version))
    return Failure(400, Format("The endpoint override's Version %1", kVersionRule));
  std::lock_guard lock(stateMutex_);
  endpointOverridden_ = true;
  endpoint_ = preferences;
  if (endpoint_.Version.empty()) endpoint_.Version = "v1";
  UpdateReadiness();
  return RemotingResponse();
}

}  // namespace Varn::Client
