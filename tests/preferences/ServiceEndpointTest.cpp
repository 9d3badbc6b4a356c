// ServiceEndpointTest.cpp - which endpoints the service may build its server URLs on.
#include "preferences/ServiceEndpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace Varn::Client {
namespace {

// Every server URL is the endpoint followed by "/playerPref/<version>/<call>/<account>/
// <platform>...": an endpoint is one scheme, host, port and path, so that nothing it
// holds can move the account and platform out of the path or reach another host.
TEST(ServiceEndpoint, OneSchemeHostPortAndPath) {
  struct Row {
    std::string url;
    bool valid;
  };
  const Row rows[] = {
      {"https://prefs.test", true},
      {"http://prefs.test", true},
      {"https://prefs.test:8443", true},
      {"https://127.0.0.1:1", true},
      {"https://[::1]:443/base", true},
      {"https://[2001:db8::7]", true},
      {"https://prefs.test/base/path", true},
      {"https://prefs.test/", true},
      {"https://prefs.test/with space/%41~", true},  // sent as it stands
      {"https://prefs.test/caf\xC3\xA9", true},
      {"https://my_host-1.example.", true},
      // The account moved out of the path: a query or fragment after the endpoint.
      {"https://host/playerPref/v1/savePreference/9999/OTHER?", false},
      {"https://host/playerPref/v1/getPreference/9999/OTHER/game/#", false},
      {"https://host?x=1", false},
      {"https://host#x", false},
      // Another scheme, or one in another case.
      {"file:///etc/passwd?x=", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1", false},
      {"gopher://127.0.0.1:70", false},
      {"HTTPS://prefs.test", false},
      {"Http://prefs.test", false},
      {"https:prefs.test", false},
      {"https:/prefs.test", false},
      {"prefs.test", false},
      {"", false},
      // The host part: empty, credentials, odd characters, ports.
      {"https://", false},
      {"https:///path", false},
      {"https://user@prefs.test", false},
      {"https://user:pass@prefs.test/", false},
      {"https://prefs.test@evil.test", false},
      {"https://prefs.test:", false},
      {"https://prefs.test:99999", false},
      {"https://prefs.test:65535", true},
      {"https://prefs.test:80x", false},
      {"https://prefs.test:-1", false},
      {"https://:443", false},
      {"https://pre fs.test", false},
      {"https://prefs.test%2F", false},
      {"https://[::1", false},
      {"https://[]", false},
      {"https://[::1]x", false},
      {"https://[::1]:", false},
      // Backslashes and control characters anywhere.
      {"https://prefs.test\\@evil.test", false},
      {"https://prefs.test/a\\b", false},
      {"https://prefs.test/a\r\nX: y", false},
      {"https://prefs.test/a\tb", false},
      {"https://prefs.test/a\x7F", false},
      {std::string("https://prefs.test/a\0b", 22), false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsValidServiceEndpoint(row.url), row.valid) << row.url;
}

}  // namespace
}  // namespace Varn::Client
