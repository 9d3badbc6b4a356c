// Session.cpp - one connection: it waits for a request, reads its head and its body
// under their deadlines, answers from the head or hands the request to a worker, writes
// the answer (or pumps a streamed one from a thread of its own) with a bound on each
// pause of the client's reading, and lingers before it closes. Beast's parser reads; a
// timer per connection, its generation counted, enforces whichever deadline is armed.
#include "Session.h"

#include <algorithm>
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Listener.h"

namespace Varn::Tools::Http::Detail {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A connection closing after an answer reads and drops what the client still sends for
// this long, so that the answer is not lost to a reset sent over unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most a write hands the stream at once (Asio's own step): each step that completes
// is progress against writeDeadline.
constexpr size_t kWriteStep = 64 * 1024;

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? std::string("Unknown") : std::string(reason)) +
         "\r\n";
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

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
  Session(ServerState& server, Listener& listener, tcp::socket socket)
      : server_(server), listener_(listener), raw_(std::move(socket)), timer_(server.io) {
    if constexpr (!kTls) stream_.emplace(std::move(raw_));
  }

  void Begin() override {
    if constexpr (kTls) {
      // The TLS state (some 70 KB with its buffers) is made once the client sends its
      // first byte: a connection that sends nothing costs a socket and a timer.
      Arm(server_.limits.handshakeDeadline, CloseReason::HandshakeDeadline);
      raw_.async_wait(tcp::socket::wait_read, [self = Self()](const ErrorCode& ec) {
        if (self->closed_) return;
        if (ec) return self->CloseFor(CloseReason::Normal);
        self->listener_.BeginHandshake(self);
        self->stream_.emplace(std::move(self->raw_), *self->server_.tls);
        self->stream_->async_handshake(asio::ssl::stream_base::server, [self](const ErrorCode& handshakeError) {
          if (self->closed_) return;
          self->listener_.EndHandshake(*self);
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
    server_.Count(reason);
    --server_.counters.open;
    Disarm();
    ErrorCode ec;
    Socket().close(ec);
    listener_.Forget(*this);  // may release the last owner: nothing of it from here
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
    timer_.expires_at(lastProgress_ + server_.limits.writeDeadline);
    timer_.async_wait([self = Self(), generation](const ErrorCode& ec) {
      if (ec || generation != self->timerGeneration_) return;
      if (std::chrono::steady_clock::now() - self->lastProgress_ < self->server_.limits.writeDeadline) {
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
    Arm(server_.limits.idleTimeout, CloseReason::Idle);
    stream_->async_read_some(buffer_.prepare(1024), [self = Self()](const ErrorCode& ec, size_t bytes) {
      if (self->closed_) return;
      if (ec) return self->CloseFor(CloseReason::Normal);
      self->buffer_.commit(bytes);
      self->ReadHead();
    });
  }

  void ReadHead() {
    Arm(server_.limits.headerDeadline, CloseReason::HeaderDeadline);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(server_.limits.maxHeaderBytes, UINT32_MAX)));
    // The body's limit is the route's, known once the head is. (1.74 compares a stated
    // length with an empty limit as larger: the largest number stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(*stream_, buffer_, *parser_, [self = Self()](const ErrorCode& ec, size_t) {
      if (self->closed_) return;
      if (ec == http::error::header_limit) {
        ++self->server_.counters.closedHeaderTooLarge;
        return self->AnswerEarly(431, "The request's head is larger than " +
                                          std::to_string(self->server_.limits.maxHeaderBytes) + " bytes");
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

    HeadVerdict verdict = server_.handlers.onHead ? server_.handlers.onHead(head_) : HeadVerdict{};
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
    ++server_.counters.closedBodyTooLarge;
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
    Arm(server_.limits.bodyDeadline, CloseReason::BodyDeadline);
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
    server_.workers.Post([self = Self(), request = std::move(head_)]() mutable {
      Response response;
      try {
        response = self->server_.handlers.onRequest(request);
      } catch (const std::exception& e) {
        response = Response{500, "application/json", MessageJson(std::string("The handler failed: ") + e.what())};
      }
      if (response.stream && !self->server_.TakeStream()) {
        response = Response{503, "application/json", MessageJson("Too many answers are streaming")};
      }
      bool streaming = static_cast<bool>(response.stream);
      request.body.clear();
      request.body.shrink_to_fit();
      ServerState& server = self->server_;
      asio::post(server.io, [self, request = std::move(request), response = std::move(response), streaming]() mutable {
        self->head_ = std::move(request);
        if (self->closed_) {
          if (streaming) self->server_.ReleaseStream();
          return;
        }
        self->Write(std::move(response));
      });
    });
  }

  void Write(Response response) {
    bool headOnly = head_.method == "HEAD";
    bool close = response.close || !keepAlive_ || server_.stopping;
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
    if (server_.handlers.onAnswered) server_.handlers.onAnswered(head_, response.status);

    auto text = std::make_shared<std::string>(std::move(out));
    bool stream = response.stream && !headOnly && StatusHasBody(response.status);
    if (response.stream && !stream) server_.ReleaseStream();
    ArmProgress();
    asio::async_write(*stream_, asio::buffer(*text), Progress(),
                      [self = Self(), text, close, stream, chunked, length = response.streamLength,
                       producer = std::move(response.stream)](const ErrorCode& ec, size_t) mutable {
                        if (self->closed_) {
                          if (stream) self->server_.ReleaseStream();
                          return;
                        }
                        if (ec) {
                          if (stream) self->server_.ReleaseStream();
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
    Socket().async_read_some(asio::buffer(server_.dropped), [self = Self()](const ErrorCode& ec, size_t) {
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
      ServerState& server = self->server_;
      asio::post(server.io, [self, ok, close] {
        if (self->closed_) return;
        if (!ok) return self->CloseFor(CloseReason::Normal);
        self->Finish(close);
      });
      // Stop waits for the release alone: nothing of the session or the answer may
      // outlive it on this thread.
      self.reset();
      producer = nullptr;
      server.ReleaseStream();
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
    asio::post(server_.io, [self = Self(), state, outgoing] {
      auto report = [state](bool ok) {
        {
          std::lock_guard lock(state->mutex);
          state->finished = true;
          state->ok = ok;
        }
        state->done.notify_all();
      };
      if (self->closed_ || self->server_.stopping) return report(false);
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
      if (server_.stopping) return false;
      state->done.wait_for(lock, std::chrono::milliseconds(100));
    }
    return state->ok;
  }

  ServerState& server_;
  Listener& listener_;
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

std::shared_ptr<SessionBase> MakeSession(ServerState& server, Listener& listener, tcp::socket socket) {
  if (server.tls) return std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(server, listener, std::move(socket));
  return std::make_shared<Session<tcp::socket>>(server, listener, std::move(socket));
}

}  // namespace Varn::Tools::Http::Detail
