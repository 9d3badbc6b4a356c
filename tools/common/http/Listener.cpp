// Listener.cpp - accepting connections: a slot for each up to maxConnections (the oldest
// evictable one goes for a new one), a place among at most maxHandshakes handshakes, a
// retry when the system has no file descriptor to give, and the trim once a burst of
// closes is over.
#include "Listener.h"

#include <malloc.h>

#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

namespace Varn::Tools::Http::Detail {
namespace {

// While the accept queue has no file descriptor to give, accepting waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The allocator keeps what a burst of connections freed (glibc's arenas hold on to the
// freed blocks): 4,000 ClientHellos that stalled, before handshakes were bounded, left
// the core at 206 MB resident once they had closed (17 MB before them), and malloc_trim
// brought it to 26-30 MB. So once this many connections have closed since the last time,
// and then none for kTrimQuiet, the free memory goes back to the system.
constexpr size_t kTrimAfterClosed = 1024;
constexpr auto kTrimQuiet = std::chrono::seconds(1);

}  // namespace

bool Listener::Open(const std::string& host, int port, std::string* error) {
  ErrorCode ec;
  auto address = asio::ip::make_address(host, ec);
  tcp::acceptor acceptor(state_.io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The system's longest queue of connections not yet accepted: a short one drops the
  // SYNs of a burst of new connections, and each client waits a second to try again.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  state_.port = acceptor.local_endpoint().port();
  acceptor_.emplace(std::move(acceptor));
  acceptRetry_.emplace(state_.io);
  trimTimer_.emplace(state_.io);
  closedSinceTrim_ = 0;
  return true;
}

void Listener::Accept() {
  acceptor_->async_accept([this](const ErrorCode& ec, tcp::socket socket) {
    if (state_.stopping || !acceptor_->is_open()) return;
    if (ec) {
      // Out of file descriptors: wait for connections to close rather than spin.
      acceptRetry_->expires_after(kAcceptRetry);
      acceptRetry_->async_wait([this](const ErrorCode& timerError) {
        if (!timerError) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void Listener::Admit(tcp::socket socket) {
  ++state_.counters.accepted;
  if (sessions_.size() >= state_.limits.maxConnections) {
    std::shared_ptr<SessionBase> oldest;
    for (const auto& session : sessions_) {
      if (session->Evictable()) {
        oldest = session;
        break;
      }
    }
    if (!oldest) {
      ++state_.counters.refusedForRoom;
      ErrorCode ignored;
      socket.close(ignored);
      return;
    }
    oldest->CloseFor(CloseReason::Room);
  }
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<SessionBase> session = MakeSession(state_, *this, std::move(socket));
  sessions_.push_back(session);
  session->place = std::prev(sessions_.end());
  ++state_.counters.open;
  session->Begin();
}

void Listener::Close() {
  ErrorCode ignored;
  acceptor_->close(ignored);
  acceptRetry_->cancel();
  trimTimer_->cancel();
  std::vector<std::shared_ptr<SessionBase>> open(sessions_.begin(), sessions_.end());
  for (const auto& session : open) session->CloseFor(CloseReason::Normal);
}

void Listener::Clear() {
  handshaking_.clear();
  sessions_.clear();
  acceptRetry_.reset();
  trimTimer_.reset();
  acceptor_.reset();
}

void Listener::BeginHandshake(const std::shared_ptr<SessionBase>& session) {
  if (handshaking_.size() >= state_.limits.maxHandshakes) {
    std::shared_ptr<SessionBase> oldest = handshaking_.front();
    oldest->CloseFor(CloseReason::HandshakeRoom);
  }
  handshaking_.push_back(session);
  session->handshakePlace = std::prev(handshaking_.end());
  session->inHandshake = true;
}

void Listener::EndHandshake(SessionBase& session) {
  if (!session.inHandshake) return;
  session.inHandshake = false;
  handshaking_.erase(session.handshakePlace);
}

void Listener::Forget(SessionBase& session) {
  EndHandshake(session);
  sessions_.erase(session.place);  // may release the last owner: only `this` from here
  NoteClosed();
}

void Listener::NoteClosed() {
  if (++closedSinceTrim_ < kTrimAfterClosed || state_.stopping) return;
  trimTimer_->expires_after(kTrimQuiet);  // a close within the quiet time starts it again
  trimTimer_->async_wait([this](const ErrorCode& ec) {
    if (ec) return;
    closedSinceTrim_ = 0;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
}

}  // namespace Varn::Tools::Http::Detail
