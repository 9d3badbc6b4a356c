// Listener.h - the accepting side of the server: the acceptor, the open connections
// oldest first with the eviction at maxConnections, the TLS handshakes in progress with
// their bound, and the trim after a burst of closes. Internal to this folder: it sees
// Boost. Everything here runs on the I/O thread, except Open and Clear (before and
// after it).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "ServerState.h"
#include "Session.h"

namespace Varn::Tools::Http::Detail {

class Listener {
 public:
  explicit Listener(ServerState& state) : state_(state) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Binds `host`:`port` (0 picks a free one), listens and sets state.port. False with
  /// *error set leaves nothing open.
  [[nodiscard]] bool Open(const std::string& host, int port, std::string* error);
  bool IsOpen() const { return acceptor_.has_value(); }
  /// Accepts connections until Close, each admitted as a session.
  void Accept();
  /// For Stop: closes the acceptor, cancels the timers and closes every connection.
  void Close();
  /// Once the I/O thread has ended: drops the sessions left, the timers and the acceptor.
  void Clear();

  /// Counts `session`'s handshake in; at maxHandshakes the oldest one in progress is
  /// closed first. (Holding the new one back, or closing it, would let a few dozen
  /// sockets that stall their handshakes, renewed as they time out, keep every new
  /// client out.)
  void BeginHandshake(const std::shared_ptr<SessionBase>& session);
  void EndHandshake(SessionBase& session);
  /// From a session's close: its handshake ends, its slot goes and the close is noted.
  /// The slot may be the session's last owner: the caller touches it no more.
  void Forget(SessionBase& session);

 private:
  void Admit(tcp::socket socket);
  /// After each close: a burst of them is followed, once it is over, by a trim.
  void NoteClosed();

  ServerState& state_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> acceptRetry_;
  std::optional<asio::steady_timer> trimTimer_;
  size_t closedSinceTrim_ = 0;  // I/O thread only
  // Touched on the I/O thread only: oldest connection first.
  std::list<std::shared_ptr<SessionBase>> sessions_;
  // TLS connections from their first byte to the end of their handshake, oldest first
  // (I/O thread only): at most maxHandshakes.
  std::list<std::shared_ptr<SessionBase>> handshaking_;
};

}  // namespace Varn::Tools::Http::Detail
