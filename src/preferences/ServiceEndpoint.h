// ServiceEndpoint.h - the one check of a server endpoint, for the configuration
// resource and the endpoint override alike.
#pragma once

#include <string>
#include <string_view>

namespace Varn::Client {

/// Whether `url` has the scheme that an endpoint must have: "http://" or "https://",
/// in lower case (as the https rules compare it).
bool HasEndpointScheme(std::string_view url);

/// Whether `url` may be the service's endpoint, in front of which every server URL is
/// built: "http://" or "https://", a host (a name, an IPv4 address or a bracketed IPv6
/// literal) with an optional port, and an optional path starting with "/". Refused: an
/// empty host or port, "@" or any other character outside a host name in the host part,
/// "?" and "#" anywhere (the account and platform that follow would move into a query or
/// fragment), backslashes and control characters. Other characters of the path, a space
/// included, are allowed: they are sent as they stand.
bool IsValidServiceEndpoint(std::string_view url);

/// Why IsValidServiceEndpoint refuses `url`, as a fixed English clause ("it holds a
/// '?'"), or null when it accepts it.
const char* ServiceEndpointRefusal(std::string_view url);

/// `url` as a message may name it: a user part (which may hold a password) becomes "***".
std::string EndpointForMessage(std::string_view url);

}  // namespace Varn::Client
