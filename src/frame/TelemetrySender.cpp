// TelemetrySender.cpp - telemetry events posted through the core's local API.
#include "frame/TelemetrySender.h"

namespace Varn::Client {

std::future<Expected<void>> TelemetrySender::PostTelemetry(std::string_view eventName,
                                                           const std::map<std::string, std::string>& fields) {
  std::string path = "/telemetry/v1/events/";
  path += eventName;
  std::promise<Expected<void>> outcome;
  outcome.set_value(requests_.CallApi<void>(HttpMethod::Post, path, fields));
  return outcome.get_future();
}

}  // namespace Varn::Client
