// DevCore.cpp - the development core's table, stores, fan-out and outside requests.
#include "core/DevCore.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BoundedJson.h"
#include "HostJson.h"
#include "HostRoutes.h"
#include "abi/EventName.h"
#include "core/LocalRouting.h"
#include "core/TimeOfDay.h"

namespace Varn::DevCore {
namespace {

using namespace Varn::Client;
using Host::CopyText;
using Host::MethodLabel;

// Caps the history that LogJson returns: when a 301st line is added, Log drops the oldest. The log
// file, when one is open, is not trimmed.
constexpr size_t kLogHistory = 300;
// The handle this core gives the plug-in; opaque to the plug-in, handed back on its calls.
constexpr uint32_t kPluginHandle = 7;

// Either string kind counts, because Text reads both through the same member.
bool IsText(const HostValue& value) { return value.kind == kHostString || value.kind == kHostBorrowedString; }

// Copies by the stored length rather than up to a terminator, so a zero byte inside the text is
// kept. Null data gives the empty string.
std::string Text(const HostValue& value) {
  return value.text.data ? std::string(value.text.data, value.text.length) : std::string();
}

/// The member `name` of a structure; null when `value` is none or has no such member.
const HostValue* Member(const HostValue& value, std::string_view name) {
  // The kind is tested before the structure is read, so a payload that is a plain string or number
  // ends here.
  if (value.kind != kHostStructure || !value.structure.items) return nullptr;
  for (uint32_t i = 0; i < value.structure.count; ++i) {
    const HostMember& member = value.structure.items[i];
    // Members without a name are skipped, and of two members with the same name the first one
    // wins.
    if (member.name && name == member.name) return &member.value;
  }
  return nullptr;
}

const char* LevelName(int32_t level) {
  switch (level) {
    case kLogOkay: return "OKAY";
    case kLogWarn: return "WARN";
    case kLogError: return "ERROR";
    case kLogAlways: return "ALWAYS";
  }
  // A level outside the four still gets its message logged, as "[plugin ?] ...".
  return "?";
}

}  // namespace

// --- Lifecycle -----------------------------------------------------------------------

DevCore::DevCore(Options options)
    : options_(std::move(options)), table_(*this), transport_(options_.caFile, [this](const std::string& line) {
        // The transport's lines take the same way as all others: time stamp, history, file and
        // callback. The lambda keeps this object's address, so the object must stay where it was
        // built.
        Log(line);
      }) {}

void DevCore::Yield() { Trace("yield"); }

void DevCore::BeginWait(const char* text, uint32_t flags) {
  // With text "load" and flags 2 the line reads "begin wait: load 2"; a null text is written as
  // nothing.
  Trace(std::string("begin wait: ") + (text ? text : "") + " " + std::to_string(flags));
}

void DevCore::EndWait() { Trace("end wait"); }

void DevCore::LogMessage(int32_t level, const char* message) {
  Log(std::string("[plugin ") + LevelName(level) + "] " + (message ? message : ""));
}

DevCore::~DevCore() {
  // Runs before the file is closed, so that what is logged during the plug-in's shutdown still
  // reaches it. After a failed Start or an earlier Stop this call does nothing.
  Stop();
  if (logFile_) std::fclose(logFile_);
  // The library stays loaded: its counters outlive the object, as in the client.
}

bool DevCore::Start(std::string* error) {
  // The local API may already be serving: requests wait until the plug-in is initialised.
  std::unique_lock lifecycle(lifecycleMutex_);
  // Opened for appending, and only if no earlier Start left it open. When opening fails the
  // pointer stays null and Log goes on without a file.
  if (!options_.runDir.empty() && !logFile_) logFile_ = std::fopen((options_.runDir + "/devcore.log").c_str(), "a");
  // This failure and the handshake's both return before started_ is set, so HandleLocal and
  // ReadExported go on refusing and Stop has nothing to shut down.
  if (!host_.Load(options_.pluginPath, options_.exportName)) {
    *error = host_.Error();
    return false;
  }
  const PluginHandshake& handshake = host_.Handshake(options_.major, options_.minor, options_.patch);
  if (!handshake.callbacks || !handshake.plugin) {
    *error = "the handshake was not answered";
    return false;
  }
  Log("[core] handshake: plug-in \"" + std::string(handshake.shortName) + "\" speaks plugin API " +
      std::to_string(handshake.major) + "." + std::to_string(handshake.minor) + "." + std::to_string(handshake.patch));
  // Set whatever Initialize returns: Start still succeeds when the plug-in answers false, only
  // ready_ records that answer, and Stop will call Shutdown all the same.
  started_ = true;
  // Called with the lifecycle lock held exclusively. LogMessage and SendEvent, which the plug-in
  // can reach from in here, must therefore not take that lock themselves: it is not recursive, and
  // the thread would wait for itself.
  ready_ = host_.Initialize(table_.Context(kPluginHandle));
  Log(std::string("[core] initialize: ") + (ready_ ? "true" : "false"));
  return true;
}

void DevCore::Stop() {
  // The exclusive lock waits until each running HandleLocal, ReadExported or resource delivery has
  // let go of its shared one, so Shutdown does not pull the plug-in away under them.
  std::unique_lock lifecycle(lifecycleMutex_);
  if (!started_) return;
  started_ = false;
  host_.Shutdown();
  Log("[core] shutdown done");
  // Closed last, so that events the plug-in sends while it shuts down can still be published.
  events_.Close();
}

Client::MemoryStatistics DevCore::Statistics() const {
  std::shared_lock lifecycle(lifecycleMutex_);
  return host_.Statistics();
}

void DevCore::Log(const std::string& line) {
  std::string stamped = TimeOfDay() + " " + line;
  {
    // One lock covers history and file, which keeps their lines in the same order.
    std::lock_guard lock(mutex_);
    logLines_.push_back(stamped);
    if (logLines_.size() > kLogHistory) logLines_.pop_front();
    if (logFile_) {
      std::fprintf(logFile_, "%s\n", stamped.c_str());
      // Flushed after each line, so that the lines before a crash of the process are not lost in
      // the stream's buffer.
      std::fflush(logFile_);
    }
  }
  // Called after the lock is released: a callback that itself calls Log or LogJson would otherwise
  // deadlock on mutex_.
  if (onLogLine) onLogLine(stamped);
}

void DevCore::Trace(const std::string& line) {
  if (options_.traceWaits) Log("[core] " + line);
}

// --- Local API calls made by the plug-in ----------------------------------------------

void DevCore::CallApi(CoreResponse* response, CoreRequest* request) {
  // Zeroing first means that what a branch leaves unset reads as null or 0, and setting the
  // release function at once lets the caller free the answer whichever branch returns. The
  // branches are tried in order: telemetry, a function the plug-in exports, a stored resource,
  // then 404.
  std::memset(response, 0, sizeof(*response));
  response->release = &Host::ReleaseCoreAnswer;
  std::string path = request->path ? request->path : "";
  HttpMethod method = HttpMethodFromCode(request->method);
  const std::string telemetryPrefix = "/telemetry/v1/events/";
  // rfind with position 0 matches only at the start of the path. For "/telemetry/v1/events/start"
  // the name below becomes "start".
  if (method == HttpMethod::Post && path.rfind(telemetryPrefix, 0) == 0) {
    // Only the first named value is recorded; a request without one records null.
    std::string fields = request->namedValues && request->namedValueCount > 0
                             ? Host::HostValueToJson(request->namedValues[0].value)
                             : "null";
    std::string name = path.substr(telemetryPrefix.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    // The number tells a record fetched from /devcore/telemetry from the same record
    // replayed by the event stream; the epoch time places it on a chart.
    w.StartObject();
    w.Key("number");
    w.Uint64(++telemetryNumber_);
    w.Key("time");
    w.String(TimeOfDay().c_str());
    w.Key("epochMs");
    w.Int64(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count());
    w.Key("name");
    w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    w.Key("fields");
    // Inserted without being parsed, so the text must already be valid JSON; it is either
    // HostValueToJson's output or "null".
    w.RawValue(fields.data(), fields.size(), rapidjson::kObjectType);
    w.EndObject();
    std::string record(buffer.GetString(), buffer.GetSize());
    // Stored before it is published, so a listener that reacts by fetching the telemetry can find
    // the record there.
    telemetry_.Add(record);
    events_.Publish("telemetry", record);
    return;
  }
  if (const ExportedApi* api = Exported()) {
    const char* custom = request->customMethod ? request->customMethod : "";
    if (const ExportedFunction* function = Host::FindExportedFunction(*api, request->method, path, custom)) {
      // A shallow copy: the route's context goes into it and the caller's request stays unchanged,
      // while both share the same pointers.
      CoreRequest forwarded = *request;
      forwarded.routeContext = function->routeContext;
      CoreResponse answer{};
      function->routeCallback(&answer, &forwarded);
      // The body is copied because the plug-in's answer is released before this method returns. If
      // the copy fails, the answer is released first and the caller gets a 500 with failed set.
      if (!Host::CopyHostValue(answer.body, response->body)) {
        if (answer.release) answer.release(&answer);
        response->error = CopyText("Out of memory while copying the answer");
        response->failed = 1;
        response->status = 500;
        return;
      }
      if (answer.error) response->error = CopyText(answer.error);
      response->failed = answer.failed;
      response->forwardedFlag = answer.forwardedFlag;
      response->forwardedCode = answer.forwardedCode;
      response->status = answer.status;
      if (answer.contentType && *answer.contentType) response->contentType = CopyText(answer.contentType);
      // The stream moves over as it stands: whoever reads it closes it.
      response->readStream = answer.readStream;
      response->closeStream = answer.closeStream;
      response->streamSize = answer.streamSize;
      response->stream = answer.stream;
      // Cleared before the release below, so that the plug-in's release function does not find a
      // stream that now belongs to the response.
      answer.readStream = nullptr;
      answer.closeStream = nullptr;
      answer.stream = nullptr;
      if (answer.release) answer.release(&answer);
      return;
    }
  }
  if (method == HttpMethod::Get) {
    // The query is cut off for the lookup: "/a/b?x=1" reads "/a/b". Without a '?' find gives npos
    // and substr keeps the whole path.
    if (std::optional<std::string> value = GetResource(path.substr(0, path.find('?')))) {
      Host::JsonToHostValue(*value, response->body);
      return;
    }
  }
  // Also reached when the path is in the store but the method is not GET and no exported function
  // takes it.
  response->error = CopyText(std::string("No resource or endpoint for ") + MethodLabel(request->method) + " " + path);
  response->status = 404;
}

// --- Outside requests ----------------------------------------------------------------

void DevCore::SendHttpRequest(HttpResponseRecord* response, HttpRequestRecord* request) {
  transport_.Send(response, request);
}

// --- Events --------------------------------------------------------------------------

void DevCore::SendEvent(CoreEventRecord* event) {
  std::string name = event->name ? event->name : "";
  std::string payload = Host::HostValueToJson(event->payload);
  // An event under this name is only passed on, and the store is left as it is.
  if (name != kJsonApiEventName) {
    // Resources that plug-ins publish are readable from the store, as in the client. The
    // members are read from the payload itself: parsing its JSON text again would recurse
    // once per level of whatever the data holds.
    const HostValue* uriValue = Member(event->payload, "uri");
    // Without a textual "uri" there is no key to store under; the event is still published below.
    if (uriValue && IsText(*uriValue)) {
      std::string uri = Text(*uriValue);
      const HostValue* type = Member(event->payload, "eventType");
      // Only the exact text "Delete" erases. A missing eventType, or any other value, stores the
      // data.
      bool deleted = type && IsText(*type) && Text(*type) == "Delete";
      const HostValue* dataValue = Member(event->payload, "data");
      std::string data = dataValue ? Host::HostValueToJson(*dataValue) : "null";
      if (deleted)
        resources_.Erase(uri);
      else
        resources_.Set(uri, data);
      // Values stay out of the log: resources may hold secrets. Readiness is the exception.
      bool readiness = !options_.readinessPath.empty() && uri == options_.readinessPath;
      // Deletion is tested first, so deleting the readiness resource logs "deleted" and not its
      // value.
      Log("[core] resource " + uri + " " + (deleted ? "deleted" : readiness ? "= " + data : "published"));
    }
  }
  // Reached by every event, stored or not, and after the store has changed, so a listener that
  // reads the resource back does not get the old value. The stream takes JSON text, the fan-out
  // the plug-in's own value.
  events_.Publish(name, payload);
  table_.FanOut(name, event->payload, event->extra);
}

// Builds one payload and sends it under two names. Path "/a", type "Update" and data 1 give
// {"uri":"/a","eventType":"Update","data":1}. The data is inserted unparsed, so callers must pass
// valid JSON, and they hold the lifecycle lock shared.
void DevCore::PublishResourceEvent(const std::string& path, const char* type, const std::string& dataJson) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("uri");
  w.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
  w.Key("eventType");
  w.String(type);
  w.Key("data");
  w.RawValue(dataJson.data(), dataJson.size(), rapidjson::kObjectType);
  w.EndObject();
  std::string payloadJson(buffer.GetString(), buffer.GetSize());
  HostValue payload{};
  Host::JsonToHostValue(payloadJson, payload);
  // Listeners for this one path and listeners for the common name both get the change.
  for (const std::string& name : {MakeEventName(path), std::string(kJsonApiEventName)}) {
    events_.Publish(name, payloadJson);
    table_.FanOut(name, payload, 0);
  }
  // Freed only after both rounds, since each fan-out reads the same value.
  Host::FreeHostValue(payload);
}

// --- Resource store ------------------------------------------------------------------

void DevCore::SeedResource(const std::string& path, const std::string& json) { resources_.Set(path, json); }

bool DevCore::PutResource(const std::string& path, const std::string& json, std::string* error) {
  bool existed = false;
  std::optional<std::string> compact = resources_.Put(path, json, &existed, error);
  // A refused value changes nothing further: no log line, no event, and the reason is in what Put
  // wrote to error.
  if (!compact) return false;
  Log("[core] resource " + path + (existed ? " updated" : " created"));
  std::shared_lock lifecycle(lifecycleMutex_);  // delivered to a plug-in that is not being started or stopped
  // What goes out is the text that Put returned, not the caller's own; existed, filled in by Put,
  // chooses between "Update" and "Create".
  PublishResourceEvent(path, existed ? "Update" : "Create", *compact);
  return true;
}

bool DevCore::DeleteResource(const std::string& path) {
  // A path that is not stored gives false and sends no event.
  if (!resources_.Erase(path)) return false;
  Log("[core] resource " + path + " deleted");
  // Taken only for the delivery: the store changes at once, even while a Start or Stop is running,
  // and just the event waits.
  std::shared_lock lifecycle(lifecycleMutex_);
  PublishResourceEvent(path, "Delete", "null");
  return true;
}

std::optional<std::string> DevCore::GetResource(const std::string& path) const { return resources_.Get(path); }

std::string DevCore::ResourcesJson() const { return resources_.Json(); }

std::string DevCore::TelemetryJson() const { return telemetry_.Json(); }

std::string DevCore::MemoryJson() const {
  MemoryStatistics s = Statistics();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // The two "InUse" values are derived: 1000 bytes allocated and 400 freed give 600 in use. The
  // others are passed on as counted.
  const std::pair<const char*, uint64_t> values[] = {
      {"bytesInUse", s.bytesAllocated - s.bytesFreed},
      {"blocksInUse", s.allocations - s.frees},
      {"peakBytesInUse", s.peakBytesInUse},
      {"liveBlocksAtPeak", s.liveBlocksAtPeak},
      {"bytesAllocated", s.bytesAllocated},
      {"allocations", s.allocations},
      {"bytesFreed", s.bytesFreed},
      {"frees", s.frees},
  };
  w.StartObject();
  for (const auto& [name, value] : values) {
    w.Key(name);
    w.Uint64(value);
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DevCore::LogJson() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Held while the lines are written, because Log may add or drop some from another thread.
  // Nothing in here may call Log, which takes the same mutex.
  std::lock_guard lock(mutex_);
  w.StartArray();
  for (const std::string& line : logLines_) w.String(line.c_str(), static_cast<rapidjson::SizeType>(line.size()));
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// --- Requests of the local REST API ----------------------------------------------------

std::optional<LocalAnswer> DevCore::HandleLocal(const std::string& method, const std::string& target,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                const std::string& contentType, const std::string& body) {
  std::shared_lock lifecycle(lifecycleMutex_);  // the plug-in object lives until Stop
  const ExportedApi* api = Exported();
  // Before a successful Start and after Stop the request is left unanswered with nullopt.
  if (!api || !started_) return std::nullopt;
  // Runs under the shared lock, so several requests can be routed at once while Stop waits for
  // them.
  return RouteLocal(*api, LocalRequest{method, target, headers, contentType, body}, kPluginHandle);
}

// --- The exported table, for the describing side -------------------------------------

bool DevCore::ReadExported(const std::function<void(const ExportedApi&, const PluginHandshake&)>& read) const {
  std::shared_lock lifecycle(lifecycleMutex_);  // the table lives inside the plug-in object
  const ExportedApi* api = Exported();
  // False means that read was not called.
  if (!api || !started_) return false;
  // The references hold only during this call, while the lock keeps the plug-in alive; read must
  // not keep them, nor call Start or Stop, which would wait for this very lock.
  read(*api, host_.Record());
  return true;
}

}  // namespace Varn::DevCore
