// ServiceEndpoint.cpp - the check of a server endpoint.
#include "preferences/ServiceEndpoint.h"

namespace Varn::Client {
namespace {

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// A registered name or IPv4 address: letters, digits, "-", ".", "_" and "~".
bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.' ||
                   c == '_' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

/// "[...]" holding hexadecimal digits, ":" and "." (an IPv4 tail).
bool IsIpLiteral(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!IsHexDigit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

/// One to five digits up to 65535.
bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool HasEndpointScheme(std::string_view url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

const char* ServiceEndpointRefusal(std::string_view url) {
  if (url.empty()) return "it is empty";
  if (!HasEndpointScheme(url)) return "it does not start with http:// or https://";
  for (char c : url) {
    if (IsControl(static_cast<unsigned char>(c))) return "it holds a control character";
    if (c == '\\') return "it holds a backslash";
    if (c == '?') return "it holds a '?'";
    if (c == '#') return "it holds a '#'";
  }
  std::string_view rest = url.substr(url.find("//") + 2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return "it holds a user part";
  std::string_view host = authority;
  // The port follows the last ":" outside an IPv6 literal's brackets.
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (!IsPort(authority.substr(colon + 1))) return "its port is not a number from 0 to 65535";
    host = authority.substr(0, colon);
  }
  if (!IsHostName(host) && !IsIpLiteral(host)) return "its host is neither a host name nor a bracketed IP address";
  return nullptr;
}

bool IsValidServiceEndpoint(std::string_view url) { return ServiceEndpointRefusal(url) == nullptr; }

std::string EndpointForMessage(std::string_view url) {
  size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  start += 2;
  std::string_view authority = url.substr(start, url.find('/', start) - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace Varn::Client
