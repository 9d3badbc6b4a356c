// HttpServer.cpp - the tools' HTTP/1.1 server over Boost.Beast and Asio: one I/O thread
// reads and writes every connection, a bounded pool of workers runs the handlers, a
// timer per connection enforces the deadlines. The only file of the tools that sees
// Boost, so that its long compile happens once.
#include "HttpServer.h"

#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace Varn::Tools::Http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A connection closing after an answer reads and drops what the client still sends for
// this long, so that the answer is not lost to a reset sent over unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// While the accept queue has no file descriptor to give, accepting waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The allocator keeps what a burst of connections freed (glibc's arenas hold on to the
// freed blocks): 4,000 ClientHellos that stalled, before handshakes were bounded, left
// the core at 206 MB resident once they had closed (17 MB before them), and malloc_trim
// brought it to 26-30 MB. So once this many connections have closed since the last time,
// and then none for kTrimQuiet, the free memory goes back to the system.
constexpr size_t kTrimAfterClosed = 1024;
constexpr auto kTrimQuiet = std::chrono::seconds(1);
// The most a write hands the stream at once (Asio's own step): each step that completes
// is progress against writeDeadline.
constexpr size_t kWriteStep = 64 * 1024;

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

struct LimitField {
  const char* name;
  size_t Limits::*count;
  std::chrono::milliseconds Limits::*duration;
};

constexpr LimitField kLimitFields[] = {
    {"maxHeaderBytes", &Limits::maxHeaderBytes, nullptr},
    {"headerDeadline", nullptr, &Limits::headerDeadline},
    {"idleTimeout", nullptr, &Limits::idleTimeout},
    {"bodyDeadline", nullptr, &Limits::bodyDeadline},
    {"writeDeadline", nullptr, &Limits::writeDeadline},
    {"handshakeDeadline", nullptr, &Limits::handshakeDeadline},
    {"maxHandshakes", &Limits::maxHandshakes, nullptr},
    {"maxConnections", &Limits::maxConnections, nullptr},
    {"workers", &Limits::workers, nullptr},
    {"maxStreams", &Limits::maxStreams, nullptr},
};

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? std::string("Unknown") : std::string(reason)) +
         "\r\n";
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

/// The worker pool: a fixed number of threads taking tasks in order.
class Workers {
 public:
  void Start(size_t count) {
    stopping_ = false;
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  /// Finishes the tasks running; the queued ones are dropped.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      tasks_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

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

}  // namespace

struct Server::Impl {
  asio::io_context io{1};
  Limits limits;
  Handlers handlers;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<asio::steady_timer> trimTimer;
  size_t closedSinceTrim = 0;  // I/O thread only
  std::thread ioThread;
  Workers workers;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  // Touched on the I/O thread only: oldest connection first.
  std::list<std::shared_ptr<SessionBase>> sessions;
  // What lingering connections read and drop, one buffer for all: the reads happen on
  // the I/O thread one at a time, and a buffer each (16 KB) cost 64 MB when 4,096
  // refused connections lingered at once.
  std::array<char, 16384> dropped;
  // TLS connections from their first byte to the end of their handshake, oldest first
  // (I/O thread only): at most maxHandshakes.
  std::list<std::shared_ptr<SessionBase>> handshaking;

  // Streamed answers in progress, each on a thread of its own.
  std::mutex streamMutex;
  std::condition_variable streamChanged;
  size_t streams = 0;

  struct AtomicCounters {
    std::atomic<uint64_t> accepted{0}, closedIdle{0}, closedHeaderDeadline{0}, closedBodyDeadline{0},
        closedHandshakeDeadline{0}, closedHeaderTooLarge{0}, closedBodyTooLarge{0}, closedForRoom{0},
        closedForHandshakes{0}, refusedForRoom{0}, open{0};
  } counters;

  void Accept();
  void Admit(tcp::socket socket);
  /// Counts `session`'s handshake in; at maxHandshakes the oldest one in progress is
  /// closed first. (Holding the new one back, or closing it, would let a few dozen
  /// sockets that stall their handshakes, renewed as they time out, keep every new
  /// client out.)
  void BeginHandshake(const std::shared_ptr<SessionBase>& session) {
    if (handshaking.size() >= limits.maxHandshakes) {
      std::shared_ptr<SessionBase> oldest = handshaking.front();
      oldest->CloseFor(CloseReason::HandshakeRoom);
    }
    handshaking.push_back(session);
    session->handshakePlace = std::prev(handshaking.end());
    session->inHandshake = true;
  }
  void EndHandshake(SessionBase& session) {
    if (!session.inHandshake) return;
    session.inHandshake = false;
    handshaking.erase(session.handshakePlace);
  }
  /// After each close: a burst of them is followed, once it is over, by a trim.
  void NoteClosed() {
    if (++closedSinceTrim < kTrimAfterClosed || stopping) return;
    trimTimer->expires_after(kTrimQuiet);  // a close within the quiet time starts it again
    trimTimer->async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      closedSinceTrim = 0;
#ifdef __GLIBC__
      malloc_trim(0);
#endif
    });
  }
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

namespace {

using Impl = Server::Impl;

/// A pump hands the pieces of a streamed answer from its thread to the I/O thread and
/// waits for each to be written: the answer holds one piece at a time.
struct PumpState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ok = false;
};

/// A piece on its way out: a chunk's size line, the piece, and the views of both that
/// the gather write takes.
struct OutgoingPiece {
  std::string head;
  StreamPiece piece;
  std::vector<asio::const_buffer> buffers;
};

template <class Stream>
class Session final : public SessionBase {
 public:
  Session(Impl& impl, tcp::socket socket) : impl_(impl), raw_(std::move(socket)), timer_(impl.io) {
    if constexpr (!kTls) stream_.emplace(std::move(raw_));
  }

  void Begin() override {
    if constexpr (kTls) {
      // The TLS state (some 70 KB with its buffers) is made once the client sends its
      // first byte: a connection that sends nothing costs a socket and a timer.
      Arm(impl_.limits.handshakeDeadline, CloseReason::HandshakeDeadline);
      raw_.async_wait(tcp::socket::wait_read, [self = Self()](const ErrorCode& ec) {
        if (self->closed_) return;
        if (ec) return self->CloseFor(CloseReason::Normal);
        self->impl_.BeginHandshake(self);
        self->stream_.emplace(std::move(self->raw_), *self->impl_.tls);
        self->stream_->async_handshake(asio::ssl::stream_base::server, [self](const ErrorCode& handshakeError) {
          if (self->closed_) return;
          self->impl_.EndHandshake(*self);
          if (handshakeError) return self->CloseFor(CloseReason::Normal);
          self->Disarm();
          self->WaitRequest();
        });
      });
    } else {
      WaitRequest();
    }
  }

  void CloseFor(CloseReason reason) override {
    if (closed_) return;
    closed_ = true;
    impl_.Count(reason);
    --impl_.counters.open;
    Disarm();
    ErrorCode ec;
    Socket().close(ec);
    impl_.EndHandshake(*this);
    Impl& impl = impl_;
    impl.sessions.erase(place);  // may release the last owner: only `impl` from here
    impl.NoteClosed();
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  tcp::socket& Socket() {
    if (!stream_) return raw_;
    if constexpr (kTls) {
      return stream_->next_layer();
    } else {
      return *stream_;
    }
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void Arm(std::chrono::milliseconds after, CloseReason reason) {
    uint64_t generation = ++timerGeneration_;
    timer_.expires_after(after);
    timer_.async_wait([self = Self(), generation, reason](const ErrorCode& ec) {
      if (ec || generation != self->timerGeneration_) return;
      self->CloseFor(reason);
    });
  }

  void Disarm() {
    ++timerGeneration_;
    timer_.cancel();
  }

  /// Arms writeDeadline for the write that follows, with Progress() as its completion
  /// condition: it passes only when no byte has been taken for that long, however long
  /// the whole answer takes (a steady reader at 1 MB/s needs a minute for 64 MiB).
  void ArmProgress() {
    lastProgress_ = std::chrono::steady_clock::now();
    WaitProgress(++timerGeneration_);
  }

  void WaitProgress(uint64_t generation) {
    timer_.expires_at(lastProgress_ + impl_.limits.writeDeadline);
    timer_.async_wait([self = Self(), generation](const ErrorCode& ec) {
      if (ec || generation != self->timerGeneration_) return;
      if (std::chrono::steady_clock::now() - self->lastProgress_ < self->impl_.limits.writeDeadline) {
        return self->WaitProgress(generation);
      }
      self->CloseFor(CloseReason::WriteDeadline);
    });
  }

  /// The completion condition of a write under ArmProgress: called after each step.
  auto Progress() {
    return [this](const ErrorCode& ec, size_t) -> size_t {
      lastProgress_ = std::chrono::steady_clock::now();
      return ec ? 0 : kWriteStep;
    };
  }

  /// Waits for the first byte of the next request, then reads its head under its own
  /// deadline.
  void WaitRequest() {
    evictable_ = true;
    if (buffer_.size() > 0) return ReadHead();
    Arm(impl_.limits.idleTimeout, CloseReason::Idle);
    stream_->async_read_some(buffer_.prepare(1024), [self = Self()](const ErrorCode& ec, size_t bytes) {
      if (self->closed_) return;
      if (ec) return self->CloseFor(CloseReason::Normal);
      self->buffer_.commit(bytes);
      self->ReadHead();
    });
  }

  void ReadHead() {
    Arm(impl_.limits.headerDeadline, CloseReason::HeaderDeadline);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(impl_.limits.maxHeaderBytes, UINT32_MAX)));
    // The body's limit is the route's, known once the head is. (1.74 compares a stated
    // length with an empty limit as larger: the largest number stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(*stream_, buffer_, *parser_, [self = Self()](const ErrorCode& ec, size_t) {
      if (self->closed_) return;
      if (ec == http::error::header_limit) {
        ++self->impl_.counters.closedHeaderTooLarge;
        return self->AnswerEarly(431, "The request's head is larger than " +
                                          std::to_string(self->impl_.limits.maxHeaderBytes) + " bytes");
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::ssl::error::stream_truncated) {
        return self->CloseFor(CloseReason::Normal);
      }
      if (ec) return self->AnswerEarly(400, "Malformed request: " + ec.message());
      self->OnHead();
    });
  }

  /// An answer given on the I/O thread before the body: the connection closes after it.
  void AnswerEarly(int status, const std::string& message) {
    Response response;
    response.status = status;
    response.contentType = "application/json";
    response.body = MessageJson(message);
    response.close = true;
    Write(std::move(response));
  }

  void OnHead() {
    const auto& message = parser_->get();
    head_ = Request();
    head_.method = std::string(message.method_string());
    head_.target = std::string(message.target());
    for (const auto& field : message) head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    keepAlive_ = message.keep_alive();
    // A body is framed by its length or by chunked alone. The parser takes any codings
    // that end in chunked (the others would reach the handler still encoded) and frames
    // codings that do not by a length beside them; a length beside any coding leaves two
    // readings of where the body ends.
    if (size_t codings = head_.HeaderCount("Transfer-Encoding")) {
      if (head_.Header("Content-Length")) {
        return AnswerEarly(400, "A request states both a Content-Length and a Transfer-Encoding");
      }
      if (codings > 1 || !EqualNoCase(*head_.Header("Transfer-Encoding"), "chunked")) {
        return AnswerEarly(501, "No transfer coding but chunked is implemented");
      }
    }
    bool chunked = parser_->chunked();
    std::optional<uint64_t> length;
    if (auto stated = parser_->content_length()) length = *stated;
    bool hasBody = chunked || (length && *length > 0);

    HeadVerdict verdict = impl_.handlers.onHead ? impl_.handlers.onHead(head_) : HeadVerdict{};
    if (verdict.answer) {
      Response answer = std::move(*verdict.answer);
      // A client that waits for a go-ahead gets the answer instead, and sends no body.
      const std::string* expect = head_.Header("Expect");
      bool waits = expect && EqualNoCase(*expect, "100-continue");
      if (chunked || waits || (length && *length > kMaxBodyReadToRefuse)) {
        answer.close = true;
        return Write(std::move(answer));
      }
      if (!hasBody) return Refuse(std::move(answer));
      // A small body is read and dropped, so that the connection stays usable.
      return ReadBody(kMaxBodyReadToRefuse, [answer = std::move(answer)](Session& self) mutable {
        self.Refuse(std::move(answer));
      });
    }
    if (length && *length > verdict.maxBodyBytes) return BodyTooLarge(verdict.maxBodyBytes);
    evictable_ = false;
    if (!hasBody) return Dispatch();
    ReadBody(verdict.maxBodyBytes, [](Session& self) { self.Dispatch(); });
  }

  /// A refusal from the head on a connection that may stay open. Requests the client
  /// already sent behind it get no answers of their own: the connection closes after
  /// this one, so that a pipeline of requests without credentials costs one refusal, not
  /// one per request.
  void Refuse(Response answer) {
    if (buffer_.size() > 0) answer.close = true;
    Write(std::move(answer));
  }

  void BodyTooLarge(uint64_t most) {
    evictable_ = true;
    ++impl_.counters.closedBodyTooLarge;
    head_.body.clear();
    Response response;
    response.status = 413;
    response.contentType = "application/json";
    response.body = MessageJson("The body is larger than " + std::to_string(most) + " bytes");
    response.close = true;
    Write(std::move(response));
  }

  template <class Then>
  void ReadBody(uint64_t most, Then then) {
    parser_->body_limit(most);
    Arm(impl_.limits.bodyDeadline, CloseReason::BodyDeadline);
    auto read = [self = Self(), most, then = std::move(then)]() mutable {
      http::async_read(*self->stream_, self->buffer_, *self->parser_,
                       [self, most, then = std::move(then)](const ErrorCode& ec, size_t) mutable {
                         if (self->closed_) return;
                         if (ec == http::error::body_limit) return self->BodyTooLarge(most);
                         if (ec) return self->CloseFor(CloseReason::Normal);
                         self->Disarm();
                         self->head_.body = std::move(self->parser_->get().body());
                         then(*self);
                       });
    };
    // A client that asked first waits for the go-ahead before it sends the body.
    const std::string* expect = head_.Header("Expect");
    if (!expect || !EqualNoCase(*expect, "100-continue")) return read();
    auto continueLine = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(*stream_, asio::buffer(*continueLine),
                      [self = Self(), continueLine, read = std::move(read)](const ErrorCode& ec, size_t) mutable {
                        if (self->closed_) return;
                        if (ec) return self->CloseFor(CloseReason::Normal);
                        read();
                      });
  }

  /// Hands the complete request to a worker; its answer comes back to the I/O thread.
  void Dispatch() {
    evictable_ = false;
    Disarm();
    impl_.workers.Post([self = Self(), request = std::move(head_)]() mutable {
      Response response;
      try {
        response = self->impl_.handlers.onRequest(request);
      } catch (const std::exception& e) {
        response = Response{500, "application/json", MessageJson(std::string("The handler failed: ") + e.what())};
      }
      if (response.stream && !self->impl_.TakeStream()) {
        response = Response{503, "application/json", MessageJson("Too many answers are streaming")};
      }
      bool streaming = static_cast<bool>(response.stream);
      request.body.clear();
      request.body.shrink_to_fit();
      Impl& impl = self->impl_;
      asio::post(impl.io, [self, request = std::move(request), response = std::move(response), streaming]() mutable {
        self->head_ = std::move(request);
        if (self->closed_) {
          if (streaming) self->impl_.ReleaseStream();
          return;
        }
        self->Write(std::move(response));
      });
    });
  }

  void Write(Response response) {
    bool headOnly = head_.method == "HEAD";
    bool close = response.close || !keepAlive_ || impl_.stopping;
    bool chunked = response.stream && !response.streamLength;
    std::string out = StatusLine(response.status);
    if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (StatusHasBody(response.status)) {
      if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        uint64_t length = response.stream ? *response.streamLength : response.body.size();
        out += "Content-Length: " + std::to_string(length) + "\r\n";
      }
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly && StatusHasBody(response.status) && !response.stream) out += response.body;
    if (impl_.handlers.onAnswered) impl_.handlers.onAnswered(head_, response.status);

    auto text = std::make_shared<std::string>(std::move(out));
    bool stream = response.stream && !headOnly && StatusHasBody(response.status);
    if (response.stream && !stream) impl_.ReleaseStream();
    ArmProgress();
    asio::async_write(*stream_, asio::buffer(*text), Progress(),
                      [self = Self(), text, close, stream, chunked, length = response.streamLength,
                       producer = std::move(response.stream)](const ErrorCode& ec, size_t) mutable {
                        if (self->closed_) {
                          if (stream) self->impl_.ReleaseStream();
                          return;
                        }
                        if (ec) {
                          if (stream) self->impl_.ReleaseStream();
                          return self->CloseFor(CloseReason::Normal);
                        }
                        self->Disarm();
                        if (stream) return self->Pump(std::move(producer), chunked, length, close);
                        self->Finish(close);
                      });
  }

  void Finish(bool close) {
    head_ = Request();
    if (!close) return WaitRequest();
    Linger();
  }

  /// Sends FIN, then drops what the client still sends for a moment before closing.
  void Linger() {
    evictable_ = true;
    ErrorCode ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    Arm(kLingerTime, CloseReason::Normal);
    buffer_.clear();
    buffer_.shrink_to_fit();
    Drain();
  }

  void Drain() {
    Socket().async_read_some(asio::buffer(impl_.dropped), [self = Self()](const ErrorCode& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->CloseFor(CloseReason::Normal);
      self->Drain();
    });
  }

  /// A streamed answer: the producer runs on a thread of its own, one piece at a time.
  void Pump(std::function<bool(StreamPiece*)> producer, bool chunked, std::optional<uint64_t> length, bool close) {
    auto self = Self();
    std::thread([self, producer = std::move(producer), chunked, length, close]() mutable {
      uint64_t sent = 0;
      bool ok = true;
      for (;;) {
        StreamPiece piece;
        bool more = producer(&piece);
        if (!piece.Empty()) {
          sent += piece.Size();
          if (length && sent > *length) {
            ok = false;
            break;
          }
          // The chunk's size line goes apart from the piece: the piece's parts are
          // written where they lie, shared ones included.
          std::string size;
          if (chunked) {
            char line[24];
            std::snprintf(line, sizeof line, "%zx\r\n", piece.Size());
            size = line;
          }
          if (!self->Send(std::move(size), std::move(piece), chunked)) {
            ok = false;
            break;
          }
        }
        if (!more) break;
      }
      // A stated length not reached, or a producer that failed, leaves the client a
      // cut answer: the connection closes so that it cannot take it for a whole one.
      if (ok && length && sent != *length) ok = false;
      if (ok && chunked) ok = self->Send("0\r\n\r\n", StreamPiece(), false);
      Impl& impl = self->impl_;
      asio::post(impl.io, [self, ok, close] {
        if (self->closed_) return;
        if (!ok) return self->CloseFor(CloseReason::Normal);
        self->Finish(close);
      });
      // Stop waits for the release alone: nothing of the session or the answer may
      // outlive it on this thread.
      self.reset();
      producer = nullptr;
      impl.ReleaseStream();
    }).detach();
  }

  /// From a pump's thread: writes `head`, the parts of `piece` and, when `chunkEnd`,
  /// the CRLF that closes a chunk, in one gather write on the I/O thread, and waits for it.
  bool Send(std::string head, StreamPiece piece, bool chunkEnd) {
    auto state = std::make_shared<PumpState>();
    auto outgoing = std::make_shared<OutgoingPiece>();
    outgoing->head = std::move(head);
    outgoing->piece = std::move(piece);
    // Views taken once the piece has its place: it moves no more.
    if (!outgoing->head.empty()) outgoing->buffers.emplace_back(outgoing->head.data(), outgoing->head.size());
    for (const StreamPiece::Part& part : outgoing->piece.Parts()) {
      std::string_view bytes = part.Bytes();
      outgoing->buffers.emplace_back(bytes.data(), bytes.size());
    }
    if (chunkEnd) outgoing->buffers.emplace_back("\r\n", 2);
    asio::post(impl_.io, [self = Self(), state, outgoing] {
      auto report = [state](bool ok) {
        {
          std::lock_guard lock(state->mutex);
          state->finished = true;
          state->ok = ok;
        }
        state->done.notify_all();
      };
      if (self->closed_ || self->impl_.stopping) return report(false);
      self->ArmProgress();
      asio::async_write(*self->stream_, outgoing->buffers, self->Progress(),
                        [self, outgoing, report](const ErrorCode& ec, size_t) {
                          if (!self->closed_) self->Disarm();
                          report(!ec && !self->closed_);
                        });
    });
    std::unique_lock lock(state->mutex);
    // Stop may leave the posted write unrun: a pump then gives up on its own.
    while (!state->finished) {
      if (impl_.stopping) return false;
      state->done.wait_for(lock, std::chrono::milliseconds(100));
    }
    return state->ok;
  }

  Impl& impl_;
  tcp::socket raw_;               // the connection until its stream is made
  std::optional<Stream> stream_;
  asio::steady_timer timer_;
  uint64_t timerGeneration_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;  // of the write in progress
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request head_;
  bool keepAlive_ = true;
  bool closed_ = false;
};

}  // namespace

void Impl::Accept() {
  acceptor->async_accept([this](const ErrorCode& ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      // Out of file descriptors: wait for connections to close rather than spin.
      acceptRetry->expires_after(kAcceptRetry);
      acceptRetry->async_wait([this](const ErrorCode& timerError) {
        if (!timerError) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void Impl::Admit(tcp::socket socket) {
  ++counters.accepted;
  if (sessions.size() >= limits.maxConnections) {
    std::shared_ptr<SessionBase> oldest;
    for (const auto& session : sessions) {
      if (session->Evictable()) {
        oldest = session;
        break;
      }
    }
    if (!oldest) {
      ++counters.refusedForRoom;
      ErrorCode ignored;
      socket.close(ignored);
      return;
    }
    oldest->CloseFor(CloseReason::Room);
  }
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<SessionBase> session;
  if (tls) {
    session = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(*this, std::move(socket));
  } else {
    session = std::make_shared<Session<tcp::socket>>(*this, std::move(socket));
  }
  sessions.push_back(session);
  session->place = std::prev(sessions.end());
  ++counters.open;
  session->Begin();
}

void StreamPiece::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (parts_.empty() || parts_.back().shared) parts_.emplace_back();
  parts_.back().owned.append(bytes);
  size_ += bytes.size();
}

void StreamPiece::Take(std::string bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  parts_.push_back({std::move(bytes), nullptr});
}

void StreamPiece::Share(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) return;
  size_ += bytes->size();
  parts_.push_back({std::string(), std::move(bytes)});
}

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

size_t Request::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) count += EqualNoCase(header.first, name) ? 1 : 0;
  return count;
}

bool SetLimit(Limits& limits, std::string_view name, std::string_view value, std::string* error) {
  for (const LimitField& field : kLimitFields) {
    if (name != field.name) continue;
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number == 0 || number > (uint64_t{1} << 40)) {
      *error = "the limit " + std::string(name) + " takes a positive whole number, not \"" + std::string(value) + "\"";
      return false;
    }
    if (field.count) {
      limits.*field.count = static_cast<size_t>(number);
    } else {
      limits.*field.duration = std::chrono::milliseconds(number);
    }
    return true;
  }
  *error = "no limit is called \"" + std::string(name) + "\"";
  return false;
}

bool SetLimitAssignment(Limits& limits, std::string_view assignment, std::string* error) {
  size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) {
    *error = "a limit is set as NAME=VALUE, not \"" + std::string(assignment) + "\"";
    return false;
  }
  return SetLimit(limits, assignment.substr(0, equals), assignment.substr(equals + 1), error);
}

std::string DescribeLimits(const Limits& limits) {
  std::string text;
  for (const LimitField& field : kLimitFields) {
    text += field.name;
    text += '=';
    text += field.count ? std::to_string(limits.*field.count) : std::to_string((limits.*field.duration).count());
    text += field.count ? "\n" : " (ms)\n";
  }
  return text;
}

Server::Server(Limits limits, Handlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->limits = std::move(limits);
  impl_->handlers = std::move(handlers);
}

Server::~Server() { Stop(); }

bool Server::Start(const std::string& host, int port, const TlsFiles* tls, std::string* error) {
  Impl& impl = *impl_;
  if (impl.acceptor) {
    *error = "the server is already running";
    return false;
  }
  ErrorCode ec;
  if (tls) {
    impl.tls.emplace(asio::ssl::context::tls_server);
    impl.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    impl.tls->use_certificate_chain_file(tls->certificate, ec);
    if (!ec) impl.tls->use_private_key_file(tls->key, asio::ssl::context::pem, ec);
    // Buffers of an idle TLS connection go back between its records.
    SSL_CTX_set_mode(impl.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (ec) {
      *error = "cannot set up TLS with " + tls->certificate + ": " + ec.message();
      impl.tls.reset();
      return false;
    }
  }
  auto address = asio::ip::make_address(host, ec);
  tcp::acceptor acceptor(impl.io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The system's longest queue of connections not yet accepted: a short one drops the
  // SYNs of a burst of new connections, and each client waits a second to try again.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    impl.tls.reset();
    return false;
  }
  impl.port = acceptor.local_endpoint().port();
  impl.acceptor.emplace(std::move(acceptor));
  impl.acceptRetry.emplace(impl.io);
  impl.trimTimer.emplace(impl.io);
  impl.closedSinceTrim = 0;
  impl.stopping = false;
  impl.io.restart();
  impl.workers.Start(std::max<size_t>(impl.limits.workers, 1));
  impl.Accept();
  impl.ioThread = std::thread([&impl] {
    auto guard = asio::make_work_guard(impl.io);
    impl.io.run();
  });
  return true;
}

void Server::Stop() {
  Impl& impl = *impl_;
  if (!impl.acceptor) return;
  impl.stopping = true;
  asio::post(impl.io, [&impl] {
    ErrorCode ignored;
    impl.acceptor->close(ignored);
    impl.acceptRetry->cancel();
    impl.trimTimer->cancel();
    std::vector<std::shared_ptr<SessionBase>> open(impl.sessions.begin(), impl.sessions.end());
    for (const auto& session : open) session->CloseFor(CloseReason::Normal);
  });
  // Streamed answers notice the stop at their next piece.
  {
    std::unique_lock lock(impl.streamMutex);
    impl.streamChanged.wait(lock, [&impl] { return impl.streams == 0; });
  }
  impl.workers.Stop();
  impl.io.stop();
  impl.ioThread.join();
  impl.handshaking.clear();
  impl.sessions.clear();
  impl.acceptRetry.reset();
  impl.trimTimer.reset();
  impl.acceptor.reset();
  impl.tls.reset();
  impl.port = 0;
}

int Server::Port() const { return impl_->port; }

Counters Server::Snapshot() const {
  const auto& c = impl_->counters;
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

const Limits& Server::GetLimits() const { return impl_->limits; }

void RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

std::string MessageJson(std::string_view message) {
  std::string json = "{\"message\":\"";
  for (char c : message) {
    if (c == '"' || c == '\\') json += '\\';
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
