// DllUnloadTest.cpp - the DLL loaded and unloaded a hundred times leaves the process as
// it found it: its handle count, its heaps and the modules it pulled in come back level.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "HostRoutes.h"
#include "abi/CoreInterface.h"

namespace Varn::Host {
namespace {

using Client::LoadPluginFunction;
using Client::PluginCallbacks;
using Client::PluginHandshake;

/// What a leak per load would move.
struct ProcessFigures {
  size_t handles = 0;      ///< handle values that name an open object
  DWORD handleCount = 0;   ///< as the system counts them (wine: always 0)
  size_t heapBytes = 0;   ///< busy bytes over every heap of the process
  size_t heapBlocks = 0;  ///< busy blocks over every heap of the process
  SIZE_T privateBytes = 0;
};

/// Counts the open handles by trying every value up to 4 * 65536: wine reports no
/// handle count, but answers for each handle.
size_t OpenHandles() {
  size_t open = 0;
  for (uintptr_t value = 4; value < 4 * 65536; value += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
  }
  return open;
}

ProcessFigures Measure() {
  ProcessFigures figures;
  figures.handles = OpenHandles();
  GetProcessHandleCount(GetCurrentProcess(), &figures.handleCount);
  HANDLE heaps[256];
  DWORD count = GetProcessHeaps(256, heaps);
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if (!(entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)) continue;
      figures.heapBytes += entry.cbData;
      figures.heapBlocks += 1;
    }
    HeapUnlock(heaps[i]);
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof(memory);
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)))
    figures.privateBytes = memory.PrivateUsage;
  return figures;
}

std::string Describe(const ProcessFigures& f) {
  char text[200];
  std::snprintf(text, sizeof(text), "%zu open handles (counted: %lu), %zu heap bytes in %zu blocks, %zu private bytes",
                f.handles, static_cast<unsigned long>(f.handleCount), f.heapBytes, f.heapBlocks,
                static_cast<size_t>(f.privateBytes));
  return text;
}

/// One load and unload that reaches every resource the DLL takes per load: a thread that
/// allocates through it and ends before the unload, a digest (the CNG provider) on a
/// second thread that is still alive when the DLL goes, and the main thread's counters
/// from the DLL's static start-up. False with a message when a step fails.
testing::AssertionResult LoadUseUnload() {
  HMODULE module = LoadLibraryA(VARN_PLUGIN_PATH);
  if (!module) return testing::AssertionFailure() << "LoadLibrary failed with error " << GetLastError();
  auto load = reinterpret_cast<LoadPluginFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "load_pex_player_preferences")));
  if (!load) return testing::AssertionFailure() << "no export";

  PluginHandshake handshake{};
  std::thread([&] {
    handshake.major = 18;
    load(&handshake);
  }).join();
  if (!handshake.plugin || !handshake.exportedApi) return testing::AssertionFailure() << "no plug-in object";

  HANDLE unloaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  RouteAnswer digest;
  HANDLE hashed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread alive([&] {
    RouteRequest request;
    request.method = HttpMethodCode(HttpMethod::Post);
    request.path = "/pex-player-preferences/v1/hash";
    request.body = "\"abc\"";
    request.contentType = "application/json";
    digest = CallRoute(*handshake.exportedApi, request);
    SetEvent(hashed);
    WaitForSingleObject(unloaded, INFINITE);
  });
  WaitForSingleObject(hashed, INFINITE);

  PluginCallbacks callbacks = *handshake.callbacks;
  callbacks.shutdown(handshake.plugin);
  BOOL freed = FreeLibrary(module);
  SetEvent(unloaded);
  alive.join();
  CloseHandle(hashed);
  CloseHandle(unloaded);
  if (!freed) return testing::AssertionFailure() << "FreeLibrary failed";
  if (GetModuleHandleA("zup-be-pex-player-preferences.dll")) return testing::AssertionFailure() << "the DLL is still loaded";
  const char* kAbcDigest = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";
  if (digest.bodyJson != kAbcDigest) return testing::AssertionFailure() << "digest " << digest.bodyJson;
  return testing::AssertionSuccess();
}

// A hundred loads after a few to warm up take no handle and no heap memory for good.
// Before the mend each load kept its CNG algorithm provider and one counter block per
// thread that had allocated through it: some 20 KB of heap over the hundred.
TEST(DllUnload, HandlesAndMemoryComeBackLevel) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(LoadUseUnload()) << "warm-up " << i;
  ProcessFigures before = Measure();
  constexpr int kCycles = 100;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(LoadUseUnload()) << "cycle " << i;
  ProcessFigures after = Measure();
  std::printf("before: %s\nafter:  %s\n", Describe(before).c_str(), Describe(after).c_str());
  EXPECT_LE(after.handles, before.handles);
  // The smallest leak a load could make, one counter block, is 48 bytes; a few bytes of
  // the runtime's own bookkeeping may come and go.
  EXPECT_LT(after.heapBytes, before.heapBytes + kCycles * 16) << "leaked per load: "
      << (static_cast<double>(after.heapBytes) - static_cast<double>(before.heapBytes)) / kCycles << " bytes";
  EXPECT_LT(after.heapBlocks, before.heapBlocks + kCycles / 4);
}

}  // namespace
}  // namespace Varn::Host
