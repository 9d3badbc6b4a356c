// HostileClientsTest.cpp - the local API and the stand-in server while loopback clients
// without credentials hold idle connections, send a head a byte a second, send header
// lines without end, or never finish a TLS handshake: the authenticated ready, save and
// fetch stay quick, memory stays bounded, and every such connection is closed by its
// limit. The core, its plug-in and the server run in this process, with short limits so
// that the test takes seconds. Then sockets without credentials that pipeline requests
// and never read, one for every slot of a local API, and TLS clients that send their
// ClientHello and stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "PreferenceServer.h"
#include "TlsClientHello.h"
#include "api/LocalApi.h"
#include "core/DevCore.h"
#include "ResidentMemory.h"
#include "core/SettingsFile.h"
#include "documents/DocumentBrowser.h"

namespace Varn::DevCore {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kToken = "hostile-token";
constexpr const char* kPrefix = "/pex-player-preferences/v1/";
constexpr const char* kSave = R"({"type":"hostile","version":"1","data":"volume=7"})";
constexpr int kIdle = 1000;
constexpr int kSlow = 200;
constexpr int kEndless = 4;
// The functional bound of an authenticated answer under this load. Under an emulated
// CPU (the i386 build runs in qemu-i386) every instruction costs several: a save alone
// takes some 100 ms there.
// A sanitizer's checks on every access cost some three times the plain build's time.
#ifdef VARN_EMULATED
constexpr milliseconds kAnswerBound{500};
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kAnswerBound{200};
#else
constexpr milliseconds kAnswerBound{50};
#endif
// A starved server is slow on every answer (whole seconds); a machine shared with other
// jobs may stall one answer now and then (a scheduler slice, a disk flush). So each
// route may have one answer per phase above the bound, none above ten times it.
constexpr milliseconds kAnswerCeiling = 10 * kAnswerBound;
constexpr int kStraysAllowed = 1;
// Growth of the process's resident memory (core, plug-in and both servers) while the
// hostile connections are open: each holds at most its head's buffer.
constexpr long kMaxGrowthKiB = 48 * 1024;
using Host::ResidentKiB;
constexpr bool kMemoryChecked = Host::kResidentMemoryChecked;

Tools::Http::Limits ShortLimits() {
  Tools::Http::Limits limits;
  limits.maxHeaderBytes = 8 * 1024;
  limits.headerDeadline = milliseconds(2500);
  limits.idleTimeout = milliseconds(3000);
  limits.handshakeDeadline = milliseconds(2500);
  return limits;
}


/// A narrow connection has a small receive window and small segments: the server's
/// send buffer for it stays small, so its writes wait as soon as the client stops reading.
int Connect(int port, bool narrow = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && narrow) {
    int window = 4096, segment = 536;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

/// A client that misbehaves, and what it saw of the server.
struct Hostile {
  enum Kind { Idle, Slow, Endless } kind;
  int fd = -1;
  Clock::time_point opened;
  Clock::time_point closed{};  ///< when the server closed it; epoch while open
  std::string received;         ///< the first bytes of what the server answered
};

/// Opens the misbehaving connections and keeps them misbehaving on a thread of its own
/// until each is closed by the server or `until` passes.
class HostileCrowd {
 public:
  HostileCrowd(int port, const std::string& slowBytes, const std::string& endlessBytes)
      : slowBytes_(slowBytes), endlessBytes_(endlessBytes) {
    auto open = [&](Hostile::Kind kind, int count) {
      for (int i = 0; i < count; ++i) {
        Hostile h{kind};
        h.fd = Connect(port);
        h.opened = Clock::now();
        if (h.fd < 0) continue;
        ::fcntl(h.fd, F_SETFL, O_NONBLOCK);
        clients_.push_back(std::move(h));
      }
    };
    open(Hostile::Idle, kIdle);
    open(Hostile::Slow, kSlow);
    open(Hostile::Endless, kEndless);
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileCrowd() {
    stop_ = true;
    thread_.join();
    for (Hostile& h : clients_) {
      if (h.fd >= 0) ::close(h.fd);
    }
  }
  size_t Opened(Hostile::Kind kind) const {
    size_t n = 0;
    for (const Hostile& h : clients_) n += h.kind == kind ? 1 : 0;
    return n;
  }
  /// Waits until every connection is closed, or `most` passes; then the thread is done.
  void WaitAllClosed(milliseconds most) {
    auto deadline = Clock::now() + most;
    while (open_.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
  }
  const std::vector<Hostile>& Clients() const { return clients_; }

 private:
  void Run() {
    open_ = clients_.size();
    auto nextSlowByte = Clock::now();
    size_t slowOffset = 0;
    std::vector<pollfd> polls;
    while (!stop_ && open_ > 0) {
      bool slowTurn = Clock::now() >= nextSlowByte;
      if (slowTurn) nextSlowByte += milliseconds(1000);
      polls.clear();
      for (Hostile& h : clients_) {
        short events = POLLIN;
        if (h.kind == Hostile::Endless) events |= POLLOUT;
        polls.push_back({h.closed == Clock::time_point{} ? h.fd : -1, events, 0});
      }
      ::poll(polls.data(), polls.size(), 20);
      for (size_t i = 0; i < clients_.size(); ++i) {
        Hostile& h = clients_[i];
        if (h.closed != Clock::time_point{}) continue;
        bool gone = false;
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[4096];
          ssize_t n = ::recv(h.fd, buffer, sizeof buffer, 0);
          if (n > 0 && h.received.size() < 256) h.received.append(buffer, static_cast<size_t>(n));
          gone = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (!gone && h.kind == Hostile::Slow && slowTurn) {
          // One byte of a head that never ends, a second apart.
          char byte = slowBytes_[slowOffset % slowBytes_.size()];
          gone = ::send(h.fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
        }
        if (!gone && h.kind == Hostile::Endless && (polls[i].revents & POLLOUT)) {
          gone = ::send(h.fd, endlessBytes_.data(), endlessBytes_.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN;
        }
        if (gone) {
          h.closed = Clock::now();
          --open_;
        }
      }
      if (slowTurn) ++slowOffset;
    }
  }

  std::string slowBytes_;
  std::string endlessBytes_;
  std::vector<Hostile> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
};

struct Answer {
  int status = 0;
  std::string body;
  milliseconds took{0};
};

/// An authenticated client of the local API on one kept connection.
class Client {
 public:
  Client(int port, std::string authorization) : port_(port), authorization_(std::move(authorization)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto start = Clock::now();
    // A kept connection that the server closed while it was idle (its idle timeout) is
    // readable with nothing to read: the next request goes on a new one, as a client's
    // would.
    pollfd readable{fd_, POLLIN, 0};
    if (fd_ >= 0 && ::poll(&readable, 1, 0) > 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) fd_ = Connect(port_);
    Answer answer;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return answer;
    }
    std::string in;
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Read(&in)) return answer;
    }
    size_t lengthAt = in.find("Content-Length: ");
    size_t length = lengthAt < headEnd ? std::strtoul(in.c_str() + lengthAt + 16, nullptr, 10) : 0;
    while (in.size() < headEnd + 4 + length) {
      if (!Read(&in)) return answer;
    }
    answer.status = std::atoi(in.c_str() + 9);
    answer.body = in.substr(headEnd + 4, length);
    answer.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return answer;
  }

 private:
  bool Read(std::string* in) {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in->append(buffer, static_cast<size_t>(n));
    return true;
  }
  int port_;
  std::string authorization_;
  int fd_ = -1;
};

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

/// One core, its local API and the embedded server, with short limits, for the suite.
class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Tools::Http::RaiseOpenFileLimit();
    char pattern[] = "/tmp/devcore-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runDir_ = pattern;
    std::string error;
    store_ = PrefServer::SqlitePreferenceStore::Open(runDir_ + "/preferences.sqlite3", &error);
    ASSERT_TRUE(store_) << error;
    server_ = new PrefServer::PreferenceServer();
    PrefServer::PreferenceServerOptions options;
    options.runDirectory = runDir_;
    options.token = kToken;
    options.store = store_;
    options.limits = ShortLimits();
    ASSERT_TRUE(server_->Start(options, &error)) << error;
    std::optional<Settings> settings =
        LoadSettings(VARN_DEFAULT_SETTINGS, {{"server", server_->BaseUrl()}, {"token", kToken}}, &error);
    ASSERT_TRUE(settings) << error;
    Options core;
    core.pluginPath = VARN_PLUGIN_PATH;
    core.exportName = settings->exportName;
    core.readinessPath = settings->readinessPath;
    core.runDir = runDir_;
    core.caFile = server_->CertificatePath();
    core_ = new DevCore(core);
    for (const auto& [path, json] : settings->resources) core_->SeedResource(path, json);
    ASSERT_TRUE(core_->Start(&error)) << error;
    documents_ = new DocumentBrowser(store_);
    api_ = new LocalApi(*core_, "devcore", "hostile-password", ConsoleFiles{}, documents_, ShortLimits());
    ASSERT_TRUE(api_->Start(0, &error)) << error;
    client_ = new Client(api_->Port(), "Basic " + Base64("devcore:hostile-password"));
    for (int i = 0; i < 300 && client_->Call("GET", std::string(kPrefix) + "player-preferences-ready").body != "true"; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    // The first save and fetch of a type (the server's first connection and TLS session,
    // the store's first row) are not what is measured.
    client_->Call("PUT", std::string(kPrefix) + "preference", kSave);
    client_->Call("GET", std::string(kPrefix) + "preference/hostile");
  }
  static void TearDownTestSuite() {
    delete client_;
    if (api_) api_->Stop();
    delete api_;
    delete documents_;
    if (core_) core_->Stop();
    delete core_;
    if (server_) server_->Stop();
    delete server_;
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(runDir_, ignored);
  }

  /// Ready, save and fetch in turn for about `span`, ten rounds at least, through
  /// `client` (the suite's when null). Every answer must be the right one and quick (see
  /// kStraysAllowed).
  static void ExpectQuickAnswers(milliseconds span, const char* while_, Client* client = nullptr) {
    Client& calls = client ? *client : *client_;
    const char* names[] = {"ready", "save", "fetch"};
    milliseconds slowest[3] = {};
    int strays[3] = {};
    int rounds = 0;
    auto end = Clock::now() + span;
    while (Clock::now() < end || rounds < 10) {
      Answer ready = calls.Call("GET", std::string(kPrefix) + "player-preferences-ready");
      Answer saved = calls.Call("PUT", std::string(kPrefix) + "preference", kSave);
      Answer fetched = calls.Call("GET", std::string(kPrefix) + "preference/hostile");
      ASSERT_EQ(ready.status, 200) << while_;
      ASSERT_EQ(ready.body, "true") << while_;
      ASSERT_EQ(saved.status, 200) << while_ << ": " << saved.body;
      ASSERT_EQ(fetched.status, 200) << while_ << ": " << fetched.body;
      ASSERT_NE(fetched.body.find("volume=7"), std::string::npos) << while_;
      const Answer* answers[] = {&ready, &saved, &fetched};
      for (int i = 0; i < 3; ++i) {
        slowest[i] = std::max(slowest[i], answers[i]->took);
        strays[i] += answers[i]->took >= kAnswerBound ? 1 : 0;
      }
      ++rounds;
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::printf("%s: %d rounds, slowest ready %lld ms, save %lld ms, fetch %lld ms (bound %lld ms; above it: %d, %d, %d)\n",
                while_, rounds, static_cast<long long>(slowest[0].count()), static_cast<long long>(slowest[1].count()),
                static_cast<long long>(slowest[2].count()), static_cast<long long>(kAnswerBound.count()), strays[0],
                strays[1], strays[2]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_LE(strays[i], kStraysAllowed) << names[i] << " " << while_;
      EXPECT_LT(slowest[i], kAnswerCeiling) << names[i] << " " << while_;
    }
  }

  /// Each connection closed by the server, no later than its limit allows (with a
  /// second of slack for a loaded machine).
  static void ExpectClosedByLimits(const HostileCrowd& crowd, milliseconds idleLimit, milliseconds slowLimit,
                                   bool answered431) {
    const milliseconds slack(1500);
    size_t idleOpen = 0, slowOpen = 0, endlessOpen = 0, endlessWithout431 = 0;
    for (const Hostile& h : crowd.Clients()) {
      bool closed = h.closed != Clock::time_point{};
      auto lived = closed ? std::chrono::duration_cast<milliseconds>(h.closed - h.opened) : milliseconds::max();
      switch (h.kind) {
        case Hostile::Idle: idleOpen += lived > idleLimit + slack ? 1 : 0; break;
        case Hostile::Slow: slowOpen += lived > slowLimit + slack ? 1 : 0; break;
        case Hostile::Endless:
          endlessOpen += closed ? 0 : 1;
          endlessWithout431 += h.received.rfind("HTTP/1.1 431", 0) == 0 ? 0 : 1;
          break;
      }
    }
    EXPECT_EQ(crowd.Opened(Hostile::Idle), static_cast<size_t>(kIdle));
    EXPECT_EQ(crowd.Opened(Hostile::Slow), static_cast<size_t>(kSlow));
    EXPECT_EQ(idleOpen, 0u) << "idle connections not closed in time";
    EXPECT_EQ(slowOpen, 0u) << "slow connections not closed in time";
    EXPECT_EQ(endlessOpen, 0u) << "endless heads not closed";
    if (answered431) {
      EXPECT_EQ(endlessWithout431, 0u) << "endless heads not answered 431";
    }
  }

  /// Waits until the server has taken every hostile connection (and the first bytes
  /// sent on them): from then on they are open, which is the load measured.
  template <class CountersOf>
  static void WaitAccepted(CountersOf countersOf, uint64_t acceptedBefore, const HostileCrowd& crowd) {
    const uint64_t all = acceptedBefore + crowd.Clients().size();
    auto deadline = Clock::now() + milliseconds(10'000);
    while (countersOf().accepted < all && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(200));
  }

  /// Waits until the bytes that the sockets still have to send stop changing: the server
  /// has read of them what it is going to read.
  static void WaitSendQueuesSettle(const std::vector<int>& fds) {
    long last = -1;
    for (int round = 0; round < 50; ++round) {
      long queued = 0;
      for (int fd : fds) {
        int bytes = 0;
        ::ioctl(fd, SIOCOUTQ, &bytes);
        queued += bytes;
      }
      if (queued == last) return;
      last = queued;
      std::this_thread::sleep_for(milliseconds(300));
    }
  }

  static std::string runDir_;
  static std::shared_ptr<PrefServer::PreferenceStore> store_;
  static PrefServer::PreferenceServer* server_;
  static DevCore* core_;
  static DocumentBrowser* documents_;
  static LocalApi* api_;
  static Client* client_;
};

std::string HostileClients::runDir_;
std::shared_ptr<PrefServer::PreferenceStore> HostileClients::store_;
PrefServer::PreferenceServer* HostileClients::server_ = nullptr;
DevCore* HostileClients::core_ = nullptr;
DocumentBrowser* HostileClients::documents_ = nullptr;
LocalApi* HostileClients::api_ = nullptr;
Client* HostileClients::client_ = nullptr;

const std::string kSlowHead = "GET /pex-player-preferences/v1/player-preferences-ready HTTP/1.1\r\nX-Slow: ";
const std::string kEndlessLine = "X-Fill: " + std::string(8000, 'a') + "\r\n";

TEST_F(HostileClients, LocalApiAnswersWhileConnectionsWithoutCredentialsMisbehave) {
  ASSERT_NE(client_, nullptr);
  ExpectQuickAnswers(milliseconds(300), "before");
  long before = ResidentKiB();
  Tools::Http::Counters start = api_->Counters();
  HostileCrowd crowd(api_->Port(), kSlowHead, "GET / HTTP/1.1\r\n" + kEndlessLine);
  WaitAccepted([] { return api_->Counters(); }, start.accepted, crowd);
  ExpectQuickAnswers(milliseconds(1500), "local API under hostile clients");
  long during = ResidentKiB();
  std::printf("resident memory %ld KiB before, %ld KiB with the hostile connections open\n", before, during);
  if (kMemoryChecked) {
    EXPECT_LT(during - before, kMaxGrowthKiB);
  }
  const Tools::Http::Limits limits = ShortLimits();
  crowd.WaitAllClosed(limits.idleTimeout + milliseconds(4000));
  ExpectClosedByLimits(crowd, limits.idleTimeout, limits.headerDeadline, true);
  Tools::Http::Counters end = api_->Counters();
  EXPECT_GE(end.closedIdle - start.closedIdle, static_cast<uint64_t>(kIdle));
  EXPECT_GE(end.closedHeaderDeadline - start.closedHeaderDeadline, static_cast<uint64_t>(kSlow));
  EXPECT_GE(end.closedHeaderTooLarge - start.closedHeaderTooLarge, static_cast<uint64_t>(kEndless));
  ExpectQuickAnswers(milliseconds(300), "after");
}

/// Sockets without credentials that each pipeline 4,000 requests and never read, one for
/// every slot of a local API with 64: their refusals wait to be written, and
/// authenticated requests still get in and answer quickly.
TEST_F(HostileClients, LocalApiAnswersWhilePipeliningSocketsHoldEverySlot) {
  ASSERT_NE(client_, nullptr);
  constexpr int kSlots = 64;
  Tools::Http::Limits limits = ShortLimits();
  limits.maxConnections = kSlots;
  LocalApi narrowApi(*core_, "devcore", "hostile-password", ConsoleFiles{}, documents_, limits);
  std::string error;
  ASSERT_TRUE(narrowApi.Start(0, &error)) << error;
  std::string pipeline;
  for (int i = 0; i < 4000; ++i) pipeline += "GET / HTTP/1.1\r\n\r\n";
  long before = ResidentKiB();
  std::vector<int> pinning;
  for (int i = 0; i < kSlots; ++i) {
    int fd = Connect(narrowApi.Port(), true);
    ASSERT_GE(fd, 0);
    pinning.push_back(fd);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL);
  }
  WaitSendQueuesSettle(pinning);
  Client client(narrowApi.Port(), "Basic " + Base64("devcore:hostile-password"));
  ExpectQuickAnswers(milliseconds(1500), "local API with every slot taken by pipelining sockets", &client);
  long during = ResidentKiB();
  std::printf("resident memory %ld KiB before, %ld KiB with the pipelining sockets open\n", before, during);
  if (kMemoryChecked) {
    EXPECT_LT(during - before, kMaxGrowthKiB);
  }
  for (int fd : pinning) ::close(fd);
  narrowApi.Stop();
}

/// TLS clients that never finish their handshake, against the server the plug-in
/// saves to and fetches from: idle ones, ones sending a ClientHello a byte a second,
/// and ones sending bytes that are no handshake at all.
TEST_F(HostileClients, StandInServerServesWhileHandshakesNeverFinish) {
  ASSERT_NE(client_, nullptr);
  long before = ResidentKiB();
  Tools::Http::Counters start = server_->Counters();
  // A TLS record header of a ClientHello that announces more than ever comes.
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  HostileCrowd crowd(server_->Port(), hello, std::string(4096, '\x16'));
  WaitAccepted([] { return server_->Counters(); }, start.accepted, crowd);
  ExpectQuickAnswers(milliseconds(1500), "stand-in server under unfinished handshakes");
  long during = ResidentKiB();
  std::printf("resident memory %ld KiB before, %ld KiB with the hostile connections open\n", before, during);
  if (kMemoryChecked) {
    EXPECT_LT(during - before, kMaxGrowthKiB);
  }
  const Tools::Http::Limits limits = ShortLimits();
  crowd.WaitAllClosed(limits.handshakeDeadline + milliseconds(4000));
  ExpectClosedByLimits(crowd, limits.handshakeDeadline, limits.handshakeDeadline, false);
  Tools::Http::Counters end = server_->Counters();
  // The slow ones past maxHandshakes go as soon as they begin, for room.
  EXPECT_GE(end.closedHandshakeDeadline - start.closedHandshakeDeadline + end.closedForHandshakes -
                start.closedForHandshakes,
            static_cast<uint64_t>(kIdle + kSlow));
  ExpectQuickAnswers(milliseconds(300), "after");
}

/// TLS clients that send a whole ClientHello and stop, 2,000 at once, against the
/// stand-in server: at most maxHandshakes of them hold TLS state (the server's answer to
/// the hello, its keys and buffers) at a time, so memory stays bounded, the plug-in's
/// saves and fetches stay quick, and each is closed by the handshake limit or its
/// deadline.
TEST_F(HostileClients, StandInServerServesWhileClientHellosStall) {
  ASSERT_NE(client_, nullptr);
#ifdef VARN_EMULATED
  constexpr uint64_t kStalled = 50;  // each costs the emulated server some 180 ms
#else
  constexpr uint64_t kStalled = 2000;
#endif
  const std::string hello = Testing::TlsClientHello();
  ASSERT_FALSE(hello.empty());
  const Tools::Http::Limits limits = ShortLimits();
  long before = ResidentKiB();
  Tools::Http::Counters start = server_->Counters();
  auto closedOf = [&start](const Tools::Http::Counters& c) {
    return c.closedHandshakeDeadline - start.closedHandshakeDeadline + c.closedForHandshakes -
           start.closedForHandshakes;
  };
  std::vector<int> stalled;
  for (uint64_t i = 0; i < kStalled; ++i) {
    int fd = Connect(server_->Port());
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  // Each hello costs the server's I/O thread a key exchange and a signature (5 s for
  // 4,000 of them on x86-64), and it accepts the next connection only between them: the
  // answers are timed once it has taken every one.
  for (auto deadline = Clock::now() + milliseconds(60'000);
       server_->Counters().accepted < start.accepted + kStalled && Clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(200));
  ExpectQuickAnswers(milliseconds(1500), "stand-in server under stalled ClientHellos");
  long during = ResidentKiB();
  Tools::Http::Counters end = server_->Counters();
  for (auto deadline = Clock::now() + limits.handshakeDeadline + milliseconds(4000);
       closedOf(end) < kStalled && Clock::now() < deadline; end = server_->Counters()) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  long after = ResidentKiB();
  std::printf("resident memory %ld KiB before, %ld KiB with the stalled handshakes open, %ld KiB once closed\n", before,
              during, after);
  if (kMemoryChecked) {
    EXPECT_LT(during - before, kMaxGrowthKiB);
    EXPECT_LT(after - before, kMaxGrowthKiB) << "memory not given back once they closed";
  }
  EXPECT_GE(closedOf(end), kStalled) << "stalled handshakes not closed in time";
#ifndef VARN_EMULATED
  // Under emulation the server takes hellos more slowly than handshakeDeadline closes
  // them: fewer than maxHandshakes are ever in progress.
  EXPECT_GE(end.closedForHandshakes - start.closedForHandshakes, kStalled - limits.maxHandshakes);
#endif
  for (int fd : stalled) ::close(fd);
  ExpectQuickAnswers(milliseconds(300), "after");
}

/// Endless header lines over a finished TLS handshake: 431, and the connection closed.
TEST_F(HostileClients, StandInServerRefusesEndlessHeadsOverTls) {
  ASSERT_NE(server_, nullptr);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  std::string seen[kEndless];
  for (int i = 0; i < kEndless; ++i) {
    senders.emplace_back([&, i] {
      int fd = Connect(server_->Port());
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        std::string head = "GET / HTTP/1.1\r\n";
        SSL_write(ssl, head.data(), static_cast<int>(head.size()));
        // Four times the limit: the server answers once it has read past it, and drops
        // the rest while it closes.
        for (int line = 0; line < 4; ++line) {
          if (SSL_write(ssl, kEndlessLine.data(), static_cast<int>(kEndlessLine.size())) <= 0) break;
        }
        char answer[32] = {};
        int read = SSL_read(ssl, answer, sizeof answer - 1);
        seen[i] = read > 0 ? std::string(answer) : "read " + std::to_string(SSL_get_error(ssl, read));
        if (seen[i].rfind("HTTP/1.1 431", 0) == 0) ++refused;
      } else {
        seen[i] = "no handshake";
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  for (std::thread& sender : senders) sender.join();
  SSL_CTX_free(context);
  EXPECT_EQ(refused.load(), kEndless) << seen[0] << " | " << seen[1] << " | " << seen[2] << " | " << seen[3];
}

}  // namespace
}  // namespace Varn::DevCore
