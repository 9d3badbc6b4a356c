// TelemetrySender.h - telemetry events posted to the client's telemetry endpoint
// through the core.
#pragma once

#include <future>
#include <map>
#include <string>
#include <string_view>

#include "frame/CoreRequests.h"
#include "frame/Expected.h"

namespace Varn::Client {

/// Posts telemetry events through the core's local API; keeps no state of its own.
class TelemetrySender {
 public:
  /// `requests` carries the posts and must outlive this object.
  explicit TelemetrySender(CoreRequests& requests) : requests_(requests) {}

  /// POSTs "/telemetry/v1/events/<name>" with `fields` and returns a future that already
  /// holds the outcome: the post completes on the calling thread.
  std::future<Expected<void>> PostTelemetry(std::string_view eventName,
                                             const std::map<std::string, std::string>& fields);

 private:
  CoreRequests& requests_;
};

}  // namespace Varn::Client
