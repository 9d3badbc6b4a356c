// HttpServer.cpp - the server object: it composes the state its parts share, the
// listener (and through it the sessions), the worker pool and the I/O thread, starts and
// stops them in order, and holds the small pieces of the public header (requests'
// headers, stream pieces, the message body, the open-file limit).
#include "HttpServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Listener.h"
#include "ServerState.h"

namespace Varn::Tools::Http {

namespace Detail {

// Folds only the ASCII letters, whatever the locale; bytes above 127 must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace Detail

using Detail::ErrorCode;
using Detail::EqualNoCase;
namespace asio = boost::asio;

// The listener holds a reference to the state, so the state is declared first and destroyed last.
struct Server::Impl {
  Detail::ServerState state;
  Detail::Listener listener{state};
  std::thread ioThread;
};

// Grows the last part when it is an owned one. After a shared part a new one is opened, because
// Part::Bytes ignores `owned` once `shared` is set: Append, Share, Append makes three parts.
void StreamPiece::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (parts_.empty() || parts_.back().shared) parts_.emplace_back();
  parts_.back().owned.append(bytes);
  size_ += bytes.size();
}

void StreamPiece::Take(std::string bytes) {
  if (bytes.empty()) return;
  // Counted before the move, which leaves the length of `bytes` unspecified.
  size_ += bytes.size();
  parts_.push_back({std::move(bytes), nullptr});
}

void StreamPiece::Share(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) return;
  size_ += bytes->size();
  parts_.push_back({std::string(), std::move(bytes)});
}

// Without a "?" find gives npos and the whole target is the path. The view points into `target`
// and lasts only while that is unchanged.
std::string_view Request::Path() const {
  std::string_view view = target;
  return view.substr(0, view.find('?'));
}

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return &value;
  }
  return nullptr;
}

// Shows repeated headers, which Header hides by returning the first match.
size_t Request::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) count += EqualNoCase(header.first, name) ? 1 : 0;
  return count;
}

Server::Server(Limits limits, Handlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->state.limits = std::move(limits);
  impl_->state.handlers = std::move(handlers);
}

Server::~Server() { Stop(); }

bool Server::Start(const std::string& host, int port, const TlsFiles* tls, std::string* error) {
  Impl& impl = *impl_;
  Detail::ServerState& state = impl.state;
  if (impl.listener.IsOpen()) {
    *error = "the server is already running";
    return false;
  }
  ErrorCode ec;
  if (tls) {
    state.tls.emplace(asio::ssl::context::tls_server);
    state.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    state.tls->use_certificate_chain_file(tls->certificate, ec);
    // Skipped after a certificate failure, so that `ec` keeps the first error for the message
    // below.
    if (!ec) state.tls->use_private_key_file(tls->key, asio::ssl::context::pem, ec);
    // Buffers of an idle TLS connection go back between its records.
    SSL_CTX_set_mode(state.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (ec) {
      *error = "cannot set up TLS with " + tls->certificate + ": " + ec.message();
      state.tls.reset();
      return false;
    }
  }
  // A failed Open drops the TLS context too, so a later Start without TLS finds none left over.
  if (!impl.listener.Open(host, port, error)) {
    state.tls.reset();
    return false;
  }
  state.stopping = false;
  // An earlier Stop leaves the io_context stopped, and run() would return at once without this.
  state.io.restart();
  // A limit of 0 workers still starts one.
  state.workers.Start(std::max<size_t>(state.limits.workers, 1));
  impl.listener.Accept();
  impl.ioThread = std::thread([&state] {
    // Keeps run() from returning when no work is pending; Stop ends it through io.stop().
    auto guard = asio::make_work_guard(state.io);
    state.io.run();
  });
  return true;
}

// Does nothing when the listener is not open, so the destructor may call it after an explicit
// Stop. The order matters: streams end first, then the workers, then the I/O thread, which keeps
// running while the others finish.
void Server::Stop() {
  Impl& impl = *impl_;
  Detail::ServerState& state = impl.state;
  if (!impl.listener.IsOpen()) return;
  state.stopping = true;
  // Posted so that the listener is closed on the I/O thread, where its connections are handled.
  asio::post(state.io, [&impl] { impl.listener.Close(); });
  // Streamed answers notice the stop at their next piece.
  {
    std::unique_lock lock(state.streamMutex);
    state.streamChanged.wait(lock, [&state] { return state.streams == 0; });
  }
  state.workers.Stop();
  state.io.stop();
  impl.ioThread.join();
  // Runs after the join, when the I/O thread can no longer be using what the listener holds.
  impl.listener.Clear();
  state.tls.reset();
  state.port = 0;
}

int Server::Port() const { return impl_->state.port; }

// Reads the counters one after another, so under load the values may come from slightly different
// moments.
Counters Server::Snapshot() const {
  const auto& c = impl_->state.counters;
  Counters out;
  out.accepted = c.accepted;
  out.open = c.open;
  out.closedIdle = c.closedIdle;
  out.closedHeaderDeadline = c.closedHeaderDeadline;
  out.closedBodyDeadline = c.closedBodyDeadline;
  out.closedHandshakeDeadline = c.closedHandshakeDeadline;
  out.closedHeaderTooLarge = c.closedHeaderTooLarge;
  out.closedBodyTooLarge = c.closedBodyTooLarge;
  out.closedForRoom = c.closedForRoom;
  out.closedForHandshakes = c.closedForHandshakes;
  out.refusedForRoom = c.refusedForRoom;
  return out;
}

const Limits& Server::GetLimits() const { return impl_->state.limits; }

void RaiseOpenFileLimit() {
  rlimit files{};
  // Nothing to do when the soft limit already equals the hard one. Failures are not reported: the
  // process goes on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

std::string MessageJson(std::string_view message) {
  std::string json = "{\"message\":\"";
  for (char c : message) {
    if (c == '"' || c == '\\') json += '\\';
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // characters; UTF-8 passes through unchanged.
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      json += escaped;
      continue;
    }
    json += c;
  }
  return json + "\"}";
}

}  // namespace Varn::Tools::Http
