// EarlyAnswer.h - answers that the tools' HTTP servers (cpp-httplib) give from the
// request's head, before its body is read: a refused token, a body too large.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace Varn::Tools {

/// The most of a body that a server reads only to refuse the request: below it, reading
/// the body keeps the connection usable for the next request.
inline constexpr uint64_t kMaxBodyReadToRefuse = 64 * 1024;

/// Whether the request's head announces a body larger than `most` bytes, or one of no
/// stated length (chunked), which could be any size.
inline bool AnnouncesBodyOver(const httplib::Request& request, uint64_t most) {
  if (request.has_header("Transfer-Encoding")) return true;
  if (!request.has_header("Content-Length")) return false;
  const std::string length = request.get_header_value("Content-Length");
  char* end = nullptr;
  unsigned long long value = std::strtoull(length.c_str(), &end, 10);
  return length.empty() || *end != '\0' || value > most;
}

/// Answers `status` with the JSON `json` and closes the connection once the answer is
/// out, leaving the request's body unread: kept open, the connection would have httplib
/// take that body for the next request and hold it whole while it looks for a request
/// line. httplib closes a connection only when an answer fails to go out, so the
/// answer's provider writes all of it and then reports a failure.
inline void AnswerAndClose(httplib::Response& response, int status, std::string json) {
  response.status = status;
  response.set_header("Connection", "close");
  auto body = std::make_shared<const std::string>(std::move(json));
  response.set_content_provider(body->size(), "application/json",
                                [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                  sink.write(body->data() + offset, length);
                                  return false;
                                });
}

}  // namespace Varn::Tools
