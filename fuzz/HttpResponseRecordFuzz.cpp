// HttpResponseRecordFuzz.cpp - the core's answer to an outside request, filled from the
// bytes, through CoreRequests::SendHttpRequest and ToResponse: the record is released once,
// and the classification agrees with what the record said.
//
// Input, line by line:
//   CONNECTION STATUS    two decimal numbers, e.g. "0 200"
//   name:value           a header (":v" has a null name, "n" a null value)
//   !N                   announces N headers without an array (ends the headers)
//   ~N                   a null body pointer with the length N
//   (empty line)
//   body...              the rest, bytes; a null body when nothing follows
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "binding/BindingRegistry.h"
#include "encodings/Json.h"
#include "frame/CoreRequests.h"

namespace {

using namespace Varn;
using namespace Varn::Client;

int releases = 0;

char* Copy(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void VARN_CDECL Release(HttpResponseRecord* record) {
  ++releases;
  for (uint32_t i = 0; record->headers && i < record->headerCount; ++i) {
    std::free(const_cast<char*>(record->headers[i].name));
    std::free(const_cast<char*>(record->headers[i].value));
  }
  std::free(const_cast<HostHeader*>(record->headers));
  std::free(const_cast<uint8_t*>(record->body));
  std::memset(record, 0, sizeof(*record));
}

void FreeHeaders(std::vector<HostHeader>& headers) {
  for (HostHeader& header : headers) {
    std::free(const_cast<char*>(header.name));
    std::free(const_cast<char*>(header.value));
  }
  headers.clear();
}

/// A core whose only answer is the record read from the input.
class RecordCore final : public CoreCalls {
 public:
  explicit RecordCore(Fuzz::Cursor& input) : input_(input) {}

  void CallApi(CoreResponse*, CoreRequest*) override {}
  void SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord*) override {
    std::string_view first = input_.Line();
    std::string numbers(first);
    char* end = nullptr;
    response->connectionStatus = static_cast<int32_t>(std::strtoll(numbers.c_str(), &end, 10));
    response->status = static_cast<uint32_t>(std::strtoull(end, nullptr, 10));
    std::vector<HostHeader> headers;
    bool nullBody = false;
    while (!input_.Empty()) {
      std::string_view line = input_.Line();
      if (line.empty()) break;
      if (line.front() == '!') {
        response->headerCount = static_cast<uint32_t>(std::strtoul(std::string(line.substr(1)).c_str(), nullptr, 10));
        continue;
      }
      if (line.front() == '~') {
        response->bodyLength = static_cast<uint32_t>(std::strtoul(std::string(line.substr(1)).c_str(), nullptr, 10));
        nullBody = true;
        continue;
      }
      size_t colon = line.find(':');
      headers.push_back({colon == 0 ? nullptr : Copy(line.substr(0, colon)),
                         colon == std::string_view::npos ? nullptr : Copy(line.substr(colon + 1))});
    }
    if (response->headerCount != 0) {
      FreeHeaders(headers);  // announced without an array
    } else if (!headers.empty()) {
      auto* array = static_cast<HostHeader*>(std::malloc(headers.size() * sizeof(HostHeader)));
      std::memcpy(array, headers.data(), headers.size() * sizeof(HostHeader));
      response->headers = array;
      response->headerCount = static_cast<uint32_t>(headers.size());
    }
    std::string_view body = input_.Rest();
    if (!nullBody && !body.empty()) {
      auto* bytes = static_cast<uint8_t*>(std::malloc(body.size()));  // exactly the body: no NUL after it
      std::memcpy(bytes, body.data(), body.size());
      response->body = bytes;
      response->bodyLength = static_cast<uint32_t>(body.size());
    }
    body_ = std::string(body);
    response->release = &Release;
  }
  void SendEvent(CoreEventRecord*) override {}
  void Subscribe(const char*, uint32_t, EventDeliveryFunction, void*, uint32_t) override {}
  void Unsubscribe(const char*, uint32_t) override {}
  void Reserved(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t) override {}
  void Yield() override {}
  void BeginWait(const std::string&, uint32_t) override {}
  void EndWait() override {}
  uint32_t PluginHandle() const override { return 0; }
  const std::string& UserAgent() const override { return userAgent_; }

  const std::string& Body() const { return body_; }

 private:
  Fuzz::Cursor& input_;
  std::string body_;
  std::string userAgent_;
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::Cursor input(data, size);
  RecordCore core(input);
  static const BindingRegistry registry;  // an outside request converts nothing
  CoreRequests requests(core, registry);
  HttpBaseTransport::Request request;
  request.url = "https://prefs.test/playerPref/v1/getPreference/1/P/t/";
  request.headers = {{"AUTHORIZATION", "Bearer secret"}};
  releases = 0;
  HttpResponse answer = requests.SendHttpRequest(request);
  if (releases != 1) std::abort();

  int32_t wire = answer.connectionStatus;
  if (wire != -1 && wire != 0 && wire != 1 && wire != 2) std::abort();
  RemotingResponse copied = ToResponse(answer);
  HttpResponse moved = answer;
  RemotingResponse response = ToResponse(std::move(moved));
  if (copied.IsOk() != response.IsOk() || copied.status != response.status) std::abort();
  if (!response.IsOk() && copied.GetError() != response.GetError()) std::abort();
  if (response.IsOk()) {
    // Only a connected 2xx answer whose body reads as JSON is a value, and it is that body.
    if (wire != 0 || answer.status < 200 || answer.status >= 300 || answer.decodeFailed) std::abort();
    BindingResult decoded = FromJson(core.Body());
    if (!decoded.IsOk() || ToJson(decoded.Value()) != ToJson(response.result.Value())) std::abort();
  } else {
    // 502 only for a body refused unread for its length.
    if (response.status == 502 ? !answer.tooLarge : response.status != 404 && response.status != 500) std::abort();
    if (answer.tooLarge && (wire != 0 || !answer.decodeFailed)) std::abort();
    if (wire != 0 && !StartsWith(response.GetError(), "Could not connect to the server: ")) std::abort();
  }
  return 0;
}
