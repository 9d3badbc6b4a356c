// CurlTransport.h - the development core's outside requests: an HttpRequestRecord sent
// with libcurl, its answer filled in as the core's side of the records has it.
#pragma once

#include <functional>
#include <string>

#include "abi/CoreInterface.h"

typedef void CURL;

namespace Varn::DevCore {

/// Safe to use from several threads: each thread keeps its own handle, and with it its
/// connections and TLS sessions.
class CurlTransport {
 public:
  /// `caFile`: the only certificate the requests trust ("" for the system's). `log`
  /// receives one line per request: "[http] METHOD URL -> STATUS (N ms)" or
  /// "... -> no answer: REASON".
  CurlTransport(std::string caFile, std::function<void(const std::string&)> log);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  /// Sends `request` over http or https only, no redirect followed, waiting at most
  /// `setting` seconds and verifying the certificate when `flag`'s low byte is set.
  /// Fills `response` (zeroed first), whose release function frees what it holds: on an
  /// answer connection status 0 with status, headers and body; without one status 1
  /// (2 on a timeout) with libcurl's error text as the body. An answer whose body is
  /// longer than kMaxAnswerBytes is no answer either: receiving stops there, status 1
  /// with "The answer is larger than N bytes". An answer the heap cannot hold whole is
  /// no answer: status 1 and nothing else, never a part of one.
  void Send(Client::HttpResponseRecord* response, const Client::HttpRequestRecord* request) const;

  /// The calling thread's libcurl handle, kept across requests like a client's network
  /// stack keeps its connections: its connection cache and TLS session cache let the
  /// next request to the same server skip the TCP and TLS handshakes. Send leaves no
  /// option of its request in it. Null when libcurl cannot make one.
  static CURL* ThreadHandle();

 private:
  std::string caFile_;
  std::function<void(const std::string&)> log_;
};

}  // namespace Varn::DevCore
