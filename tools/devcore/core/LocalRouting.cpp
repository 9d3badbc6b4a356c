// LocalRouting.cpp - from an HTTP request to a route callback and back.
#include "core/LocalRouting.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "HostRoutes.h"

namespace Varn::DevCore {

std::optional<LocalAnswer> RouteLocal(const ExportedApi& api, const LocalRequest& local, uint32_t pluginHandle) {
  Host::RouteRequest request;
  HttpMethod method = HttpMethodFromText(local.method);
  request.method = HttpMethodCode(method);
  // HEAD asks for what GET answers, without the body: where no function takes HEAD
  // itself, the GET function answers it, and the HTTP server leaves the body out.
  if (method == HttpMethod::Head && !Host::FindExportedFunction(api, request.method, local.target))
    request.method = HttpMethodCode(HttpMethod::Get);
  if (method == HttpMethod::Custom) request.customMethod = local.method;
  request.path = local.target;
  request.headers = local.headers;
  if (!local.body.empty()) {
    request.body = local.body;
    request.contentType = local.contentType;
  }
  request.pluginHandle = pluginHandle;
  Host::RouteAnswer routed = Host::CallRoute(api, request);
  if (!routed.routed) return std::nullopt;
  LocalAnswer answer;
  answer.headers = routed.headers;
  answer.contentType = routed.contentType.empty() ? "application/json" : routed.contentType;
  if (routed.failed) {
    answer.status = routed.status ? static_cast<int>(routed.status) : 400;
    answer.contentType = "application/json";
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("message");
    w.String(routed.error.c_str(), static_cast<rapidjson::SizeType>(routed.error.size()));
    w.EndObject();
    answer.body.assign(buffer.GetString(), buffer.GetSize());
  } else if (!routed.streamed.empty()) {
    answer.status = routed.status ? static_cast<int>(routed.status) : 200;
    answer.body = routed.streamed;
  } else if (!routed.hasBody) {
    answer.status = routed.status ? static_cast<int>(routed.status) : 204;
  } else {
    answer.status = routed.status ? static_cast<int>(routed.status) : 200;
    answer.body = routed.bodyJson;
  }
  // HTTP gives these no body: one written anyway would be read on a kept connection as
  // the start of the next answer.
  if (!StatusAllowsBody(answer.status)) answer.body.clear();
  return answer;
}

}  // namespace Varn::DevCore
