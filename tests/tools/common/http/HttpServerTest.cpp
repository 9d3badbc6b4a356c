// HttpServerTest.cpp - the tools' HTTP server over raw sockets: answers from the head
// that keep or close the connection as HTTP says, room made by closing the oldest idle
// connection and never a busy one, room among TLS handshakes in progress, streamed
// answers, and the limits as settings.
#include "HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerCertificate.h"
#include "TlsClientHello.h"

namespace Varn::Tools::Http {
namespace {

using std::chrono::milliseconds;

// The body of the large answers: far more than the socket buffers of a narrow
// connection hold.
constexpr size_t kLargeAnswer = 2 << 20;

class Connection {
 public:
  /// A narrow connection has a small receive window and small segments: the server's
  /// send buffer for it stays small, so its writes wait as soon as the client stops
  /// reading.
  explicit Connection(int port, bool narrow = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (narrow) {
      int window = 4096, segment = 536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  /// Sends as much of `bytes` as the server takes within `most`, without reading.
  size_t Push(const std::string& bytes, milliseconds most) {
    auto deadline = std::chrono::steady_clock::now() + most;
    size_t sent = 0;
    while (connected_ && sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd writable{fd_, POLLOUT, 0};
      if (::poll(&writable, 1, 20) <= 0) continue;
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return sent;
  }
  /// Reads at most 4 KB at a time with `pause` between reads, until the server closes or
  /// `most` passes: a steady reader slower than the server writes.
  std::string ReadPaced(milliseconds pause, milliseconds most) {
    auto deadline = std::chrono::steady_clock::now() + most;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(pause);
    }
    return received_;
  }
  /// What arrives until `text` is among it, the server closes, or `most` passes.
  std::string ReadUntil(const std::string& text, milliseconds most = milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + most;
    while (received_.find(text) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      char buffer[8192];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }
  /// Whether the server closes the connection within `most`.
  bool ClosedWithin(milliseconds most) {
    ReadUntil(std::string(1, '\0') + "never", most);
    return closed_;
  }
  void Forget() { received_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

/// A handler that holds requests to "/hold" until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> held{0};
  void Wait() {
    ++held;
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

/// A whole exchange over TLS on a connection of its own: what the server answered to
/// `request`, or what went wrong.
std::string TlsExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval most{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &most, sizeof most);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out = "no connection";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    out = "no handshake";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      out.clear();
      char buffer[4096];
      for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  ::close(fd);
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Limits limits, const TlsFiles* tls = nullptr) {
    Handlers handlers;
    handlers.onHead = [](const Request& head) {
      HeadVerdict verdict;
      if (head.target == "/large-refusal") {
        verdict.answer = Response{403, "text/plain", std::string(4 << 20, 'r')};
        return verdict;
      }
      if (!head.Header("Authorization")) {
        verdict.answer = Response{401, "application/json", MessageJson("Unauthorized")};
        return verdict;
      }
      verdict.maxBodyBytes = 1024;
      return verdict;
    };
    handlers.onRequest = [this](Request& request) {
      if (request.target == "/hold") gate_.Wait();
      Response response{200, "text/plain", request.method + " " + request.target + " " + request.body};
      if (request.target == "/large") response.body.assign(kLargeAnswer, 'z');
      if (request.target == "/large-stream" || request.target == "/large-chunks") {
        response.body.clear();
        bool chunked = request.target == "/large-chunks";
        if (!chunked) response.streamLength = kLargeAnswer;
        // One piece of the whole stated length, or two halves chunked.
        response.stream = [chunked, n = 0](StreamPiece* piece) mutable {
          piece->Take(std::string(chunked ? kLargeAnswer / 2 : kLargeAnswer, 'z'));
          return chunked && ++n < 2;
        };
      }
      if (request.target == "/stream" || request.target == "/short") {
        response.body.clear();
        if (request.target == "/short") response.streamLength = 100;  // more than comes
        // A piece of its own bytes and of bytes it shares, which go out as one chunk.
        response.stream = [n = 0](StreamPiece* piece) mutable {
          piece->Append("pie");
          piece->Share(std::make_shared<const std::string>("ce"));
          piece->Append(std::to_string(n));
          return ++n < 3;
        };
      }
      return response;
    };
    handlers.onAnswered = [this](const Request&, int) { ++answered_; };
    server_ = std::make_unique<Server>(limits, std::move(handlers));
    std::string error;
    ASSERT_TRUE(server_->Start("127.0.0.1", 0, tls, &error)) << error;
  }
  void TearDown() override {
    gate_.Open();
    if (server_) server_->Stop();
  }
  int Port() const { return server_->Port(); }
  /// Waits until no answer has gone out for a while: the server's writes wait on clients
  /// that do not read.
  void WaitAnswersStop() {
    for (int i = 0, last = -1; i < 100 && answered_ != last; ++i) {
      last = answered_;
      std::this_thread::sleep_for(milliseconds(200));
    }
  }

  Gate gate_;
  std::atomic<int> answered_{0};
  std::unique_ptr<Server> server_;
};

const std::string kAuth = "Authorization: yes\r\n";

TEST_F(HttpServerTest, AnswersFromTheHeadKeepOrCloseTheConnectionAsHttpSays) {
  Limits limits;
  limits.maxHeaderBytes = 2048;
  Start(limits);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    bool closes;
  } cases[] = {
      {"authorized, small body", "PUT /a HTTP/1.1\r\n" + kAuth + "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 200", false},
      {"no credentials, small body read and dropped", "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 401", false},
      {"no credentials, more requests pipelined behind", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401", true},
      {"no credentials, large body announced", "PUT /a HTTP/1.1\r\nContent-Length: 10000000\r\n\r\nab",
       "HTTP/1.1 401", true},
      {"no credentials, waiting to send its body", "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 401", true},
      {"no credentials, chunked body", "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "HTTP/1.1 401", true},
      {"body over the route's limit", "PUT /a HTTP/1.1\r\n" + kAuth + "Content-Length: 1025\r\n\r\n", "HTTP/1.1 413",
       true},
      {"chunked body over the route's limit",
       "PUT /a HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n",
       "HTTP/1.1 413", true},
      {"head over maxHeaderBytes", "GET /a HTTP/1.1\r\nX-Fill: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", true},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400", true},
      {"the client asks to close", "GET /a HTTP/1.1\r\n" + kAuth + "Connection: close\r\n\r\n", "HTTP/1.1 200", true},
  };
  for (const Case& c : cases) {
    Connection connection(Port());
    ASSERT_TRUE(connection.Send(c.request)) << c.name;
    std::string answer = connection.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer;
    if (c.closes) {
      EXPECT_TRUE(connection.ClosedWithin(milliseconds(2000))) << c.name;
      continue;
    }
    // Kept: the next request on the same connection is answered.
    connection.Forget();
    ASSERT_TRUE(connection.Send("GET /next HTTP/1.1\r\n" + kAuth + "\r\n")) << c.name;
    EXPECT_NE(connection.ReadUntil("GET /next").find("GET /next"), std::string::npos) << c.name;
  }
}

// A body is framed by its length or by chunked alone: any other coding is refused (it
// would reach the handler still encoded), and so is a length beside any coding (two
// readings of where the body ends). Either way the connection closes, its framing
// unknown.
TEST_F(HttpServerTest, OnlyTheChunkedCodingFramesABodyAndNeverBesideALength) {
  Start(Limits{});
  const std::string put = "PUT /a HTTP/1.1\r\n" + kAuth;
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunked", put + "Transfer-Encoding: chunked\r\n\r\n" + chunks, "HTTP/1.1 200"},
      {"chunked in capitals", put + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunks, "HTTP/1.1 200"},
      {"gzip, then chunked", put + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, "HTTP/1.1 501"},
      {"gzip and chunked in two fields",
       put + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, "HTTP/1.1 501"},
      {"gzip alone", put + "Transfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 501"},
      {"chunked, then identity, with a length",
       put + "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 400"},
      {"identity with a length", put + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400"},
      {"a length, then chunked", put + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       "HTTP/1.1 400"},
      {"chunked, then a length", put + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunks,
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    Connection connection(Port());
    ASSERT_TRUE(connection.Send(c.request)) << c.name;
    std::string answer = connection.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer;
    if (std::string(c.status) == "HTTP/1.1 200") {
      EXPECT_NE(connection.ReadUntil("PUT /a abc").find("PUT /a abc"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_TRUE(connection.ClosedWithin(milliseconds(2000))) << c.name;
  }
}

TEST_F(HttpServerTest, AContinueIsSentBeforeABodyTheClientWaitsToSend) {
  Start(Limits{});
  Connection connection(Port());
  ASSERT_TRUE(connection.Send("PUT /a HTTP/1.1\r\n" + kAuth + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(connection.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
  ASSERT_TRUE(connection.Send("abc"));
  EXPECT_NE(connection.ReadUntil("PUT /a abc").find("PUT /a abc"), std::string::npos);
}

TEST_F(HttpServerTest, AtTheConnectionLimitTheOldestIdleConnectionGoesAndABusyOneStays) {
  Limits limits;
  limits.maxConnections = 3;
  Start(limits);
  Connection busy(Port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\n" + kAuth + "\r\n"));
  for (int i = 0; i < 300 && gate_.held == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(gate_.held, 1);
  Connection oldIdle(Port());
  Connection halfHead(Port());
  ASSERT_TRUE(halfHead.Send("GET /a HTTP/1.1\r\nX-Slow: "));
  std::this_thread::sleep_for(milliseconds(100));

  Connection newcomer(Port());
  EXPECT_TRUE(oldIdle.ClosedWithin(milliseconds(2000))) << "the oldest idle connection stays";
  ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\n" + kAuth + "\r\n"));
  EXPECT_NE(newcomer.ReadUntil("GET /new").find("GET /new"), std::string::npos);

  Connection another(Port());
  EXPECT_TRUE(halfHead.ClosedWithin(milliseconds(2000))) << "a head without its end is no work in progress";
  gate_.Open();
  EXPECT_NE(busy.ReadUntil("GET /hold").find("GET /hold"), std::string::npos) << "the busy connection was closed";
  Counters counters = server_->Snapshot();
  EXPECT_EQ(counters.closedForRoom, 2u);
}

// Answers refused from the head that the client never reads hold no connection slot:
// whatever the shape of the refusals waiting to be written, a newcomer with credentials
// is answered at the limit.
TEST_F(HttpServerTest, RefusalsFromTheHeadLeaveTheirConnectionsEvictable) {
  std::string gets, puts;
  for (int i = 0; i < 4000; ++i) gets += "GET / HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 2000; ++i) puts += "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"GETs without credentials pipelined past the socket buffers", gets},
      {"small PUTs without credentials pipelined, their bodies read and dropped", puts},
      {"one refusal larger than the socket buffers", "GET /large-refusal HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Limits limits;
    limits.maxConnections = 4;
    Start(limits);
    std::vector<std::unique_ptr<Connection>> pinning;
    for (int i = 0; i < 4; ++i) {
      pinning.push_back(std::make_unique<Connection>(Port(), true));
      pinning.back()->Push(c.bytes, milliseconds(500));
    }
    WaitAnswersStop();
    Connection newcomer(Port());
    ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\n" + kAuth + "\r\n")) << c.name;
    EXPECT_NE(newcomer.ReadUntil("GET /new").find("GET /new"), std::string::npos) << c.name;
  }
}

// At maxHandshakes a TLS connection that begins its handshake closes the oldest one in
// progress: handshakes that stall, after a whole ClientHello or a few of its bytes, hold
// that many TLS states at most, and a prompt handshake still gets through.
TEST_F(HttpServerTest, AtTheHandshakeLimitTheOldestUnfinishedHandshakeGoes) {
  char pattern[] = "/tmp/http-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  PrefServer::CertificateFiles files;
  std::string error;
  ASSERT_TRUE(PrefServer::EnsureServerCertificate(directory, &files, &error)) << error;
  const TlsFiles tls{files.certificate, files.key};
  const std::string hello = Testing::TlsClientHello();
  ASSERT_GT(hello.size(), 11u);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"whole ClientHellos", hello},
      {"the first bytes of a ClientHello", hello.substr(0, 11)},
  };
  for (const Case& c : cases) {
    Limits limits;
    ASSERT_TRUE(SetLimit(limits, "maxHandshakes", "4", &error)) << error;
    Start(limits, &tls);
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(std::make_unique<Connection>(Port()));
      ASSERT_TRUE(stalled.back()->Send(c.bytes)) << c.name;
      // One at a time, so that the server begins them in this order.
      std::this_thread::sleep_for(milliseconds(30));
    }
    std::string answer = TlsExchange(Port(), "GET /after HTTP/1.1\r\n" + kAuth + "Connection: close\r\n\r\n");
    EXPECT_NE(answer.find("GET /after"), std::string::npos) << c.name << ": " << answer;
    // Four came after the first four, and the prompt one after them: the five oldest went.
    for (int i = 0; i < 8; ++i) {
      bool goes = i < 5;
      EXPECT_EQ(stalled[i]->ClosedWithin(milliseconds(goes ? 2000 : 200)), goes) << c.name << ": stalled " << i;
    }
    EXPECT_EQ(server_->Snapshot().closedForHandshakes, 5u) << c.name;
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// writeDeadline is a deadline on progress: a reader that takes bytes steadily gets a large
// answer whole however long it takes, plain, streamed with its length or chunked, and
// one that stops taking them is closed.
TEST_F(HttpServerTest, TheWriteDeadlineBoundsAPauseNotTheWholeAnswer) {
  Limits limits;
  limits.writeDeadline = milliseconds(150);
  Start(limits);
  for (const char* target : {"/large", "/large-stream", "/large-chunks"}) {
    const std::string request = std::string("GET ") + target + " HTTP/1.1\r\n" + kAuth + "Connection: close\r\n\r\n";
    Connection steady(Port(), true);
    ASSERT_TRUE(steady.Send(request)) << target;
    auto start = std::chrono::steady_clock::now();
    std::string answer = steady.ReadPaced(milliseconds(1), milliseconds(20'000));
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(static_cast<size_t>(std::count(answer.begin(), answer.end(), 'z')), kLargeAnswer)
        << target << ": cut after " << took.count() << " ms";
    EXPECT_GT(took, limits.writeDeadline) << target << ": the answer fitted the socket buffers";

    Connection stalled(Port(), true);
    ASSERT_TRUE(stalled.Send(request)) << target;
    std::this_thread::sleep_for(milliseconds(1000));
    answer = stalled.ReadUntil(std::string(1, '\0') + "never", milliseconds(3000));
    EXPECT_TRUE(stalled.ClosedWithin(milliseconds(0))) << target;
    EXPECT_LT(static_cast<size_t>(std::count(answer.begin(), answer.end(), 'z')), kLargeAnswer) << target;
  }
}

TEST_F(HttpServerTest, DeadlinesCloseIdleAndSlowConnections) {
  Limits limits;
  limits.idleTimeout = milliseconds(300);
  limits.headerDeadline = milliseconds(600);
  Start(limits);
  Connection idle(Port());
  Connection slow(Port());
  auto start = std::chrono::steady_clock::now();
  // A byte every 100 ms keeps the idle timer from mattering: the head's deadline counts.
  bool slowClosed = false;
  for (int i = 0; i < 30 && !slowClosed; ++i) {
    slowClosed = !slow.Send("X") || slow.ClosedWithin(milliseconds(100));
  }
  auto slowLived = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slowClosed);
  EXPECT_LT(slowLived, milliseconds(1500));
  EXPECT_TRUE(idle.ClosedWithin(milliseconds(1000)));
  Counters counters = server_->Snapshot();
  EXPECT_EQ(counters.closedIdle, 1u);
  EXPECT_EQ(counters.closedHeaderDeadline, 1u);
}

TEST_F(HttpServerTest, StreamedAnswersGoChunkedAndAShortOneClosesTheConnection) {
  Start(Limits{});
  Connection chunked(Port());
  ASSERT_TRUE(chunked.Send("GET /stream HTTP/1.1\r\n" + kAuth + "\r\n"));
  std::string answer = chunked.ReadUntil("0\r\n\r\n");
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(answer.find("6\r\npiece0\r\n6\r\npiece1\r\n6\r\npiece2\r\n0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_FALSE(chunked.ClosedWithin(milliseconds(200)));

  Connection cut(Port());
  ASSERT_TRUE(cut.Send("GET /short HTTP/1.1\r\n" + kAuth + "\r\n"));
  EXPECT_NE(cut.ReadUntil("Content-Length: 100").find("Content-Length: 100"), std::string::npos);
  EXPECT_TRUE(cut.ClosedWithin(milliseconds(2000))) << "a cut answer left the connection open";
}

TEST(HttpLimits, AreSetByNameWithPositiveWholeNumbers) {
  Limits limits;
  std::string error;
  EXPECT_TRUE(SetLimitAssignment(limits, "idleTimeout=1500", &error)) << error;
  EXPECT_EQ(limits.idleTimeout, milliseconds(1500));
  EXPECT_TRUE(SetLimit(limits, "maxConnections", "77", &error)) << error;
  EXPECT_EQ(limits.maxConnections, 77u);
  const char* refused[] = {"idleTimeout=0", "idleTimeout=-1", "idleTimeout=1s", "idleTimeout=", "noSuchLimit=3",
                           "idleTimeout"};
  for (const char* assignment : refused) {
    EXPECT_FALSE(SetLimitAssignment(limits, assignment, &error)) << assignment;
    EXPECT_FALSE(error.empty()) << assignment;
  }
  EXPECT_EQ(limits.idleTimeout, milliseconds(1500));
  EXPECT_NE(DescribeLimits(Limits{}).find("maxHeaderBytes=16384\n"), std::string::npos);
}

}  // namespace
}  // namespace Varn::Tools::Http
