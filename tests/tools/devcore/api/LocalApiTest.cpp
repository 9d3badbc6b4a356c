// LocalApiTest.cpp - the development core's local API over loopback sockets, with the
// built plug-in loaded: the event stream's listeners that never read, and what they
// hold meanwhile; the head's verdict on a path spelt with escapes; HEAD on the plug-in's
// routes. The core and its server run in this process; the preference server is one
// that is not there, as no test here reaches it.
#include "api/LocalApi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DevCore.h"
#include "ResidentMemory.h"
#include "core/SettingsFile.h"

namespace Varn::DevCore {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Host::ResidentKiB;
constexpr bool kMemoryChecked = Host::kResidentMemoryChecked;

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

/// One connection to the local API, raw: what goes out is exactly what the test wrote.
class Connection {
 public:
  /// `receiveBuffer` > 0 shrinks the socket's receive window before it connects.
  explicit Connection(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  /// Reads until `done(received)` holds, the server closes, or `most` passes.
  template <class Done>
  std::string ReadUntil(Done done, milliseconds most = milliseconds(5000)) {
    auto deadline = Clock::now() + most;
    while (!done(received_) && Clock::now() < deadline) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }
  /// Takes the first `count` bytes of what was read.
  std::string Consume(size_t count) {
    std::string first = received_.substr(0, count);
    received_.erase(0, count);
    return first;
  }
  /// The first bytes waiting, left unread.
  std::string Peek(size_t most, milliseconds wait) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::string bytes(most, '\0');
    ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_PEEK);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

/// The body of a chunked answer as far as `text` holds whole chunks; the head is skipped.
std::string Unchunked(const std::string& text) {
  size_t at = text.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::string body;
  for (;;) {
    size_t lineEnd = text.find("\r\n", at);
    if (lineEnd == std::string::npos) break;
    size_t size = std::strtoul(text.c_str() + at, nullptr, 16);
    if (size == 0 || lineEnd + 2 + size + 2 > text.size()) break;
    body.append(text, lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  return body;
}

/// One answer as it came: its status line's code, its Content-Length, its body.
struct Answer {
  std::string status;
  std::string length;
  std::string body;
};

/// Reads the next answer off `connection`. An answer to HEAD ends with its head, whatever
/// length it announces: bytes after it belong to the next answer.
Answer ReadAnswer(Connection& connection, bool toHead) {
  Answer answer;
  std::string received = connection.ReadUntil(
      [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }, milliseconds(5000));
  size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return answer;
  std::string head = connection.Consume(headEnd + 4);
  answer.status = head.substr(9, 3);
  size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) answer.length = head.substr(at + 16, head.find("\r\n", at) - at - 16);
  if (toHead) return answer;
  size_t length = std::strtoul(answer.length.c_str(), nullptr, 10);
  connection.ReadUntil([length](const std::string& in) { return in.size() >= length; }, milliseconds(5000));
  answer.body = connection.Consume(length);
  return answer;
}

/// The core with the built plug-in and its local API, for the suite.
class LocalApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "local-api-password";

  static void SetUpTestSuite() {
    Tools::Http::RaiseOpenFileLimit();
    char pattern[] = "/tmp/devcore-localapi-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runDir_ = pattern;
    std::string error;
    // Port 9 (discard) on loopback: nothing listens, so an outside request fails at once.
    std::optional<Settings> settings =
        LoadSettings(VARN_DEFAULT_SETTINGS, {{"server", "https://127.0.0.1:9"}, {"token", "local-api-token"}}, &error);
    ASSERT_TRUE(settings) << error;
    Options options;
    options.pluginPath = VARN_PLUGIN_PATH;
    options.exportName = settings->exportName;
    options.readinessPath = settings->readinessPath;
    options.runDir = runDir_;
    core_ = new DevCore(options);
    for (const auto& [path, json] : settings->resources) core_->SeedResource(path, json);
    ASSERT_TRUE(core_->Start(&error)) << error;
    Tools::Http::Limits limits;
    limits.maxStreams = 40;  // the stalled listeners and one that reads
    api_ = new LocalApi(*core_, "devcore", kPassword, ConsoleFiles{}, nullptr, limits);
    ASSERT_TRUE(api_->Start(0, &error)) << error;
  }
  static void TearDownTestSuite() {
    if (api_) api_->Stop();
    delete api_;
    api_ = nullptr;
    if (core_) core_->Stop();
    delete core_;
    core_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(runDir_, ignored);
  }
  void SetUp() override { ASSERT_NE(api_, nullptr); }

  static std::string Authorization() { return "Authorization: Basic " + Base64(std::string("devcore:") + kPassword) + "\r\n"; }
  static int Port() { return api_->Port(); }

  static std::string runDir_;
  static DevCore* core_;
  static LocalApi* api_;
};

std::string LocalApiTest::runDir_;
DevCore* LocalApiTest::core_ = nullptr;
LocalApi* LocalApiTest::api_ = nullptr;

// Listeners that catch up from the start and never read hold the history's records by
// reference, not copies of them: the listeners together cost less than the history
// itself, whichever event they start after. Mended: each listener's catch-up was built
// into one piece and the chunk framing copied it again, both kept until the write
// deadline; 32 listeners after 17 resources of 1 MB took the core from 157 MB to 1.5 GB.
TEST_F(LocalApiTest, StalledListenersHoldTheEventRecordsByReference) {
  const std::string resource = "{\"data\":\"" + std::string(1'000'000 - 11, 'x') + "\"}";
  for (int i = 0; i < 17; ++i) {
    std::string error;
    ASSERT_TRUE(core_->PutResource("/load/v1/r" + std::to_string(i), resource, &error)) << error;
  }
  const uint64_t newest = core_->Events().After(0, 0).back().sequence;
  // Where the listeners start: the whole history, its second half, no Last-Event-ID.
  const std::string starts[] = {"Last-Event-ID: 0\r\n", "Last-Event-ID: " + std::to_string(newest - 8) + "\r\n", ""};

  const long before = ResidentKiB();
  std::vector<std::unique_ptr<Connection>> listeners;
  for (int i = 0; i < 32; ++i) {
    listeners.push_back(std::make_unique<Connection>(Port(), 4096));
    ASSERT_TRUE(listeners.back()->Send("GET /devcore/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Authorization() +
                                       starts[i % std::size(starts)] + "\r\n"));
  }
  long peak = before;
  for (auto end = Clock::now() + milliseconds(1500); Clock::now() < end;) {
    peak = std::max(peak, ResidentKiB());
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    EXPECT_EQ(listeners[i]->Peek(12, milliseconds(2000)), "HTTP/1.1 200") << "listener " << i;
  }
  std::printf("resident memory %ld KiB before the listeners, at most %ld KiB while they stall\n", before, peak);
  if (kMemoryChecked) {
    EXPECT_LT(static_cast<size_t>(peak - before) * 1024, kStreamHistoryBytes);
  }

  // One that reads gets every record of the history whole, each after its number.
  std::string expected;
  for (const StreamEvent& event : core_->Events().After(0, 0))
    expected += "id: " + std::to_string(event.sequence) + "\ndata: " + event.Json() + "\n\n";
  Connection reader(Port());
  ASSERT_TRUE(reader.Send("GET /devcore/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Authorization() +
                          "Last-Event-ID: 0\r\n\r\n"));
  const std::string last = "id: " + std::to_string(newest) + "\n";
  std::string body = Unchunked(reader.ReadUntil(
      [&](const std::string& received) {
        return received.size() > expected.size() && received.ends_with("\n\n\r\n") &&
               received.rfind(last) != std::string::npos;
      },
      milliseconds(20000)));
  EXPECT_TRUE(body.starts_with(expected)) << body.size() << " bytes of " << expected.size();
}

// A head is judged on its path as the router takes it, percent-decoded: a resource PUT
// without a length answers 411 and one over 1 MiB 413, a body over an endpoint's limit
// 413, all from the head with the body unsent, however the path spells "/devcore/".
// Mended: the head was judged on the raw path, so "/%64evcore/resources/..." chunked
// was read and stored, and 60 MB to "/%64evcore/log" were read whole for a 404.
TEST_F(LocalApiTest, HeadsAreJudgedOnThePathTheRouterTakes) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string resourceOver = "Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n";
  const std::string sixtyMegabytes = "Content-Length: 60000000\r\n";
  const std::string endpointOver = "Content-Length: " + std::to_string(Tools::Http::kMaxBodyReadToRefuse + 1) + "\r\n";
  // A chunked row sends its body at once, as a client that does not wait would; the
  // others send the head alone, and their answer must come without the body.
  const struct {
    const char* target;
    const std::string& length;
    const char* status;
  } rows[] = {
      {"/devcore/resources/probe/v1/x", chunked, "HTTP/1.1 411"},
      {"/%64evcore/resources/probe/v1/x", chunked, "HTTP/1.1 411"},
      {"/devcore/%72esources/probe/v1/x", chunked, "HTTP/1.1 411"},
      {"/devcore/resources%2Fprobe/v1/x", chunked, "HTTP/1.1 411"},
      {"/devcore/resources/probe/v1/x", resourceOver, "HTTP/1.1 413"},
      {"/%64%65%76%63%6F%72%65/resources/probe/v1/x", resourceOver, "HTTP/1.1 413"},
      {"/devcore/log", sixtyMegabytes, "HTTP/1.1 413"},
      {"/%64evcore/log", sixtyMegabytes, "HTTP/1.1 413"},
      {"/devcore/%6cog", sixtyMegabytes, "HTTP/1.1 413"},
      {"/devcore/no-such-endpoint", endpointOver, "HTTP/1.1 413"},
      {"/%64evcore/no-such-endpoint", endpointOver, "HTTP/1.1 413"},
  };
  for (const auto& row : rows) {
    Connection connection(Port());
    ASSERT_TRUE(connection.Send(std::string("PUT ") + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                Authorization() + "Content-Type: application/json\r\n" + row.length + "\r\n" +
                                (&row.length == &chunked ? "2\r\n{}\r\n0\r\n\r\n" : "")));
    std::string answer = connection.ReadUntil(
        [](const std::string& received) { return received.find("\r\n\r\n") != std::string::npos; },
        milliseconds(3000));
    EXPECT_EQ(answer.substr(0, 12), row.status) << row.target << " with " << row.length;
  }
  EXPECT_FALSE(core_->GetResource("/probe/v1/x")) << "a body was stored";
}

// HEAD on the plug-in's GET routes answers as GET does, the same status and length, with
// no body: the request after it on the same connection gets its own answer next. A
// route without GET answers 404 to both. Mended: HEAD on a plug-in route answered 404
// while GET answered 200; the core's own endpoints already answered HEAD as GET.
TEST_F(LocalApiTest, HeadOnThePluginsRoutesAnswersAsGetWithoutTheBody) {
  const struct {
    const char* route;
    const char* status;
    bool lengthOfGet;  // a 404 names the method in its message
    int slack;         // the failed connection's message counts its milliseconds
  } rows[] = {
      {"player-preferences-ready", "200", true, 0},
      {"preference/game", "500", true, 3},  // the server is not there
      {"preference/game?hash=abc", "500", true, 3},
      {"preference", "404", false, 0},  // PUT alone
      {"hash", "404", false, 0},        // POST alone
  };
  Connection connection(Port());
  for (const auto& row : rows) {
    const std::string target = std::string("/pex-player-preferences/v1/") + row.route;
    const std::string head = " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Authorization() + "\r\n";
    ASSERT_TRUE(connection.Send("GET" + head));
    Answer get = ReadAnswer(connection, false);
    ASSERT_TRUE(connection.Send("HEAD" + head));
    Answer answered = ReadAnswer(connection, true);
    EXPECT_EQ(get.status, row.status) << row.route << ": " << get.body;
    EXPECT_EQ(answered.status, get.status) << row.route;
    if (row.lengthOfGet && row.slack == 0) {
      EXPECT_EQ(answered.length, get.length) << row.route;
    } else if (row.lengthOfGet) {
      EXPECT_LE(std::abs(std::atoi(answered.length.c_str()) - std::atoi(get.length.c_str())), row.slack) << row.route;
    }
  }
  // Had a HEAD's body gone out, this would read it as the start of the next answer.
  ASSERT_TRUE(connection.Send("GET /pex-player-preferences/v1/player-preferences-ready HTTP/1.1\r\nHost: "
                              "127.0.0.1\r\n" + Authorization() + "\r\n"));
  Answer last = ReadAnswer(connection, false);
  EXPECT_EQ(last.status, "200");
  EXPECT_TRUE(last.body == "true" || last.body == "false") << last.body;
}

}  // namespace
}  // namespace Varn::DevCore
