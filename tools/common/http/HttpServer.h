// HttpServer.h - the tools' HTTP/1.1 server: connections read and written on one I/O
// thread, complete requests answered by a bounded pool of workers, every limit named.
// The rest of the tools see this header only; the event loop lives in the files beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ServerLimits.h"

namespace Varn::Tools::Http {

/// A request as it came: method and target untouched (the target still percent-encoded).
struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The path of the target (before "?"), still percent-encoded.
  std::string_view Path() const;
  /// The first header of that name (compared without regard to case), or null.
  const std::string* Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

/// One piece of a streamed answer: its parts in order, one chunk when the answer goes
/// chunked. A shared part goes out from its holder's bytes, which the piece keeps alive
/// until it is written: a record that many answers send (an event, to every listener)
/// costs each of them a reference, never a copy.
class StreamPiece {
 public:
  /// Copies `bytes` in after the parts so far.
  void Append(std::string_view bytes);
  /// Moves `bytes` in as the next part.
  void Take(std::string bytes);
  /// `bytes` as the next part, by reference; null or empty adds nothing.
  void Share(std::shared_ptr<const std::string> bytes);
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  struct Part {
    std::string owned;
    std::shared_ptr<const std::string> shared;  ///< set: the part is these bytes
    std::string_view Bytes() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
  };
  /// Views into them stay valid while the piece is neither changed nor moved.
  const std::vector<Part>& Parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
  size_t size_ = 0;
};

/// An answer. `stream`, when set, is called again and again from a thread of its own for
/// the next piece of the body (false ends it; a piece may be empty); the pieces go out
/// chunked, or as they are when `streamLength` states the whole length.
struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<bool(StreamPiece* piece)> stream;
  std::optional<uint64_t> streamLength;
  /// Closes the connection once the answer is out.
  bool close = false;
};

/// What a server decides from a request's head alone, before any of its body is read.
struct HeadVerdict {
  /// Set: the request is answered so, without the handler. A body announced larger than
  /// kMaxBodyReadToRefuse (or chunked) is left unread and the connection closed; a
  /// smaller one is read and dropped, and the connection kept.
  std::optional<Response> answer;
  /// Otherwise: the most body bytes the request may carry (413 beyond, the body unread).
  uint64_t maxBodyBytes = 0;
};

/// The most of a body that a server reads only to refuse the request: below it, reading
/// the body keeps the connection usable for the next request.
inline constexpr uint64_t kMaxBodyReadToRefuse = 64 * 1024;

struct Handlers {
  /// On the I/O thread, for each request's head (the body is empty): quick, never blocking.
  std::function<HeadVerdict(const Request& head)> onHead;
  /// On a worker, for each complete request onHead let through.
  std::function<Response(Request& request)> onRequest;
  /// After each answer's head went out, with its status; optional, on any thread.
  std::function<void(const Request& head, int status)> onAnswered;
};

/// The files of a TLS server: PEM certificate (chain) and key.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

/// Why connections were closed, counted since Start.
struct Counters {
  uint64_t accepted = 0;
  uint64_t open = 0;
  uint64_t closedIdle = 0;
  uint64_t closedHeaderDeadline = 0;
  uint64_t closedBodyDeadline = 0;
  uint64_t closedHandshakeDeadline = 0;
  uint64_t closedHeaderTooLarge = 0;  ///< answered 431
  uint64_t closedBodyTooLarge = 0;    ///< answered 413
  uint64_t closedForRoom = 0;         ///< the oldest idle ones, at maxConnections
  uint64_t closedForHandshakes = 0;   ///< the oldest unfinished handshakes, at maxHandshakes
  uint64_t refusedForRoom = 0;        ///< new ones, when no open one could go
};

/// One server. Start and Stop from one thread; Port and Snapshot from any.
class Server {
 public:
  Server(Limits limits, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on `host`:`port` (0 picks a free one), with TLS when `tls` is given, and
  /// serves on threads of its own. False with *error set leaves nothing running.
  bool Start(const std::string& host, int port, const TlsFiles* tls, std::string* error);
  /// Closes every connection, finishes the handlers running and joins the threads.
  void Stop();
  int Port() const;
  Counters Snapshot() const;
  const Limits& GetLimits() const;

  struct Impl;  ///< HttpServer.cpp's

 private:
  std::unique_ptr<Impl> impl_;
};

/// Raises this process's soft limit of open files to its hard limit: each connection
/// takes one.
void RaiseOpenFileLimit();

/// A JSON body {"message": text}.
std::string MessageJson(std::string_view message);

}  // namespace Varn::Tools::Http
