// CurlTransportTest.cpp - the development core's outside requests against a server in
// this process: answers copied whole, methods and bodies sent as the record says, and
// every way of getting no answer with its connection status.
#include "core/CurlTransport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "abi/AnswerLimits.h"

namespace Varn::DevCore {
namespace {

using namespace Varn::Client;

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hi", "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("X-From: " + req.get_header_value("X-From"), "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

/// A loopback port nothing listens on: taken from the system, then given back.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Outcome {
  int32_t connectionStatus;
  uint32_t status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Outcome Send(const CurlTransport& transport, HttpMethod method, const std::string& url, const std::string& body,
             uint32_t seconds) {
  HttpRequestRecord request{};
  request.method = HttpMethodCode(method);
  request.url = url.c_str();
  HostHeader header{"X-From", "test"};
  request.headers = &header;
  request.headerCount = 1;
  request.body = reinterpret_cast<const uint8_t*>(body.data());
  request.bodyLength = static_cast<uint32_t>(body.size());
  request.timeoutSeconds = seconds;
  request.verifiesCertificate = 1;
  HttpResponseRecord response{};
  transport.Send(&response, &request);
  Outcome outcome{response.connectionStatus, response.status,
                  response.body ? std::string(reinterpret_cast<const char*>(response.body), response.bodyLength) : ""};
  for (uint32_t i = 0; i < response.headerCount; ++i)
    outcome.headers.emplace_back(response.headers[i].name, response.headers[i].value);
  EXPECT_NE(response.release, nullptr);
  response.release(&response);
  return outcome;
}

// An answer arrives whole: status, headers and body; the method and body go out as the
// record gives them, HEAD without a body.
TEST_F(CurlTransportTest, CopiesAnswersWhole) {
  std::vector<std::string> lines;
  CurlTransport transport("", [&](const std::string& line) { lines.push_back(line); });
  const struct {
    HttpMethod method;
    const char* path;
    const char* body;
    uint32_t status;
    const char* answer;
  } rows[] = {
      {HttpMethod::Get, "/hello", "", 200, "hi"},
      {HttpMethod::Head, "/hello", "", 200, ""},
      {HttpMethod::Post, "/echo", "abc", 201, "POST abc"},
      {HttpMethod::Put, "/echo", "{\"a\":1}", 201, "PUT {\"a\":1}"},
      {HttpMethod::Delete, "/echo", "", 201, "DELETE "},
      {HttpMethod::Get, "/missing", "", 404, ""},
  };
  for (const auto& row : rows) {
    Outcome outcome = Send(transport, row.method, Url(row.path), row.body, 5);
    EXPECT_EQ(outcome.connectionStatus, kConnectionAnswered) << row.path;
    EXPECT_EQ(outcome.status, row.status) << HttpMethodText(row.method) << " " << row.path;
    EXPECT_EQ(outcome.body, row.answer) << HttpMethodText(row.method) << " " << row.path;
  }
  Outcome hello = Send(transport, HttpMethod::Get, Url("/hello"), "", 5);
  bool tagged = false;
  for (const auto& [name, value] : hello.headers) tagged = tagged || (name == "X-Test" && value == "yes");
  EXPECT_TRUE(tagged) << "the answer's headers come along";
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[http] GET " + Url("/hello") + " -> 200 (")) << lines.back();
}

// No answer: a refused connection, a scheme other than http and https, and a server
// slower than the request's seconds, each with an error text as the body.
TEST_F(CurlTransportTest, ReportsEveryWayOfGettingNoAnswer) {
  std::vector<std::string> lines;
  CurlTransport transport("", [&](const std::string& line) { lines.push_back(line); });
  int closedPort = FreePort();
  const struct {
    std::string url;
    uint32_t seconds;
    int32_t connectionStatus;
  } rows[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", 5, kConnectionFailed},
      {"file:///etc/hostname", 5, kConnectionFailed},
      {"gopher://127.0.0.1/", 5, kConnectionFailed},
      {Url("/slow"), 1, kConnectionTimedOut},
  };
  for (const auto& row : rows) {
    Outcome outcome = Send(transport, HttpMethod::Get, row.url, "", row.seconds);
    EXPECT_EQ(outcome.connectionStatus, row.connectionStatus) << row.url;
    EXPECT_EQ(outcome.status, 0u) << row.url;
    EXPECT_FALSE(outcome.body.empty()) << row.url << ": the error text";
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" -> no answer: "), std::string::npos) << lines.back();
  }
}

// An answer longer than the plug-in reads is no answer: receiving stops at the limit,
// whether the length is announced or the body is chunked, and the reason is the text;
// one of exactly the limit arrives whole. Mended: a 512 MiB answer was read whole and
// handed on, its length cut to 32 bits on the way.
TEST_F(CurlTransportTest, AnswersOverTheLimitAreNoAnswer) {
  const size_t limit = kMaxAnswerBytes;
  server_.Get("/sized", [limit](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(limit + (req.has_param("over") ? 1 : 0), 'x'), "text/plain");
  });
  server_.Get("/chunked", [limit](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [limit](size_t offset, httplib::DataSink& sink) {
      if (offset > limit) {  // the client should have hung up long before
        sink.done();
        return true;
      }
      std::string piece(1u << 20, 'x');
      return sink.write(piece.data(), piece.size());
    });
  });
  struct Row {
    const char* path;
    int32_t connection;
    uint32_t bodyLength;
  };
  const std::string reason = "The answer is larger than 67108864 bytes";
  const Row rows[] = {
      {"/sized", kConnectionAnswered, kMaxAnswerBytes},
      {"/sized?over=1", kConnectionFailed, static_cast<uint32_t>(reason.size())},
      {"/chunked", kConnectionFailed, static_cast<uint32_t>(reason.size())},
  };
  CurlTransport transport("", [](const std::string&) {});
  for (const Row& row : rows) {
    std::string url = Url(row.path);
    HttpRequestRecord request{};
    request.method = 2;
    request.url = url.c_str();
    request.timeoutSeconds = 30;
    HttpResponseRecord response{};
    transport.Send(&response, &request);
    EXPECT_EQ(response.connectionStatus, row.connection) << row.path;
    EXPECT_EQ(response.bodyLength, row.bodyLength) << row.path;
    if (row.connection != kConnectionAnswered && response.body) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.body), response.bodyLength), reason) << row.path;
    }
    response.release(&response);
  }
}

/// The user data libcurl handed the probe's callbacks: what the handle's options held.
struct Handed {
  void* body = nullptr;
  void* header = nullptr;
  bool bodySeen = false;
  bool headerSeen = false;
  std::string text;
};
thread_local Handed* handed = nullptr;

size_t RecordBody(char* data, size_t size, size_t count, void* user) {
  handed->body = user;
  handed->bodySeen = true;
  handed->text.append(data, size * count);
  return size * count;
}

size_t RecordHeader(char*, size_t size, size_t count, void* user) {
  handed->header = user;
  handed->headerSeen = true;
  return size * count;
}

// Once Send returns, the thread's kept handle holds nothing of the request: the next use
// of it finds libcurl's defaults, not pointers to the finished request's answer, header
// list, body or error buffer, all of which are gone.
TEST_F(CurlTransportTest, LeavesNothingOfARequestInTheKeptHandle) {
  CurlTransport transport("", [](const std::string&) {});
  const struct {
    HttpMethod method;
    const char* path;
    const char* body;
  } rows[] = {
      {HttpMethod::Get, "/hello", ""},
      {HttpMethod::Put, "/echo", "{\"a\":1}"},
      {HttpMethod::Head, "/hello", ""},
      {HttpMethod::Get, "/missing", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(HttpMethodText(row.method)) + " " + row.path);
    Send(transport, row.method, Url(row.path), row.body, 5);
    CURL* curl = CurlTransport::ThreadHandle();
    ASSERT_NE(curl, nullptr);
    // The probe sets its URL and callbacks only; every other option is what Send left.
    Handed seen;
    handed = &seen;
    curl_easy_setopt(curl, CURLOPT_URL, Url("/seen").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &RecordBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &RecordHeader);
    CURLcode result = curl_easy_perform(curl);
    handed = nullptr;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_reset(curl);
    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(status, 200) << "a GET of its own, not the last request's method or body";
    EXPECT_EQ(seen.text, "X-From: ") << "no header of the last request";
    ASSERT_TRUE(seen.bodySeen && seen.headerSeen);
    EXPECT_EQ(seen.body, static_cast<void*>(stdout)) << "libcurl's default body target";
    EXPECT_EQ(seen.header, nullptr) << "libcurl's default header target";
  }
}

}  // namespace
}  // namespace Varn::DevCore
