// HttpServerTest.cpp - the tools' HTTP server over raw sockets: answers from the head
// that keep or close the connection as HTTP says, room made by closing the oldest idle
// connection and never a busy one, streamed answers, and the limits as settings.
#include "HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Varn::Tools::Http {
namespace {

using std::chrono::milliseconds;

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Limits limits) {
    Handlers handlers;
    handlers.onHead = [](const Request& head) {
      HeadVerdict verdict;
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
    server_ = std::make_unique<Server>(limits, std::move(handlers));
    std::string error;
    ASSERT_TRUE(server_->Start("127.0.0.1", 0, nullptr, &error)) << error;
  }
  void TearDown() override {
    gate_.Open();
    if (server_) server_->Stop();
  }
  int Port() const { return server_->Port(); }

  Gate gate_;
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
