// HostRoutes.cpp - template matching and route callback calls on the core's side.
#include "HostRoutes.h"

#include "HostJson.h"

namespace Varn::Host {

// Picks the exported function for a request, calls it with C records and turns its response into
// an owned RouteAnswer. CallRoute asks FindExportedFunction, which tries the table in order and
// returns the first entry whose method and template fit, so an earlier, broader template wins over
// a later, narrower one. The matching walks template and path side by side without going back.
// Request records borrow the caller's strings, whereas response data is copied before the release
// callback runs.
bool MatchRouteTemplate(std::string_view routeTemplate, std::string_view path) {
  size_t t = 0;
  size_t p = 0;
  while (t < routeTemplate.size()) {
    if (routeTemplate[t] == '{') {
      size_t close = routeTemplate.find('}', t);
      if (close == std::string_view::npos) return false;
      char op = t + 1 < close ? routeTemplate[t + 1] : '\0';
      if (op == '+' || op == '#') {
        if (op == '#' && (p >= path.size() || path[p] != '#')) return false;
        // Accepts the remainder, even an empty one after "+", provided the brace closes the
        // template: "/a/{+x}" takes "/a/b/c", but "/a/{+x}/z" matches nothing.
        return close + 1 == routeTemplate.size();  // takes the rest of the path
      }
      while (p < path.size() && path[p] != '/') ++p;
      // The variable ran up to the next "/" or the end and may be empty, so "/a/{x}/" also fits
      // "/a//". Literal text directly after the brace has to begin with "/" to match.
      t = close + 1;
      continue;
    }
    if (p >= path.size() || path[p] != routeTemplate[t]) return false;
    ++p;
    ++t;
  }
  // Leftover path means no match: "/a/{x}" against "/a/b/c" stops at index 4 of 6.
  return p == path.size();
}

const char* MethodLabel(uint32_t code) {
  HttpMethod method = HttpMethodFromCode(code);
  if (method == HttpMethod::Custom) return "CUSTOM";
  const char* text = HttpMethodText(method);
  return *text ? text : "?";
}

const ExportedFunction* FindExportedFunction(const ExportedApi& api, uint32_t method, std::string_view path,
                                             std::string_view customMethod) {
  std::string_view route = path.substr(0, path.find('?'));
  for (uint32_t i = 0; i < api.functionCount; ++i) {
    const ExportedFunction& f = api.functions[i];
    // An entry registered with None accepts any method.
    if (f.method != HttpMethodCode(HttpMethod::None) && f.method != method) continue;
    // For custom requests the method name must match as well, even on entries registered with
    // None; a null name counts as empty.
    if (HttpMethodFromCode(method) == HttpMethod::Custom && customMethod != (f.customMethod ? f.customMethod : "")) continue;
    if (f.routeTemplate && MatchRouteTemplate(f.routeTemplate, route)) return &f;
  }
  return nullptr;
}

RouteAnswer CallRoute(const ExportedApi& api, const RouteRequest& r) {
  RouteAnswer answer;
  const ExportedFunction* function = FindExportedFunction(api, r.method, r.path, r.customMethod);
  if (!function) return answer;
  answer.routed = true;
  std::vector<HostHeader> headers;
  // These are pointers into the request's own strings, valid while `r` lives and its strings stay
  // unchanged.
  for (const auto& [name, value] : r.headers) headers.push_back({name.c_str(), value.c_str()});
  CoreRequest request{};
  request.method = r.method;
  request.path = r.path.c_str();
  request.routeContext = function->routeContext;
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<uint32_t>(headers.size());
  request.contentType = r.contentType ? r.contentType->c_str() : nullptr;
  // An absent body is null, while a present but empty one is a non-null pointer with length 0.
  request.body = r.body ? reinterpret_cast<const uint8_t*>(r.body->data()) : nullptr;
  request.bodyLength = r.body ? static_cast<uint32_t>(r.body->size()) : 0;
  request.pluginHandle = r.pluginHandle;
  request.customMethod = r.customMethod.empty() ? nullptr : r.customMethod.c_str();
  CoreResponse response{};
  function->routeCallback(&response, &request);

  // Everything needed is copied from here on, because the record's pointers may not survive its
  // release.
  answer.failed = response.failed != 0;
  answer.error = response.error ? response.error : "";
  answer.status = response.status;
  answer.hasBody = response.body.kind != kHostEmpty;
  answer.bodyJson = HostValueToJson(response.body);
  answer.contentType = response.contentType ? response.contentType : "";
  for (uint32_t i = 0; response.headers && i < response.headerCount; ++i)
    answer.headers.emplace_back(response.headers[i].name ? response.headers[i].name : "",
                                response.headers[i].value ? response.headers[i].value : "");
  if (response.readStream) {
    char buffer[4096];
    for (;;) {
      // Goes in as the buffer's capacity and comes back as the bytes written, so it is reset on
      // every round.
      uint32_t count = sizeof(buffer);
      uint8_t more = 0;
      if (!response.readStream(response.stream, buffer, &count, &more)) break;
      // A count above the capacity is cut to the buffer size, so the append stays inside the
      // buffer.
      answer.streamed.append(buffer, count > sizeof(buffer) ? sizeof(buffer) : count);
      if (!more) break;
    }
    if (response.closeStream) response.closeStream(response.stream);
    // The stream is finished with, so its fields are cleared before release sees the record.
    response.stream = nullptr;
    response.readStream = nullptr;
    response.closeStream = nullptr;
  }
  if (response.release) response.release(&response);
  return answer;
}

}  // namespace Varn::Host
