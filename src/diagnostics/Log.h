// Log.h - the process-wide logging system: levels, groups, records, targets.
//
// Log() filters a message by level and group, stamps it with the local time and hands
// the record to every registered target under the system lock. Targets filter again
// with their own settings and write a line built from their template.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/WireEnums.h"  // LogLevel
#include "diagnostics/Platform.h"

namespace Varn {

/// A set of groups: bit i stands for the group registered at index i.
using LogGroupMask = uint64_t;
inline constexpr LogGroupMask kGroupDbg = 1ull << 0;
inline constexpr LogGroupMask kGroupGen = 1ull << 1;
inline constexpr LogGroupMask kGroupXtr = 1ull << 2;
inline constexpr LogGroupMask kGroupPrf = 1ull << 3;
inline constexpr LogGroupMask kGroupMem = 1ull << 4;
inline constexpr LogGroupMask kGroupDsk = 1ull << 5;
inline constexpr LogGroupMask kGroupNet = 1ull << 6;
inline constexpr LogGroupMask kGroupTst = 1ull << 7;

/// Registers a three-letter group code; returns the mask of an existing entry with the
/// same code, the bit of a new entry, or 0 once all 64 entries are taken.
LogGroupMask RegisterLogGroup(const char* code);
/// Writes the codes of the set bits in bit order, joined by ";". Returns the length.
size_t LogGroupNames(LogGroupMask groups, char* out, size_t capacity);
/// "  OKAY", "  WARN", " ERROR", "ALWAYS".
const char* LogLevelName(int32_t level);

/// Local time of a record.
struct LogTime {
  int32_t year, month, day, hour, minute, second, millisecond;
};
LogTime LogLocalTime();
/// "2026-12-16T08:07:45.123" and, for file names, "2026-12-16T08-07-45".
size_t LogTimestampText(const LogTime& time, char* out, size_t capacity);
size_t LogFileTimestampText(const LogTime& time, char* out, size_t capacity);

/// What targets receive. The message is NUL-terminated, at most 4095 characters.
struct LogRecord {
  LogTime time;
  int32_t level;
  LogGroupMask groups;
  const char* message;
};

/// Builds one line from a template ("#D| #L| #G| #M"); the line always ends with
/// exactly one line feed, and the line feed and NUL always fit. Returns the length.
size_t FormatLogLine(char* out, size_t capacity, const char* lineTemplate, const LogRecord& record);

/// What configures a target.
struct LogTargetSettings {
  int32_t level = kLogWarn;
  LogGroupMask include = 0;
  LogGroupMask exclude = 0;
  std::string lineTemplate = "#D| #L| #G| #M";
};

class LogTarget;

/// The plain function table every target carries, so that a target can be handed
/// across a module boundary. Every function takes the table's own address.
struct LogTargetFunctions {
  uint32_t(VARN_CDECL* interfaceVersion)(LogTargetFunctions* self);
  void(VARN_CDECL* setLevel)(LogTargetFunctions* self, int32_t level);
  int32_t(VARN_CDECL* getLevel)(LogTargetFunctions* self);
  void(VARN_CDECL* setGroupMasks)(LogTargetFunctions* self, LogGroupMask include, LogGroupMask exclude);
  LogGroupMask(VARN_CDECL* getIncludeMask)(LogTargetFunctions* self);
  LogGroupMask(VARN_CDECL* getExcludeMask)(LogTargetFunctions* self);
  const char*(VARN_CDECL* getName)(LogTargetFunctions* self);
  const char*(VARN_CDECL* getTemplate)(LogTargetFunctions* self);
  void(VARN_CDECL* registerTarget)(LogTargetFunctions* self);
  void(VARN_CDECL* unregisterTarget)(LogTargetFunctions* self);
  bool(VARN_CDECL* isRegistered)(LogTargetFunctions* self);
  bool(VARN_CDECL* write)(LogTargetFunctions* self, const LogRecord* record);
};

/// Base of all targets. Write() applies the target's filter and takes its lock; derived
/// classes do the output in WriteLocked(). A class that implements WriteLocked calls
/// Unregister() in its own destructor: a record delivered meanwhile then still finds the
/// whole target, and none arrives after it. The base destructor unregisters too, as a
/// last resort.
class LogTarget {
 public:
  LogTarget();
  virtual ~LogTarget();
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  virtual void Unregister();
  virtual const char* GetName() const { return "LogTarget"; }
  virtual std::string GetFormat() const;
  /// Filters the record with the target's settings, then writes it. False when dropped.
  bool Write(const LogRecord& record);

  /// Sets level, masks (include loses the excluded bits) and template, then registers.
  void Configure(const LogTargetSettings& settings);
  LogTargetSettings Settings() const;
  /// The template's characters; valid until the template changes.
  const char* TemplateText() const;
  void Register();
  bool IsRegistered() const { return registered_; }
  /// The target's plain table; FromFunctions() maps it back to the target.
  LogTargetFunctions* Functions() { return &handle_.functions; }
  static LogTarget* FromFunctions(LogTargetFunctions* functions);

 protected:
  /// Called with the target's lock held, after the filter passed.
  virtual bool WriteLocked(const LogRecord& record) = 0;
  void ApplyLocked(const LogTargetSettings& settings);
  Platform::RecursiveLock lock_;

 private:
  friend class LogSystem;
  struct Handle {
    LogTargetFunctions functions;  // first, so the table address is the handle's
    LogTarget* self;
  };
  bool Passes(const LogRecord& record) const;
  void ApplySettings(const LogTargetSettings& settings);

  Handle handle_;
  bool registered_ = false;
  int32_t level_ = kLogWarn;
  LogGroupMask include_ = 0;
  LogGroupMask exclude_ = 0;
  std::string template_ = "#D| #L| #G| #M";
};

/// Targets that write lines to a console-like stream.
class BaseConsoleLogTarget : public LogTarget {
 public:
  const char* GetName() const override { return "BaseConsoleLogTarget"; }
  virtual void Flush() = 0;

 protected:
  bool WriteLocked(const LogRecord& record) override;
  virtual void Output(const char* line) = 0;
};

class StdErrLogTarget : public BaseConsoleLogTarget {
 public:
  ~StdErrLogTarget() override { Unregister(); }
  const char* GetName() const override { return "StdErrLogTarget"; }
  void Flush() override;

 protected:
  void Output(const char* line) override;
};

class StdOutLogTarget : public BaseConsoleLogTarget {
 public:
  ~StdOutLogTarget() override { Unregister(); }
  const char* GetName() const override { return "StdOutLogTarget"; }
  void Flush() override;
  void SetFlushEachLine(bool flush) { flush_ = flush; }

 protected:
  void Output(const char* line) override;

 private:
  bool flush_ = false;
};

class DebuggerConsoleLogTarget : public BaseConsoleLogTarget {
 public:
  ~DebuggerConsoleLogTarget() override { Unregister(); }
  const char* GetName() const override { return "DebuggerConsoleLogTarget"; }
  void Flush() override {}

 protected:
  void Output(const char* line) override;
};

struct LogSystemFunctions;

/// The process-wide logging system. Created on first use; reference-counted, and
/// destroyed (unregistering every target) when the last reference is released.
class LogSystem {
 public:
  /// The system, created when it does not exist yet.
  static LogSystem& Instance();
  static void AddReference();
  static void ReleaseReference();
  /// The system when it exists, or null; never creates it. A system being destroyed
  /// no longer exists.
  static LogSystem* Existing();

  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  bool IsDisabled() const { return disabled_; }
  void SetMinimumLevel(int32_t level) { minimumLevel_ = level; }
  int32_t MinimumLevel() const { return minimumLevel_; }
  void SetSuppressedGroups(LogGroupMask groups) { suppressed_ = groups; }
  LogGroupMask SuppressedGroups() const { return suppressed_; }

  void AddTarget(LogTarget* target);
  void RemoveTarget(LogTarget* target);
  /// The first registered target whose GetName() equals `name`, or null.
  LogTarget* FindTarget(const char* name);

  StdErrLogTarget& StdErrTarget() { return stdErr_; }
  StdOutLogTarget& StdOutTarget() { return stdOut_; }
  DebuggerConsoleLogTarget& DebuggerTarget() { return debugger_; }

  /// File name of the host executable (after the last path separator).
  const char* ExecutableName() const { return executableName_; }
  /// True when a message of this level and these groups would be delivered at all.
  bool Accepts(int32_t level, LogGroupMask groups) const;
  /// Stamps and delivers an already formatted message to every registered target.
  void Deliver(int32_t level, LogGroupMask groups, const char* message);
  Platform::RecursiveLock& Lock() { return lock_; }

  /// The plain table of the system's operations.
  static const LogSystemFunctions& Functions();

 private:
  LogSystem();
  ~LogSystem();

  Platform::RecursiveLock lock_;
  std::vector<LogTarget*> targets_;
  bool disabled_ = false;
  bool secondFlag_ = false;  // kept for the plain table; affects nothing
  int32_t minimumLevel_ = kLogWarn;
  LogGroupMask suppressed_ = kGroupXtr;
  const char* executableName_;
  long references_ = 0;
  StdErrLogTarget stdErr_;
  StdOutLogTarget stdOut_;
  DebuggerConsoleLogTarget debugger_;
  friend struct LogSystemTable;
};

/// The plain table of the logging system's operations (interface version 1).
struct LogSystemFunctions {
  uint32_t(VARN_CDECL* interfaceVersion)();
  void(VARN_CDECL* addReference)();
  void(VARN_CDECL* release)();
  void(VARN_CDECL* setMinimumLevel)(int32_t level);
  int32_t(VARN_CDECL* getMinimumLevel)();
  void(VARN_CDECL* setSuppressedGroups)(LogGroupMask groups);
  LogGroupMask(VARN_CDECL* getSuppressedGroups)();
  void(VARN_CDECL* disable)();
  void(VARN_CDECL* enable)();
  void(VARN_CDECL* setSecondFlag)();
  void(VARN_CDECL* clearSecondFlag)();
  void(VARN_CDECL* addTarget)(LogTargetFunctions* target);
  void(VARN_CDECL* removeTarget)(LogTargetFunctions* target);
  LogTargetFunctions*(VARN_CDECL* findTarget)(const char* name);
  LogTargetFunctions*(VARN_CDECL* stdErrTarget)();
  LogTargetFunctions*(VARN_CDECL* stdOutTarget)();
  LogTargetFunctions*(VARN_CDECL* debuggerTarget)();
  LogGroupMask(VARN_CDECL* registerGroup)(const char* code);
  size_t(VARN_CDECL* groupNames)(LogGroupMask groups, char* out, size_t capacity);
  size_t(VARN_CDECL* formatLine)(char* out, size_t capacity, const char* lineTemplate,
                                 const LogRecord* record);
  const char*(VARN_CDECL* levelName)(int32_t level);
  const char*(VARN_CDECL* executableName)();
  void(VARN_CDECL* localTime)(LogTime* out);
  size_t(VARN_CDECL* timestampText)(const LogTime* time, char* out, size_t capacity);
  size_t(VARN_CDECL* fileTimestampText)(const LogTime* time, char* out, size_t capacity);
  void(VARN_CDECL* logArguments)(int32_t level, uint32_t groupsLow, uint32_t groupsHigh,
                                 const char* format, va_list arguments);
};

/// The entry point: printf-style text, dropped early when the level or a group is
/// filtered out; cut at 4095 characters.
void Log(int32_t level, LogGroupMask groups, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void LogV(int32_t level, LogGroupMask groups, const char* format, va_list arguments);

/// Developer trace channel: compiled to nothing in this configuration.
template <typename... Args>
inline void Trace(const char*, const Args&...) {}

}  // namespace Varn
