// LogTest.cpp - line templates, groups, target filters and the logging system's life.
#include "diagnostics/Log.h"

#include "diagnostics/Platform.h"

#include "CapturingLogTarget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Varn {
namespace {

using CapturingTarget = Testing::CapturingLogTarget;

// The fixed time uses small fields on purpose: hour 8, minute 7, second 5 and millisecond 42 show
// the zero padding in "08:07:05.042".
LogRecord Record(int32_t level, LogGroupMask groups, const char* message) {
  return {{2026, 12, 16, 8, 7, 5, 42}, level, groups, message};
}

// Formats one record into a buffer of exactly the given capacity and copies the text out before
// the buffer goes away. Each use also checks that the returned length matches the terminated text.
std::string Line(const char* lineTemplate, const LogRecord& record, size_t capacity = 4096) {
  std::vector<char> buffer(capacity);
  size_t length = FormatLogLine(buffer.data(), capacity, lineTemplate, record);
  EXPECT_EQ(length, std::strlen(buffer.data()));
  return buffer.data();
}

TEST(LogLine, Templates) {
  struct Case {
    const char* lineTemplate;
    LogRecord record;
    const char* expected;
  };
  // Level names are padded on the left to six columns, so "WARN" gets two spaces and "ALWAYS"
  // none. An unknown placeholder such as "#X" writes its letter, "##" writes one '#', and a lone
  // '#' at the end writes nothing. A message that already ends in a line feed does not get a
  // second one, while an empty template still produces a line.
  const Case cases[] = {
      {"#L|#X#M", Record(kLogError, 0, "hi"), " ERROR|Xhi\n"},
      {"#M", Record(kLogOkay, 0, "hi\n"), "hi\n"},
      {"", Record(kLogOkay, 0, "ignored"), "\n"},
      {"#G", Record(kLogOkay, kGroupDbg | kGroupGen | kGroupTst, ""), "DBG;GEN;TST\n"},
      {"#D", Record(kLogOkay, 0, ""), "2026-12-16T08:07:05.042\n"},
      {"##|#", Record(kLogWarn, 0, ""), "#|\n"},
      {"#L#L", Record(kLogAlways, 0, ""), "ALWAYSALWAYS\n"},
      {"#L", Record(kLogWarn, 0, ""), "  WARN\n"},
      {"#L", Record(kLogOkay, 0, ""), "  OKAY\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.lineTemplate, c.record), c.expected) << c.lineTemplate;
}

// The line is cut so that its line feed and the NUL always fit.
TEST(LogLine, CutToCapacity) {
  // Eight bytes hold six characters of the message, the line feed and the NUL. With two bytes just
  // the line feed and the NUL remain.
  EXPECT_EQ(Line("#M", Record(0, 0, "abcdefghij"), 8), "abcdef\n");
  EXPECT_EQ(Line("#M", Record(0, 0, "abcdefghij"), 2), "\n");
  // The message's own line feed serves as the end of the line, so 3 + 1 + 1 = 5 bytes fit without
  // a cut.
  EXPECT_EQ(Line("#M", Record(0, 0, "abc\n"), 5), "abc\n");
}

// The executable's file name as the system names it: Windows keeps its ".exe". The
// thread id is the calling thread's, printed with the runtime's "%p": "0x" and hexadecimal
// digits on POSIX, while Windows' runtime writes every digit of a pointer with no prefix.
#if defined(_WIN32)
constexpr const char* kExecutableName = "diagnostics_tests.exe";
#else
// This must match the name the test binary is built under, since the log line and ExecutableName()
// are compared with it.
constexpr const char* kExecutableName = "diagnostics_tests";
#endif

TEST(LogLine, ExecutableThreadAndClock) {
  std::string line = Line("#E|#T|#H", Record(0, 0, ""));
  std::string prefix = std::string(kExecutableName) + "|";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The thread id lies between the two bars: it starts right after the prefix and ends at the last
  // '|'.
  std::string thread = line.substr(prefix.size(), line.rfind('|') - prefix.size());
#if defined(_WIN32)
  // Two digits for each byte of a pointer, so 16 on a 64-bit system, leading zeros included.
  EXPECT_EQ(thread.size(), 2 * sizeof(void*)) << line;
  EXPECT_EQ(thread.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << line;
#else
  EXPECT_EQ(thread.rfind("0x", 0), 0u) << line;
  EXPECT_EQ(thread.find_first_not_of("0123456789abcdef", 2), std::string::npos) << line;
#endif
  // strtoull in base 16 accepts the digits with or without "0x", so one comparison serves both
  // forms.
  EXPECT_EQ(std::strtoull(thread.c_str(), nullptr, 16),
            reinterpret_cast<uintptr_t>(Platform::CurrentThreadId())) << line;
  // "#H" is whole seconds in six digits, a dot and three digits of milliseconds.
  std::string clock = line.substr(line.rfind('|') + 1);
  // Six digits, the dot and three digits make ten characters, and the closing line feed is the
  // eleventh.
  ASSERT_EQ(clock.size(), 11u) << line;
  EXPECT_EQ(clock[6], '.');
  EXPECT_EQ(clock.back(), '\n');
}

TEST(LogGroups, NamesAndRegistration) {
  // Registering a code that is already known returns its existing bit, so several places can
  // register the same code without agreeing on who comes first.
  EXPECT_EQ(RegisterLogGroup("GEN"), kGroupGen);
  EXPECT_EQ(RegisterLogGroup("LOC"), 1ull << 8) << "registered at start-up";
  LogGroupMask fresh = RegisterLogGroup("QQA");
  EXPECT_NE(fresh, 0u);
  EXPECT_EQ(RegisterLogGroup("QQA"), fresh);
  char names[64];
  LogGroupNames(kGroupXtr | fresh, names, sizeof(names));
  EXPECT_STREQ(names, "XTR;QQA");
}

// The table holds 64 codes; a registration beyond that gets an empty mask.
TEST(LogGroups, TableFillsUp) {
  // The death test runs this block in a child process, so filling the table does not use up codes
  // for the other tests. The exit code tells the outcome: 0 is success, 1 means no registration
  // was refused, 2 that one was refused before bit 63 was given out, and 3 that a known code was
  // no longer found in the full table.
  EXPECT_EXIT(
      {
        char code[4] = "Z00";
        LogGroupMask last = 0;
        for (int i = 0; i < 70; ++i) {
          // Two digits make each code distinct: i = 47 gives "Z47". Seventy attempts exceed the 64
          // places even if none were taken beforehand.
          code[1] = static_cast<char>('0' + i / 10);
          code[2] = static_cast<char>('0' + i % 10);
          LogGroupMask mask = RegisterLogGroup(code);
          if (mask) last = mask;
          else if (last != (1ull << 63)) std::exit(2);
          else std::exit(RegisterLogGroup("DBG") == kGroupDbg ? 0 : 3);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
}

// The last release retires the instance before destroying the system: targets that the
// dying system unregisters (and anyone else meanwhile) no longer find it.
TEST(LogSystemLife, RetiredBeforeDestroyed) {
  // A target that records what LogSystem::Existing() returns at the moment it is unregistered,
  // which is the one point where the order of retiring and destroying can be observed.
  struct Probe final : LogTarget {
    // Unregistering belongs in this destructor because a virtual call made from the base
    // destructor would no longer reach Probe's overrides.
    ~Probe() override { Unregister(); }
    void Unregister() override {
      // Just the first call made while registered is recorded. The later call from the destructor
      // must not overwrite what was seen.
      if (IsRegistered() && !called) {
        called = true;
        seen = LogSystem::Existing();
      }
      // The base version does the actual removal, and without it IsRegistered() would stay true
      // after the release.
      LogTarget::Unregister();
    }
    bool WriteLocked(const LogRecord&) override { return true; }
    bool called = false;
    // Null is also the starting value, so a null result proves something only together with the
    // called flag, which the test checks first.
    LogSystem* seen = nullptr;
  };
  LogSystem::AddReference();
  ASSERT_NE(LogSystem::Existing(), nullptr);
  Probe probe;
  probe.Register();
  LogSystem::ReleaseReference();  // the last reference: the system goes
  EXPECT_TRUE(probe.called) << "the dying system unregisters its targets";
  EXPECT_EQ(probe.seen, nullptr) << "the dying system was still the instance";
  EXPECT_FALSE(probe.IsRegistered());
  EXPECT_EQ(LogSystem::Existing(), nullptr);
}

/// Gives each test a fresh logging system with only a capturing target registered.
class LogSystemTest : public testing::Test {
 protected:
  // Removing the two standard targets keeps test output away from stderr and the debugger.
  // Configure both sets and registers the capturing target, so no separate Register call is
  // needed.
  void SetUp() override {
    LogSystem::AddReference();
    LogSystem& system = LogSystem::Instance();
    system.StdErrTarget().Unregister();
    system.DebuggerTarget().Unregister();
    target.Configure({kLogOkay, 0, 0, "#L|#G|#M"});
  }
  // The fixture holds the one reference, so a test that adds its own has to release it or the
  // checks here fail. The target is a member and outlives the system, which lets it be asked
  // afterwards whether it was unregistered.
  void TearDown() override {
    LogSystem::ReleaseReference();
    EXPECT_FALSE(target.IsRegistered()) << "the last release unregisters every target";
    EXPECT_EQ(LogSystem::Existing(), nullptr);
  }
  CapturingTarget target;
};

TEST_F(LogSystemTest, BuiltInTargets) {
  LogSystem& system = LogSystem::Instance();
  // The settings can be read although SetUp has unregistered this target: registration and
  // configuration are separate.
  LogTargetSettings err = system.StdErrTarget().Settings();
  EXPECT_EQ(err.lineTemplate, "#E(#T): #L| #M");
  EXPECT_EQ(err.include, kGroupDbg);
  EXPECT_EQ(err.exclude, kGroupGen);
  EXPECT_EQ(system.StdOutTarget().Settings().lineTemplate, "#M");
  EXPECT_FALSE(system.StdOutTarget().IsRegistered());
  EXPECT_STREQ(system.DebuggerTarget().GetName(), "DebuggerConsoleLogTarget");
  EXPECT_EQ(system.MinimumLevel(), kLogWarn);
  EXPECT_EQ(system.SuppressedGroups(), kGroupXtr);
  EXPECT_STREQ(system.ExecutableName(), kExecutableName);
}

TEST_F(LogSystemTest, SystemFilters) {
  LogSystem& system = LogSystem::Instance();
  Log(kLogOkay, kGroupDbg, "below minimum");
  // One suppressed bit is enough to drop a message, even though kGroupDbg alone would pass.
  Log(kLogWarn, kGroupDbg | kGroupXtr, "suppressed group");
  Log(kLogWarn, kGroupDbg, "number %d", 7);
  system.SetMinimumLevel(kLogOkay);
  Log(kLogOkay, 0, "no groups");
  // Disabling comes before the level test counts for anything, so even kLogAlways is dropped until
  // Enable.
  system.Disable();
  Log(kLogAlways, kGroupDbg, "disabled");
  system.Enable();
  // Two of the five messages arrive. A message without groups passes the suppression and leaves
  // the group column empty, hence the two bars in a row.
  EXPECT_EQ(target.lines, (std::vector<std::string>{"  WARN|DBG|number 7\n", "  OKAY||no groups\n"}));
}

TEST_F(LogSystemTest, MessagesAreCut) {
  std::string longText(5000, 'm');
  Log(kLogAlways, 0, "%s", longText.c_str());
  ASSERT_EQ(target.messages.size(), 1u);
  EXPECT_EQ(target.messages[0].size(), 4095u);
  // The line has its own limit: "ALWAYS||" takes 8 of the 4095 characters and the line feed 1, so
  // 4086 characters of the message remain in it.
  EXPECT_EQ(target.lines[0].size(), 4095u) << "the line keeps room for its line feed and NUL";
  EXPECT_EQ(target.lines[0].back(), '\n');
}

TEST_F(LogSystemTest, TargetFilter) {
  struct Case {
    int32_t targetLevel;
    LogGroupMask include, exclude;
    int32_t level;
    LogGroupMask groups;
    bool written;
  };
  const Case cases[] = {
      {kLogWarn, 0, 0, kLogOkay, 0, false},                      // below the target's level
      {kLogWarn, 0, 0, kLogWarn, 0, true},
      {kLogOkay, kGroupDbg, 0, kLogOkay, 0, true},               // no groups pass every group test
      {kLogOkay, kGroupDbg, 0, kLogOkay, kGroupGen, false},      // outside the include mask
      {kLogOkay, kGroupDbg, 0, kLogOkay, kGroupGen | kGroupDbg, true},
      {kLogOkay, 0, kGroupGen, kLogOkay, kGroupGen | kGroupDbg, false},  // shares an excluded bit
      {kLogOkay, 0, kGroupGen, kLogOkay, kGroupDbg, true},
  };
  for (const Case& c : cases) {
    // Write is called on the probe directly, past the system's own filters. The system's minimum
    // is kLogWarn here, yet kLogOkay records can be written.
    CapturingTarget probe;
    probe.Configure({c.targetLevel, c.include, c.exclude, "#M"});
    LogRecord record = Record(c.level, c.groups, "x");
    EXPECT_EQ(probe.Write(record), c.written);
    EXPECT_EQ(probe.lines.size(), c.written ? 1u : 0u);
  }
}

TEST_F(LogSystemTest, ConfigureDropsExcludedIncludes) {
  CapturingTarget probe;
  probe.Configure({kLogOkay, kGroupDbg | kGroupGen, kGroupGen, "#M"});
  // Exclusion wins over inclusion: kGroupDbg | kGroupGen without kGroupGen leaves kGroupDbg.
  EXPECT_EQ(probe.Settings().include, kGroupDbg);
  EXPECT_TRUE(probe.IsRegistered());
  // Both targets carry the same name, and the lookup returns the fixture's, which was registered
  // earlier.
  EXPECT_EQ(LogSystem::Instance().FindTarget("CapturingLogTarget"), &target) << "first by name";
}

TEST_F(LogSystemTest, DestroyedTargetUnregisters) {
  LogSystem::Instance().SetMinimumLevel(kLogOkay);
  {
    // This target is destroyed while the system still runs. If its destructor left it registered,
    // the Log call below would reach an object that no longer exists.
    CapturingTarget temporary;
    temporary.Configure({kLogOkay, 0, 0, "#M"});
  }
  Log(kLogOkay, 0, "after");
  EXPECT_EQ(target.lines.size(), 1u);
}

TEST_F(LogSystemTest, PlainTables) {
  // The function tables work on the same state as the classes, so values set through one can be
  // read through the other.
  const LogSystemFunctions& system = LogSystem::Functions();
  EXPECT_EQ(system.interfaceVersion(), 1u);
  system.setMinimumLevel(kLogAlways);
  EXPECT_EQ(system.getMinimumLevel(), kLogAlways);
  EXPECT_EQ(system.registerGroup("NET"), kGroupNet);
  EXPECT_STREQ(system.levelName(kLogError), " ERROR");

  // A target is represented by its own function table, which is passed back as the first argument
  // of each call, much like an explicit this pointer.
  LogTargetFunctions* functions = system.findTarget("CapturingLogTarget");
  ASSERT_EQ(functions, target.Functions());
  EXPECT_EQ(functions->interfaceVersion(functions), 1u);
  // The masks follow the same rule as in Configure: the excluded bit is taken out of the include
  // mask.
  functions->setGroupMasks(functions, kGroupDbg | kGroupGen, kGroupGen);
  EXPECT_EQ(functions->getIncludeMask(functions), kGroupDbg);
  EXPECT_STREQ(functions->getTemplate(functions), "#L|#G|#M");
  LogRecord record = Record(kLogAlways, kGroupDbg, "via table");
  EXPECT_TRUE(functions->write(functions, &record));
  // The object itself stays alive and can still be queried through the table; it is merely off the
  // system's list, so TearDown finds it unregistered already.
  functions->unregisterTarget(functions);
  EXPECT_FALSE(functions->isRegistered(functions));
  EXPECT_EQ(system.stdErrTarget(), LogSystem::Instance().StdErrTarget().Functions());
}

}  // namespace
}  // namespace Varn
