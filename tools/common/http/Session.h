// Session.h - one connection of the server, as the listener holds it: its place among
// the open connections and the handshakes, whether it may go for room, and the making
// of one over TCP or TLS. Internal to this folder: it sees Boost.
#pragma once

#include <list>
#include <memory>

#include "ServerState.h"

namespace Varn::Tools::Http::Detail {

class Listener;

/// What the connection registry needs of a session, whatever its stream.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Begin() = 0;
  virtual void CloseFor(CloseReason reason) = 0;
  /// True while the connection has no request for a worker in progress (its body being
  /// read, its handler running, its answer being written): it may go for room. Answers
  /// refused from the head are no such work, even while they wait for a client that does
  /// not read them: otherwise sockets without credentials that never read would hold
  /// every slot.
  bool Evictable() const { return evictable_; }
  std::list<std::shared_ptr<SessionBase>>::iterator place;
  // Its place among the handshakes in progress, while inHandshake.
  std::list<std::shared_ptr<SessionBase>>::iterator handshakePlace;
  bool inHandshake = false;

 protected:
  bool evictable_ = true;
};

/// A session that owns `socket`, over TLS when `state` has a TLS context; Begin starts
/// it. It reports its close to `listener`, which must outlive it on the I/O thread.
std::shared_ptr<SessionBase> MakeSession(ServerState& state, Listener& listener, tcp::socket socket);

}  // namespace Varn::Tools::Http::Detail
