// Log.cpp - logging system, group table, line templates and the console targets.
#include "diagnostics/Log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "diagnostics/Stopwatch.h"

namespace Varn {
namespace {

// Bounds both the message LogV formats and the finished line of a console target. A message near
// the limit can lose its tail once the template adds a prefix.
constexpr size_t kLineBufferSize = 4096;
// One group per bit of the 64-bit mask, so a row's index in the table is also its bit number.
constexpr int kGroupCount = 64;

// Group codes; constant-initialised so that registration works during static start-up.
struct GroupCodes {
  // Three characters and a NUL, which lets LogGroupNames use a row as a C string.
  char codes[kGroupCount][4];
};
constexpr GroupCodes MakeGroupCodes() {
  GroupCodes table{};
  const char* builtIn[] = {"DBG", "GEN", "XTR", "PRF", "MEM", "DSK", "NET", "TST"};
  for (int i = 0; i < kGroupCount; ++i)
    for (int c = 0; c < 4; ++c) table.codes[i][c] = i < 8 ? builtIn[i][c] : "???"[c];
  return table;
}
constinit GroupCodes groups = MakeGroupCodes();
constinit std::atomic<int> lastGroup{7};  // index of the last registered entry

// Registered while the library starts.
[[maybe_unused]] const LogGroupMask kGroupLoc = RegisterLogGroup("LOC");

// Compares three characters at most, so "NETWORK" counts as the same code as "NET".
bool SameCode(const char* a, const char* b) { return std::strncmp(a, b, 3) == 0; }

/// Appends text to a bounded buffer; returns false once the limit is reached.
struct LineWriter {
  char* out;
  // Leaves out the terminator: Put writes none, so the caller must set a limit below the buffer
  // size and place the NUL at out[length] itself.
  size_t limit;  // characters that may be written
  size_t length = 0;

  // Characters beyond the limit are dropped silently; a caller that wants to stop early compares
  // length with limit.
  void Put(char c) {
    if (length < limit) out[length++] = c;
  }
  void Put(const char* text) {
    while (*text && length < limit) out[length++] = *text++;
  }
};

// Set and retired under InstanceMutex(); read without it by Existing().
constinit std::atomic<LogSystem*> instance{nullptr};

// Built on first use and never destroyed: logging may start during static start-up and
// end during teardown, and not every thread library's mutex can be constant-initialised
// (winpthreads' initialiser is not a constant expression).
std::mutex& InstanceMutex() {
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  // Only the pointer is a static object here. Its initialisation is thread-safe, and since a
  // pointer has no destructor, nothing destroys the mutex at exit.
  static std::mutex* mutex = new (storage) std::mutex();
  return *mutex;
}

// Returns a pointer into `path`, not a copy. Both separators count on every platform:
// "C:\bin\tool.exe" gives "tool.exe".
const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  // A path ending in a separator has no file part; keep the whole path then.
  return *name ? name : path;
}

}  // namespace

// Returns the bit of a known code, or claims the next row for a new one: the first new code gets
// row 8, mask 256. A null code or a full table gives 0, which filters treat as no group.
LogGroupMask RegisterLogGroup(const char* code) {
  if (!code) return 0;
  // Failed registrations still raise lastGroup, so it can pass 63; the clamp keeps the search
  // inside the table.
  int last = std::min(lastGroup.load(), kGroupCount - 1);
  for (int i = 0; i <= last; ++i)
    if (SameCode(groups.codes[i], code)) return 1ull << i;
  int index = ++lastGroup;
  if (index >= kGroupCount) return 0;
  // Copies just three characters, so a longer code is cut to fit the row.
  std::memcpy(groups.codes[index], code, 3);
  groups.codes[index][3] = '\0';
  return 1ull << index;
}

size_t LogGroupNames(LogGroupMask mask, char* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  LineWriter writer{out, capacity - 1};
  bool first = true;
  for (int i = 0; i < kGroupCount; ++i) {
    if (!(mask & (1ull << i))) continue;
    if (!first) writer.Put(';');
    writer.Put(groups.codes[i]);
    first = false;
  }
  out[writer.length] = '\0';
  return writer.length;
}

// The names are padded to six characters so that the text after them lines up.
const char* LogLevelName(int32_t level) {
  switch (level) {
    case kLogOkay: return "  OKAY";
    case kLogWarn: return "  WARN";
    case kLogError: return " ERROR";
    case kLogAlways: return "ALWAYS";
  }
  return "  ????";
}

LogTime LogLocalTime() {
  Platform::LocalTimeFields t = Platform::LocalTime();
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond};
}

// snprintf reports the length it wanted, not what fitted, so the result is clamped. The full text
// has 23 characters for a four-digit year; with a capacity of 10 the function returns 9.
size_t LogTimestampText(const LogTime& t, char* out, size_t capacity) {
  int n = std::snprintf(out, capacity, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month,
                        t.day, t.hour, t.minute, t.second, t.millisecond);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), capacity ? capacity - 1 : 0);
}

// Uses hyphens in the time because Windows does not allow colons in file names.
size_t LogFileTimestampText(const LogTime& t, char* out, size_t capacity) {
  int n = std::snprintf(out, capacity, "%04d-%02d-%02dT%02d-%02d-%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), capacity ? capacity - 1 : 0);
}

// Copies the template, replacing "#" and a letter by a field of the record. An unknown letter
// stands for itself, so "##" writes "#". With a kLogWarn record and message "x", "#L| #M" becomes
// "  WARN| x" and a line feed, which the returned length includes.
size_t FormatLogLine(char* out, size_t capacity, const char* lineTemplate, const LogRecord& record) {
  if (!out || capacity == 0) return 0;
  // Only the NUL fits here, and capacity - 2 below would wrap around to a huge limit.
  if (capacity == 1) {
    out[0] = '\0';
    return 0;
  }
  // Room is kept for the final line feed and the NUL.
  LineWriter writer{out, capacity - 2};
  // Cuts a "#G" list at 63 characters, which is exactly sixteen codes with their separators.
  char scratch[64];
  for (const char* p = lineTemplate ? lineTemplate : ""; *p && writer.length < writer.limit; ++p) {
    if (*p != '#') {
      writer.Put(*p);
      continue;
    }
    char code = *++p;
    switch (code) {
      // Steps back so that the loop's own increment lands on the NUL instead of running past it.
      case '\0': --p; break;  // a lone "#" at the end writes nothing
      case 'D': LogTimestampText(record.time, scratch, sizeof(scratch)); writer.Put(scratch); break;
      case 'E': {
        // Uses Existing, so that formatting a line does not create the logging system as a side
        // effect.
        LogSystem* system = LogSystem::Existing();
        writer.Put(system ? system->ExecutableName() : FileNameOf(Platform::ExecutablePath()));
        break;
      }
      case 'G': LogGroupNames(record.groups, scratch, sizeof(scratch)); writer.Put(scratch); break;
      case 'H': {
        // Whole seconds and the milliseconds within the second are printed separately: 12.5
        // seconds becomes "000012.500".
        double seconds = SecondsSinceStart();
        auto milliseconds = static_cast<int>(std::fmod(static_cast<float>(seconds * 1000.0), 1000.0f));
        std::snprintf(scratch, sizeof(scratch), "%06d.%03d", static_cast<int>(seconds), milliseconds);
        writer.Put(scratch);
        break;
      }
      case 'L': writer.Put(LogLevelName(record.level)); break;
      case 'M': writer.Put(record.message ? record.message : ""); break;
      case 'T':
        std::snprintf(scratch, sizeof(scratch), "%p", Platform::CurrentThreadId());
        writer.Put(scratch);
        break;
      default: writer.Put(code); break;
    }
  }
  size_t length = writer.length;
  // A message that brings its own line feed does not get a second one. With capacity 4 the limit
  // is 2, so "abc" ends as "ab", line feed and NUL.
  if (length == 0 || out[length - 1] != '\n') out[length++] = '\n';
  out[length] = '\0';
  return length;
}

// ---- LogTarget -------------------------------------------------------------

namespace {

LogTarget& TargetOf(LogTargetFunctions* functions) { return *LogTarget::FromFunctions(functions); }

// One table serves all targets; each entry finds its object through TargetOf. Initialisation is by
// position, so the entries must keep the order in which LogTargetFunctions declares its members.
constexpr LogTargetFunctions kTargetFunctions = {
    [](LogTargetFunctions*) -> uint32_t { return 1; },
    [](LogTargetFunctions* self, int32_t level) {
      // Changes one setting by copying them all and writing them back. Configure also registers
      // the target, so setting a level through the table switches an unregistered target on.
      LogTargetSettings settings = TargetOf(self).Settings();
      settings.level = level;
      TargetOf(self).Configure(settings);
    },
    [](LogTargetFunctions* self) { return TargetOf(self).Settings().level; },
    [](LogTargetFunctions* self, LogGroupMask include, LogGroupMask exclude) {
      LogTargetSettings settings = TargetOf(self).Settings();
      settings.include = include;
      settings.exclude = exclude;
      TargetOf(self).Configure(settings);
    },
    [](LogTargetFunctions* self) { return TargetOf(self).Settings().include; },
    [](LogTargetFunctions* self) { return TargetOf(self).Settings().exclude; },
    [](LogTargetFunctions* self) { return TargetOf(self).GetName(); },
    [](LogTargetFunctions* self) -> const char* {
      // The template is owned by the target; its characters stay valid until it changes.
      return TargetOf(self).TemplateText();
    },
    [](LogTargetFunctions* self) { TargetOf(self).Register(); },
    [](LogTargetFunctions* self) { TargetOf(self).Unregister(); },
    [](LogTargetFunctions* self) { return TargetOf(self).IsRegistered(); },
    [](LogTargetFunctions* self, const LogRecord* record) {
      return record && TargetOf(self).Write(*record);
    },
};

}  // namespace

// Stores the object's address beside the table, which is how FromFunctions gets from one to the
// other.
LogTarget::LogTarget() : handle_{kTargetFunctions, this} {}

// Takes the target off the system's list, which would otherwise keep a dangling pointer.
LogTarget::~LogTarget() { LogTarget::Unregister(); }

// The cast holds only for a table that sits inside a target's handle; a copy of the table
// elsewhere has no object behind it.
LogTarget* LogTarget::FromFunctions(LogTargetFunctions* functions) {
  return reinterpret_cast<Handle*>(functions)->self;
}

void LogTarget::Unregister() {
  if (!registered_) return;
  // Without a system there is no list to leave, and none is created for it; only the flag is then
  // cleared.
  if (LogSystem* system = LogSystem::Existing()) system->RemoveTarget(this);
  registered_ = false;
}

std::string LogTarget::GetFormat() const {
  std::lock_guard guard(const_cast<Platform::RecursiveLock&>(lock_));
  return template_;
}

// Takes no lock. WriteLocked may use the pointer because Write holds lock_ around it.
const char* LogTarget::TemplateText() const { return template_.c_str(); }

// The level is tested first, then a record without groups passes, then exclusion beats inclusion.
// With include 0x2 and exclude 0x1, groups 0x3 fail, 0x6 pass and 0x4 fail; an include mask of 0
// admits every group not excluded.
bool LogTarget::Passes(const LogRecord& record) const {
  if (record.level < level_) return false;
  if (!record.groups) return true;
  if (record.groups & exclude_) return false;
  return include_ == 0 || (record.groups & include_) != 0;
}

// Holds the lock from the filter to the end of the output, so settings cannot change halfway
// through a line. False means the record was filtered out or WriteLocked reported failure.
bool LogTarget::Write(const LogRecord& record) {
  std::lock_guard guard(lock_);
  if (!Passes(record)) return false;
  return WriteLocked(record);
}

// The caller must hold lock_. Exclusion wins here as well: include 0x3 with exclude 0x1 is stored
// as include 0x2.
void LogTarget::ApplyLocked(const LogTargetSettings& settings) {
  level_ = settings.level;
  exclude_ = settings.exclude;
  include_ = settings.include & ~settings.exclude;
  template_ = settings.lineTemplate;
}

void LogTarget::ApplySettings(const LogTargetSettings& settings) {
  std::lock_guard guard(lock_);
  ApplyLocked(settings);
}

void LogTarget::Configure(const LogTargetSettings& settings) {
  ApplySettings(settings);
  // The target lock is released first: the system lock is always taken before it.
  Register();
}

LogTargetSettings LogTarget::Settings() const {
  std::lock_guard guard(const_cast<Platform::RecursiveLock&>(lock_));
  return {level_, include_, exclude_, template_};
}

// Creates the logging system if there is none yet.
void LogTarget::Register() {
  if (!registered_) LogSystem::Instance().AddTarget(this);
}

bool BaseConsoleLogTarget::WriteLocked(const LogRecord& record) {
  char line[kLineBufferSize];
  FormatLogLine(line, sizeof(line), TemplateText(), record);
  Output(line);
  return true;
}

void StdErrLogTarget::Output(const char* line) { std::fputs(line, stderr); }
void StdErrLogTarget::Flush() { std::fflush(stderr); }

void StdOutLogTarget::Output(const char* line) {
  std::fputs(line, stdout);
  if (flush_) std::fflush(stdout);
}
void StdOutLogTarget::Flush() { std::fflush(stdout); }

void DebuggerConsoleLogTarget::Output(const char* line) { Platform::DebuggerOutput(line); }

// ---- LogSystem -------------------------------------------------------------

LogSystem::LogSystem() : executableName_(FileNameOf(Platform::ExecutablePath())) {
  // Uses ApplySettings and AddTarget rather than Configure: the constructor runs while Instance
  // holds its mutex, and Configure would call Instance again and lock that mutex twice.
  stdErr_.ApplySettings({kLogWarn, kGroupDbg, kGroupGen, "#E(#T): #L| #M"});
  // Mirrors the standard error filter, with included and excluded groups swapped. A record in both
  // groups passes neither target, and one without groups passes both.
  stdOut_.ApplySettings({kLogWarn, kGroupGen, kGroupDbg, "#M"});
  debugger_.ApplySettings({kLogWarn, kGroupDbg, 0, "#E(#T): #L| #M"});
  AddTarget(&stdErr_);  // standard output stays unregistered until configured
  AddTarget(&debugger_);
}

// RemoveTarget takes lock_ again, so the lock has to be recursive. The built-in targets are
// members destroyed after this body; their flags are already cleared by then, so their own
// Unregister returns at once.
LogSystem::~LogSystem() {
  std::lock_guard guard(lock_);
  while (!targets_.empty()) {
    LogTarget* target = targets_.back();
    target->Unregister();  // finds no system any more: the instance was retired
    // Does the actual erasing; without it the list would not shrink and the loop would not end.
    RemoveTarget(target);
  }
}

// Creates the system on first use. The mutex orders all writers, so a relaxed load is enough here,
// while the release store pairs with the acquire load in Existing.
LogSystem& LogSystem::Instance() {
  std::lock_guard guard(InstanceMutex());
  LogSystem* system = instance.load(std::memory_order_relaxed);
  if (!system) {
    system = new LogSystem();
    instance.store(system, std::memory_order_release);
  }
  return *system;
}

// May return null. The pointer carries no reference, so it does not keep the system alive.
LogSystem* LogSystem::Existing() { return instance.load(std::memory_order_acquire); }

void LogSystem::AddReference() {
  // Must finish before the guard below is taken: Instance locks the same mutex, which is not
  // recursive.
  LogSystem& system = Instance();
  std::lock_guard guard(InstanceMutex());
  ++system.references_;
}

void LogSystem::ReleaseReference() {
  LogSystem* dying = nullptr;
  {
    std::lock_guard guard(InstanceMutex());
    LogSystem* system = instance.load(std::memory_order_relaxed);
    // With two references the count drops to 1 and the system stays; the next release brings it to
    // 0 and retires it.
    if (!system || --system->references_ > 0) return;
    // Retired before it is destroyed: nobody finds it from here on.
    instance.store(nullptr, std::memory_order_release);
    dying = system;
  }
  // Runs after the mutex is released, so code reached from the destructor can call Instance
  // without deadlocking.
  delete dying;
}

void LogSystem::AddTarget(LogTarget* target) {
  std::lock_guard guard(lock_);
  // Tested again under the system lock, so two threads registering the same target add it once.
  if (target->registered_) return;
  targets_.push_back(target);
  target->registered_ = true;
}

void LogSystem::RemoveTarget(LogTarget* target) {
  std::lock_guard guard(lock_);
  auto found = std::find(targets_.begin(), targets_.end(), target);
  // A target that is not on the list is tolerated; its flag is cleared all the same.
  if (found != targets_.end()) targets_.erase(found);
  target->registered_ = false;
}

LogTarget* LogSystem::FindTarget(const char* name) {
  std::lock_guard guard(lock_);
  for (LogTarget* target : targets_)
    if (std::strcmp(target->GetName(), name) == 0) return target;
  return nullptr;
}

// One suppressed bit is enough to drop a message: groups 0x3 with 0x1 suppressed are refused. A
// message without groups cannot be suppressed this way.
bool LogSystem::Accepts(int32_t level, LogGroupMask groups) const {
  return !disabled_ && level >= minimumLevel_ && (groups & suppressed_) == 0;
}

void LogSystem::Deliver(int32_t level, LogGroupMask groups, const char* message) {
  // The time is read once, so all targets show the same timestamp for a message.
  LogRecord record{LogLocalTime(), level, groups, message};
  // Held over all writes, so targets receive messages in the same order and another thread cannot
  // remove a target in the middle of a delivery.
  std::lock_guard guard(lock_);
  // By index: a target may unregister itself while writing.
  for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->Write(record);
}

void LogV(int32_t level, LogGroupMask groups, const char* format, va_list arguments) {
  LogSystem& system = LogSystem::Instance();
  // Checked before formatting, so a refused message costs no vsnprintf call.
  if (!system.Accepts(level, groups)) return;
  char message[kLineBufferSize];
  std::vsnprintf(message, sizeof(message), format ? format : "", arguments);
  system.Deliver(level, groups, message);
}

void Log(int32_t level, LogGroupMask groups, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(level, groups, format, arguments);
  va_end(arguments);
}

// ---- the system's plain table ----------------------------------------------

struct LogSystemTable {
  // Goes through Instance, so table entries that use it create the system when none exists.
  static LogSystem& S() { return LogSystem::Instance(); }
  static LogTargetFunctions* F(LogTarget* target) { return target ? target->Functions() : nullptr; }
  static constexpr LogSystemFunctions kFunctions = {
      []() -> uint32_t { return 1; },
      []() { LogSystem::AddReference(); },
      []() { LogSystem::ReleaseReference(); },
      [](int32_t level) { S().SetMinimumLevel(level); },
      []() { return S().MinimumLevel(); },
      [](LogGroupMask mask) { S().SetSuppressedGroups(mask); },
      []() { return S().SuppressedGroups(); },
      []() { S().Disable(); },
      []() { S().Enable(); },
      []() { S().secondFlag_ = true; },
      []() { S().secondFlag_ = false; },
      [](LogTargetFunctions* target) { if (target) LogTarget::FromFunctions(target)->Register(); },
      [](LogTargetFunctions* target) { if (target) LogTarget::FromFunctions(target)->Unregister(); },
      [](const char* name) { return F(name ? S().FindTarget(name) : nullptr); },
      []() { return F(&S().StdErrTarget()); },
      []() { return F(&S().StdOutTarget()); },
      []() { return F(&S().DebuggerTarget()); },
      [](const char* code) { return RegisterLogGroup(code); },
      [](LogGroupMask mask, char* out, size_t capacity) { return LogGroupNames(mask, out, capacity); },
      [](char* out, size_t capacity, const char* lineTemplate, const LogRecord* record) {
        // A null record gives 0 and leaves the buffer untouched.
        return record ? FormatLogLine(out, capacity, lineTemplate, *record) : 0;
      },
      [](int32_t level) { return LogLevelName(level); },
      []() { return S().ExecutableName(); },
      [](LogTime* out) { if (out) *out = LogLocalTime(); },
      [](const LogTime* time, char* out, size_t capacity) {
        return time ? LogTimestampText(*time, out, capacity) : 0;
      },
      [](const LogTime* time, char* out, size_t capacity) {
        return time ? LogFileTimestampText(*time, out, capacity) : 0;
      },
      [](int32_t level, uint32_t low, uint32_t high, const char* format, va_list arguments) {
        // The mask arrives as two 32-bit halves and is widened before the shift, since shifting a
        // 32-bit value by 32 is undefined. High 1 and low 0x40 give bits 32 and 6.
        LogV(level, (static_cast<LogGroupMask>(high) << 32) | low, format, arguments);
      },
  };
};

// The table is static, so getting it neither creates the system nor needs a reference to it.
const LogSystemFunctions& LogSystem::Functions() { return LogSystemTable::kFunctions; }

}  // namespace Varn
