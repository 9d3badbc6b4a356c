// FrameFixture.h - the frame tests' plug-in, with one record type and the jobs a
// service holds, through handshake and Initialize against a fresh recording core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FakeCore.h"
#include "diagnostics/MemoryCounters.h"
#include "frame/CoreRequests.h"
#include "frame/Plugin.h"
#include "frame/ResourceEvents.h"
#include "frame/TelemetrySender.h"

namespace Varn::Client::Testing {

using Host::FakeCore;

struct Settings {
  std::string name;
  int32_t volume = 0;
  std::vector<std::string> tags;
  bool operator==(const Settings&) const = default;
};

/// A plug-in of the frame with one record type and the jobs a service holds; its
/// operations are open to the tests.
class TestPlugin final : public Plugin {
 public:
  void RegisterApi() override {
    ApiRegistry()
        .Registry()
        .RegisterStruct<Settings>("Test::Settings")
        .Field("name", &Settings::name)
        .Field("volume", &Settings::volume, {}, kFieldRequired)
        .Field("tags", &Settings::tags);
  }
  bool OnInitialize() override {
    ++initializeCalls;
    return initializeResult;
  }
  void OnShutdown() override {
    Plugin::OnShutdown();
    resources.ClearHandlers();
  }
  int initializeCalls = 0;
  bool initializeResult = true;

  CoreRequests requests{Core(), ApiRegistry().Registry()};
  ResourceEvents resources{Subscriptions(), requests, Core(), ApiRegistry().Registry()};
  TelemetrySender telemetry{requests};
};

/// One plug-in object through handshake and Initialize against a fresh recording core.
class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    plugin = new TestPlugin();
    PluginHandshake record{18, 0, 0};
    plugin->Handshake(record, "test-plugin");
    callbacks = *record.callbacks;
  }
  void TearDown() override {
    if (plugin) callbacks.shutdown(plugin);
  }
  bool Initialize() { return callbacks.initialize(plugin, core.Context(9)); }
  void Shutdown() {
    callbacks.shutdown(plugin);
    plugin = nullptr;
  }
  static uint64_t BytesInUse() {
    MemorySnapshot s = ReadMemoryCounters();
    return s.bytesAllocated - s.bytesFreed;
  }

  FakeCore core;
  TestPlugin* plugin = nullptr;
  PluginCallbacks callbacks{};
};

}  // namespace Varn::Client::Testing
