// ServiceEndpointFuzz.cpp - the endpoint check over arbitrary bytes, held against
// libcurl's URL parser: every server URL built on an accepted endpoint keeps the
// endpoint's scheme, host and port, carries no user, query or fragment, and ends with
// the path the service appended.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "preferences/ServiceEndpoint.h"

namespace {

/// One part of `url` as libcurl reads it, or "" when it has none.
std::string Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::string();
  std::string copy(text);
  curl_free(text);
  return copy;
}

struct Parsed {
  bool ok = false;
  std::string scheme, user, host, port, path, query, fragment;
};

Parsed Parse(const std::string& text) {
  Parsed parsed;
  CURLU* url = curl_url();
  if (!url) std::abort();
  // Spaces stay allowed in the path: the service sends an endpoint as it stands.
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK) {
    parsed.ok = true;
    parsed.scheme = Part(url, CURLUPART_SCHEME);
    parsed.user = Part(url, CURLUPART_USER);
    parsed.host = Part(url, CURLUPART_HOST);
    parsed.port = Part(url, CURLUPART_PORT);
    parsed.path = Part(url, CURLUPART_PATH);
    parsed.query = Part(url, CURLUPART_QUERY);
    parsed.fragment = Part(url, CURLUPART_FRAGMENT);
  }
  curl_url_cleanup(url);
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string endpoint(reinterpret_cast<const char*>(data), size);
  if (!Varn::Client::IsValidServiceEndpoint(endpoint)) return 0;
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) std::abort();
  // What the service appends: a save's path with its encoded account and platform.
  const std::string suffix = "/playerPref/v1/savePreference/2001/DEV1";
  Parsed alone = Parse(endpoint);
  Parsed built = Parse(endpoint + suffix);
  if (!built.ok) return 0;  // libcurl refuses it too: nothing would be sent
  if (!alone.ok) return 0;
  if (built.scheme != alone.scheme || built.host != alone.host || built.port != alone.port) std::abort();
  if (!built.user.empty() || !built.query.empty() || !built.fragment.empty()) std::abort();
  if (built.path.size() < suffix.size() || built.path.compare(built.path.size() - suffix.size(), suffix.size(), suffix))
    std::abort();
  return 0;
}
