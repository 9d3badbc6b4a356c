// PluginLogTargetTest.cpp - records reach the core's log; a target being destroyed
// while another thread logs is never called half-destroyed.
#include "frame/PluginLogTarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace Varn::Client {
namespace {

/// A core table whose log keeps the messages it gets.
struct CoreLog {
  static inline std::vector<std::string> messages;
  CoreApi api{};
  CoreLog() {
    messages.clear();
    api.logMessage = [](const CoreApi*, int32_t, const char* message) { messages.emplace_back(message); };
  }
};

/// Holds up every delivery that reaches it (it is registered before the plug-in's
/// target) until the test lets it go.
class Gate final : public LogTarget {
 public:
  ~Gate() override { Unregister(); }
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};

 protected:
  bool WriteLocked(const LogRecord&) override {
    entered = true;
    while (!open) std::this_thread::yield();
    return true;
  }
};

// A record delivered while the plug-in's target is being destroyed waits for its
// unregistration: it either reaches the whole target or none of it (before the fix it
// reached the target's base after the derived part had gone: a pure virtual call).
TEST(PluginLogTarget, DestroyedWhileAnotherThreadLogs) {
  LogSystem::AddReference();
  LogSystem& system = LogSystem::Instance();
  system.StdErrTarget().Unregister();
  system.DebuggerTarget().Unregister();
  Gate gate;
  gate.Configure({kLogOkay, 0, 0, "#M"});
  CoreLog core;
  auto* target = new PluginLogTarget(&core.api);
  target->Configure({kLogOkay, 0, 0, "#M"});

  std::thread logger([&] { system.Deliver(kLogError, kGroupTst, "during destruction"); });
  while (!gate.entered) std::this_thread::yield();
  // The delivery holds the system's lock and has the plug-in's target still ahead.
  std::thread destroyer([&] { delete target; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the destructor start
  gate.open = true;
  logger.join();
  destroyer.join();

  EXPECT_EQ(core.messages, std::vector<std::string>{"during destruction"})
      << "the record reached the target before it went";
  gate.Unregister();
  LogSystem::ReleaseReference();
}

TEST(PluginLogTarget, PassesLevelAndMessage) {
  CoreLog core;
  PluginLogTarget target(&core.api);
  target.Configure({kLogWarn, 0, 0, "#D| #M"});
  LogRecord record{{2026, 1, 2, 3, 4, 5, 6}, kLogError, kGroupDbg, "plain"};
  EXPECT_TRUE(target.Write(record));
  record.level = kLogOkay;
  EXPECT_FALSE(target.Write(record)) << "below the target's level";
  EXPECT_EQ(core.messages, std::vector<std::string>{"plain"}) << "the core formats its own lines";
  target.Unregister();
}

}  // namespace
}  // namespace Varn::Client
