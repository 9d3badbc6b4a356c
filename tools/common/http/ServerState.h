// ServerState.h - what the listener, the sessions and the server object share: the I/O
// context, the limits and handlers, the TLS context, the worker pool, the streamed
// answers in progress and the counters. Internal to this folder: it sees Boost.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "HttpServer.h"
#include "WorkerPool.h"

namespace Varn::Tools::Http::Detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

/// Header names and tokens compared without regard to case (ASCII letters only).
bool EqualNoCase(std::string_view a, std::string_view b);

enum class CloseReason {
  Normal,
  Idle,
  HeaderDeadline,
  BodyDeadline,
  WriteDeadline,
  HandshakeDeadline,
  Room,
  HandshakeRoom
};

struct ServerState {
  asio::io_context io{1};
  Limits limits;
  Handlers handlers;
  std::optional<asio::ssl::context> tls;
  WorkerPool workers;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  // What lingering connections read and drop, one buffer for all: the reads happen on
  // the I/O thread one at a time, and a buffer each (16 KB) cost 64 MB when 4,096
  // refused connections lingered at once.
  std::array<char, 16384> dropped;

  // Streamed answers in progress, each on a thread of its own.
  std::mutex streamMutex;
  std::condition_variable streamChanged;
  size_t streams = 0;

  struct AtomicCounters {
    std::atomic<uint64_t> accepted{0}, closedIdle{0}, closedHeaderDeadline{0}, closedBodyDeadline{0},
        closedHandshakeDeadline{0}, closedHeaderTooLarge{0}, closedBodyTooLarge{0}, closedForRoom{0},
        closedForHandshakes{0}, refusedForRoom{0}, open{0};
  } counters;

  bool TakeStream() {
    std::lock_guard lock(streamMutex);
    if (streams >= limits.maxStreams || stopping) return false;
    ++streams;
    return true;
  }
  void ReleaseStream() {
    // Notified under the lock: Stop may destroy all this as soon as it sees no stream.
    std::lock_guard lock(streamMutex);
    --streams;
    streamChanged.notify_all();
  }
  void Count(CloseReason reason) {
    switch (reason) {
      case CloseReason::Normal: break;
      case CloseReason::WriteDeadline: break;
      case CloseReason::Idle: ++counters.closedIdle; break;
      case CloseReason::HeaderDeadline: ++counters.closedHeaderDeadline; break;
      case CloseReason::BodyDeadline: ++counters.closedBodyDeadline; break;
      case CloseReason::HandshakeDeadline: ++counters.closedHandshakeDeadline; break;
      case CloseReason::Room: ++counters.closedForRoom; break;
      case CloseReason::HandshakeRoom: ++counters.closedForHandshakes; break;
    }
  }
};

}  // namespace Varn::Tools::Http::Detail
