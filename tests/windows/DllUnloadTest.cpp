// DllUnloadTest.cpp - the DLL's start-up loads no library itself, and a hundred loads
// and unloads leave the process's handles and heaps as they found them.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "HostRoutes.h"
#include "abi/CoreInterface.h"

namespace Varn::Host {
namespace {

using Client::LoadPluginFunction;
using Client::PluginCallbacks;
using Client::PluginHandshake;

/// What a leak per load would move.
struct ProcessFigures {
  size_t handles = 0;     ///< handle values that name an open object
  size_t heapBytes = 0;   ///< busy bytes over every heap of the process
  size_t heapBlocks = 0;  ///< busy blocks over every heap of the process
  size_t freeTlsSlots = 0;  ///< thread-local storage slots that TlsAlloc may still give
};

/// Counts the open handles by trying every value up to 4 * 65536: wine's
/// GetProcessHandleCount (and its private bytes) stay 0, but it answers for each handle.
size_t OpenHandles() {
  size_t open = 0;
  for (uintptr_t value = 4; value < 4 * 65536; value += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
  }
  return open;
}

/// Counts the free TLS slots by taking them all (1,088 in a process) and giving them
/// back: a slot a load keeps is never given back, and once they are gone TlsAlloc fails.
size_t FreeTlsSlots() {
  static DWORD taken[TLS_MINIMUM_AVAILABLE + 1024];
  size_t count = 0;
  for (DWORD slot; count < std::size(taken) && (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken[count++] = slot;
  for (size_t i = 0; i < count; ++i) TlsFree(taken[i]);
  return count;
}

ProcessFigures Measure() {
  ProcessFigures figures;
  figures.handles = OpenHandles();
  figures.freeTlsSlots = FreeTlsSlots();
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
  return figures;
}

std::string Describe(const ProcessFigures& f) {
  char text[160];
  std::snprintf(text, sizeof(text), "%zu open handles, %zu heap bytes in %zu blocks, %zu free TLS slots", f.handles,
                f.heapBytes, f.heapBlocks, f.freeTlsSlots);
  return text;
}

/// What a load does with the DLL before it is unloaded again.
enum class Use {
  kNothing,    ///< loaded and unloaded: only the DLL's static start-up runs (main thread)
  kObject,     ///< a plug-in object made on a thread that ends, destroyed on the main one
  kDigests,    ///< kObject, and digests on threads that are still alive when the DLL goes
};

constexpr int kLiveThreads = 8;
constexpr const char* kAbcDigest = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";

/// One load and unload of the DLL used as `use` says. False with a message when a step
/// fails.
testing::AssertionResult LoadUseUnload(Use use) {
  HMODULE module = LoadLibraryA(VARN_PLUGIN_PATH);
  if (!module) return testing::AssertionFailure() << "LoadLibrary failed with error " << GetLastError();
  auto load = reinterpret_cast<LoadPluginFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "load_pex_player_preferences")));
  if (!load) return testing::AssertionFailure() << "no export";

  PluginHandshake handshake{};
  if (use != Use::kNothing) {
    std::thread([&] {
      handshake.major = 18;
      load(&handshake);
    }).join();
    if (!handshake.plugin || !handshake.exportedApi) return testing::AssertionFailure() << "no plug-in object";
  }

  // Each thread allocates through the DLL and takes the digest, then waits for the unload.
  // The runtime's thread library keeps an event for each std::mutex that was ever
  // contended (libstdc++ never destroys one), so the threads take turns.
  HANDLE unloaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  RouteAnswer digests[kLiveThreads];
  HANDLE hashed[kLiveThreads];
  std::thread alive[kLiveThreads];
  int threads = use == Use::kDigests ? kLiveThreads : 0;
  for (int i = 0; i < threads; ++i) {
    hashed[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    alive[i] = std::thread([&, i] {
      if (i > 0) WaitForSingleObject(hashed[i - 1], INFINITE);  // one at a time: no lock is contended
      RouteRequest request;
      request.method = HttpMethodCode(HttpMethod::Post);
      request.path = "/pex-player-preferences/v1/hash";
      request.body = "\"abc\"";
      request.contentType = "application/json";
      digests[i] = CallRoute(*handshake.exportedApi, request);
      SetEvent(hashed[i]);
      WaitForSingleObject(unloaded, INFINITE);
    });
  }
  if (threads) WaitForMultipleObjects(threads, hashed, TRUE, INFINITE);

  if (handshake.plugin) handshake.callbacks->shutdown(handshake.plugin);
  BOOL freed = FreeLibrary(module);
  SetEvent(unloaded);
  for (int i = 0; i < threads; ++i) {
    alive[i].join();
    CloseHandle(hashed[i]);
  }
  CloseHandle(unloaded);
  if (!freed) return testing::AssertionFailure() << "FreeLibrary failed";
  if (GetModuleHandleA("zup-be-pex-player-preferences.dll")) return testing::AssertionFailure() << "still loaded";
  for (int i = 0; i < threads; ++i)
    if (digests[i].bodyJson != kAbcDigest) return testing::AssertionFailure() << "digest " << digests[i].bodyJson;
  return testing::AssertionSuccess();
}

// ---- The loader's notifications (ntdll exports them; no MinGW header declares them) ----

struct LoadedDll {
  ULONG flags;
  const UNICODE_STRING* fullName;
  const UNICODE_STRING* baseName;
  void* base;
  ULONG size;
};
using DllNotification = void(CALLBACK*)(ULONG reason, const LoadedDll* data, void* context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification notify, void* context, void** cookie);
using UnregisterDllNotification = LONG(NTAPI*)(void* cookie);
constexpr ULONG kDllLoaded = 1;

constexpr const wchar_t* kDllName = L"zup-be-pex-player-preferences.dll";

/// The libraries the DLL's own code asks to load while it is being loaded.
std::vector<std::string> loadedByTheDll;
bool dllLoading = false;
bool dllSeen = false;

template <typename Text>
void Record(Text name) {
  if (!dllLoading) return;
  std::string text;
  for (; name && *name; ++name) text += static_cast<char>(*name);
  loadedByTheDll.push_back(text);
}

decltype(&LoadLibraryA) realLoadLibraryA;
decltype(&LoadLibraryW) realLoadLibraryW;
decltype(&LoadLibraryExA) realLoadLibraryExA;
decltype(&LoadLibraryExW) realLoadLibraryExW;
HMODULE WINAPI RecordLoadLibraryA(LPCSTR name) { Record(name); return realLoadLibraryA(name); }
HMODULE WINAPI RecordLoadLibraryW(LPCWSTR name) { Record(name); return realLoadLibraryW(name); }
HMODULE WINAPI RecordLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  Record(name);
  return realLoadLibraryExA(name, file, flags);
}
HMODULE WINAPI RecordLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  Record(name);
  return realLoadLibraryExW(name, file, flags);
}

/// Points the DLL's imported LoadLibrary functions at the recording ones. The loader
/// reports the DLL once it has bound its imports and before its start-up runs.
void RecordLibraryLoads(unsigned char* base) {
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<char*>(base + d->Name), "KERNEL32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      void* recorder = nullptr;
      void** real = nullptr;
      if (!std::strcmp(name, "LoadLibraryA")) {
        recorder = reinterpret_cast<void*>(RecordLoadLibraryA), real = reinterpret_cast<void**>(&realLoadLibraryA);
      } else if (!std::strcmp(name, "LoadLibraryW")) {
        recorder = reinterpret_cast<void*>(RecordLoadLibraryW), real = reinterpret_cast<void**>(&realLoadLibraryW);
      } else if (!std::strcmp(name, "LoadLibraryExA")) {
        recorder = reinterpret_cast<void*>(RecordLoadLibraryExA), real = reinterpret_cast<void**>(&realLoadLibraryExA);
      } else if (!std::strcmp(name, "LoadLibraryExW")) {
        recorder = reinterpret_cast<void*>(RecordLoadLibraryExW), real = reinterpret_cast<void**>(&realLoadLibraryExW);
      } else {
        continue;
      }
      DWORD protection;
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &protection);
      *real = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(recorder);
      VirtualProtect(&slots->u1.Function, sizeof(void*), protection, &protection);
    }
  }
}

void CALLBACK OnDllNotification(ULONG reason, const LoadedDll* data, void*) {
  std::wstring name(data->baseName->Buffer, data->baseName->Length / sizeof(wchar_t));
  if (reason != kDllLoaded || _wcsicmp(name.c_str(), kDllName) != 0) return;
  dllSeen = true;
  RecordLibraryLoads(static_cast<unsigned char*>(data->base));
}

// The DLL loads no library itself while it loads: its start-up runs under the loader's
// lock, where that may deadlock. ADVAPI32.dll, whose event tracing it registers there,
// comes with its imports and goes with it at unload. Before, its start-up called
// LoadLibraryA("Advapi32.dll") and kept the library for good. (In wine ADVAPI32.dll is
// loaded already as an import of bcrypt.dll, so only the call itself can be seen.)
TEST(DllLoad, LoadsNoLibraryFromItsStartUp) {
  ASSERT_EQ(GetModuleHandleW(kDllName), nullptr) << "loaded already: its start-up has run";
  HMODULE advapiBefore = GetModuleHandleA("advapi32.dll");
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto registerFn = reinterpret_cast<RegisterDllNotification>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
  auto unregisterFn = reinterpret_cast<UnregisterDllNotification>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
  ASSERT_TRUE(registerFn && unregisterFn);
  void* cookie = nullptr;
  ASSERT_EQ(registerFn(0, OnDllNotification, nullptr, &cookie), 0);
  dllLoading = true;
  HMODULE module = LoadLibraryA(VARN_PLUGIN_PATH);
  dllLoading = false;
  unregisterFn(cookie);
  ASSERT_NE(module, nullptr) << "LoadLibrary failed with error " << GetLastError();
  EXPECT_TRUE(dllSeen) << "the loader did not report the DLL";
  for (const std::string& name : loadedByTheDll) ADD_FAILURE() << "its start-up loaded " << name;

  ASSERT_TRUE(FreeLibrary(module));
  if (!advapiBefore) {
    EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr) << "the DLL kept ADVAPI32.dll";
  }
}

constexpr int kCycles = 100;
// Handles that may appear once in a process, whatever the DLL does: a lock that meets
// contention for the first time gets its event then (wine's loader lock, taken by a
// thread's exit and by the next load). A handle kept per load is a hundred.
constexpr size_t kHandlesOnce = 2;

/// How the process's figures move over kCycles loads used as `use`, after a few to warm
/// up; prints them.
testing::AssertionResult Cycles(Use use, ProcessFigures& before, ProcessFigures& after) {
  // Held for the process, as in the client: in wine, ADVAPI32.dll otherwise comes and goes
  // with bcrypt.dll at each load, and its own imports keep some 500 bytes each time.
  static HMODULE advapi = LoadLibraryA("advapi32.dll");
  if (!advapi) return testing::AssertionFailure() << "no ADVAPI32.dll";
  for (int i = 0; i < 5; ++i)
    if (testing::AssertionResult r = LoadUseUnload(use); !r) return r << " (warm-up " << i << ")";
  before = Measure();
  for (int i = 0; i < kCycles; ++i)
    if (testing::AssertionResult r = LoadUseUnload(use); !r) return r << " (cycle " << i << ")";
  after = Measure();
  std::printf("before: %s\nafter:  %s\n", Describe(before).c_str(), Describe(after).c_str());
  return testing::AssertionSuccess();
}

double PerLoad(size_t after, size_t before) {
  return (static_cast<double>(after) - static_cast<double>(before)) / kCycles;
}

// The DLL's own start-up and unload keep nothing: before the mend each load kept the C++
// runtime's emergency exception buffer (74,752 bytes). The 32-bit DLL's start-up, which
// registers the unwinder's tables, then still kept the thread library's record of the
// loading thread and the tables' lock at each load: 2 handles (an event and the thread),
// 352 bytes in 4 blocks and a TLS slot.
TEST(DllUnload, LoadingAloneKeepsNothing) {
  ProcessFigures before, after;
  ASSERT_TRUE(Cycles(Use::kNothing, before, after));
  EXPECT_LE(after.handles, before.handles + kHandlesOnce);
  EXPECT_EQ(after.heapBytes, before.heapBytes) << PerLoad(after.heapBytes, before.heapBytes) << " bytes per load";
  EXPECT_EQ(after.heapBlocks, before.heapBlocks);
  EXPECT_EQ(after.freeTlsSlots, before.freeTlsSlots);
}

// Threads that allocate through the DLL and take digests keep nothing once it is
// unloaded: the counter block of each (handed back by the fiber-local-storage callback
// at unload) and the CNG algorithm provider go with the DLL. A plug-in object alone
// leaves some bytes of the thread library's own per load (on x86-64 a thread record and
// what look like the states of the std::mutex objects that were locked, 576 bytes under
// wine; on i386, whose one-time initialisations make no thread record, 60 bytes in 3
// blocks), which these loads must not exceed. Before the mend they kept 400 bytes
// more per load: eight counter blocks more (48 bytes each), and the provider (16 bytes
// in wine). The thread library takes a TLS slot with its first thread record and never
// gives it back: the x86-64 DLL keeps one per load with an object, the i386 one none.
TEST(DllUnload, ThreadsAndDigestsKeepNothing) {
  ProcessFigures objectBefore, objectAfter, before, after;
  ASSERT_TRUE(Cycles(Use::kObject, objectBefore, objectAfter));
  ASSERT_TRUE(Cycles(Use::kDigests, before, after));
  EXPECT_LE(objectAfter.handles, objectBefore.handles + kHandlesOnce);
  EXPECT_LE(after.handles, before.handles + kHandlesOnce);
  double object = PerLoad(objectAfter.heapBytes, objectBefore.heapBytes);
  double digests = PerLoad(after.heapBytes, before.heapBytes);
  std::printf("per load: %.2f bytes with an object, %.2f with digests on %d threads\n", object, digests,
              kLiveThreads);
  // Less than the smallest leak of these loads, the provider's 16 bytes in wine.
  EXPECT_LT(digests, object + 8);
  EXPECT_LE(PerLoad(after.heapBlocks, before.heapBlocks), PerLoad(objectAfter.heapBlocks, objectBefore.heapBlocks));
  EXPECT_LE(PerLoad(before.freeTlsSlots, after.freeTlsSlots),
            PerLoad(objectBefore.freeTlsSlots, objectAfter.freeTlsSlots));
  if (sizeof(void*) == 4) {
    EXPECT_EQ(objectAfter.freeTlsSlots, objectBefore.freeTlsSlots);
  }
}

}  // namespace
}  // namespace Varn::Host
