// ServerLimits.h - the limits a server holds every client to, one struct read by the
// listener, the sessions and the server, with their setting and printing by name.
// Public (HttpServer.h includes it) and free of Boost.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace Varn::Tools::Http {

/// What a client may take of a server. Each is a setting with a default (SetLimit names
/// them); an idle or slow connection costs memory (a buffer of its head) and no thread.
struct Limits {
  /// Bytes of a request's line and headers; beyond them 431 and the connection closes.
  size_t maxHeaderBytes = 16 * 1024;
  /// From a request's first byte to the end of its head: a client slower than that is
  /// closed, whatever it sends.
  std::chrono::milliseconds headerDeadline{10'000};
  /// A connection waiting for its next request (or its first) is closed after this.
  std::chrono::milliseconds idleTimeout{30'000};
  /// From the end of a head to the end of its body.
  std::chrono::milliseconds bodyDeadline{60'000};
  /// A connection whose answer has had no byte taken by the client for this long is
  /// closed. It bounds a pause, not the whole answer: a steady slow reader gets it all.
  std::chrono::milliseconds writeDeadline{60'000};
  /// A TLS connection that has not finished its handshake by then is closed.
  std::chrono::milliseconds handshakeDeadline{10'000};
  /// TLS handshakes in progress at once, from the client's first byte to the handshake's
  /// end: each holds some 50-85 KB of TLS state. At the limit a connection that begins
  /// its handshake closes the oldest one still in progress, so that a prompt handshake
  /// never waits behind stalled ones.
  size_t maxHandshakes = 64;
  /// Open connections in all. At the limit a new connection closes the oldest one that
  /// has no complete request in progress (answers refused from the head, even unread,
  /// are none); when every one has, the new one is closed.
  size_t maxConnections = 4096;
  /// Threads that run the handlers (the blocking plug-in and store calls).
  size_t workers = 16;
  /// Answers streamed from a thread of their own at once (the event stream, large
  /// documents); beyond them 503.
  size_t maxStreams = 32;
};

/// Sets the limit `name` (the member's name above; durations in milliseconds) from
/// `value`. False with *error set for an unknown name or a value that is not a positive
/// whole number.
bool SetLimit(Limits& limits, std::string_view name, std::string_view value, std::string* error);
/// "name=value" as SetLimit takes it.
bool SetLimitAssignment(Limits& limits, std::string_view assignment, std::string* error);
/// Every limit as "name=value", one a line, for a usage text or a log.
std::string DescribeLimits(const Limits& limits);

}  // namespace Varn::Tools::Http
