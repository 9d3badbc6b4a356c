// PlatformWindows.cpp - Windows implementation of the platform seam.
#include "diagnostics/Platform.h"

#include <windows.h>
#include <evntprov.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

// Frees the C++ runtime's emergency exception buffer; declared in no header.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace Varn::Platform {

// ---- The C++ runtime's buffers at unload ------------------------------------
//
// The C++ runtime linked into this library takes an emergency buffer for exceptions
// thrown when memory runs out (74,752 bytes on x86-64) from the process's heap as the
// library loads, and never gives it back: each load would keep one. Registered at the
// earliest start-up priority, this destructor runs last at unload, when nothing throws.

namespace {
struct RuntimeBuffersAtUnload {
  ~RuntimeBuffersAtUnload() { __gnu_cxx::__freeres(); }
};
__attribute__((init_priority(101))) RuntimeBuffersAtUnload runtimeBuffersAtUnload;
}  // namespace

static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section does not fit its storage");

static CRITICAL_SECTION* Native(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

// A critical section may be entered again by its owner, as the lock promises.
RecursiveLock::RecursiveLock() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }
RecursiveLock::~RecursiveLock() { DeleteCriticalSection(Native(storage_)); }
void RecursiveLock::lock() { EnterCriticalSection(Native(storage_)); }
void RecursiveLock::unlock() { LeaveCriticalSection(Native(storage_)); }

LocalTimeFields LocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

uint64_t PerformanceCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t PerformanceFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(frequency.QuadPart);
}

const void* CurrentThreadId() {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(GetCurrentThreadId()));
}

const char* ExecutablePath() {
  // Read once; the process's executable does not change while it runs.
  static const char* path = [] {
    static char buffer[MAX_PATH * 4];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    // A truncated name is no name.
    buffer[length > 0 && length < sizeof(buffer) ? length : 0] = '\0';
    return buffer;
  }();
  return path;
}

void DebuggerOutput(const char* text) { OutputDebugStringA(text); }

// ---- Event tracing ----------------------------------------------------------
//
// Advapi32.dll is imported, not loaded at run time: the providers are registered while
// this library loads, under the loader's lock, where loading another library may
// deadlock. The loader loads an import before this library's start-up runs and unloads
// it only after this library's unload has run, so the calls stay valid throughout.

namespace {

/// What an event needs for the enable test: its level and keyword.
struct TraceEvent {
  uint8_t level;
  uint64_t keyword;
};

// The thread-name event, the one event written; it is the first event of provider 2.
constexpr EVENT_DESCRIPTOR kThreadNameEvent = {103, 0, 0, 0, 14, 2, 0x1};
constexpr TraceEvent kThreadName = {0, 0x1};
// The other providers' events are not written by this library; they take every level
// and carry no keyword.
constexpr TraceEvent kUnwritten = {0, 0};

struct TraceProvider {
  GUID id;
  int eventCount;  // events whose enable bits the provider keeps
  TraceEvent events[2];
  REGHANDLE handle = 0;
  bool registered = false;
  std::atomic<uint32_t> enabledEvents{0};  // bit i: event i enabled by a controller
};

TraceProvider providers[] = {
    {{0x2F9EFE86, 0x4AF7, 0x4F37, {0xA4, 0x0F, 0x94, 0xB9, 0x09, 0xA1, 0x57, 0xD6}}, 1, {kUnwritten}},
    {{0xEA08C559, 0x95A8, 0x4AA2, {0xAF, 0xA6, 0x18, 0x73, 0x8E, 0xEC, 0x6D, 0x37}}, 1, {kThreadName}},
    {{0x10F6728C, 0xEF92, 0x4BF1, {0x83, 0x97, 0x49, 0xE6, 0x93, 0xA6, 0xEB, 0x74}}, 1, {kUnwritten}},
    {{0x46DD7F96, 0x60CB, 0x416B, {0x80, 0x85, 0xDA, 0x5C, 0xD8, 0xF4, 0x91, 0xDD}}, 2,
     {kUnwritten, kUnwritten}},
};
constexpr int kThreadNameProvider = 1;

// The controller's codes (not in every MinGW header set).
constexpr ULONG kDisableProvider = 0;
constexpr ULONG kEnableProvider = 1;

bool providersUp = false;

/// The enable callback of every provider: a controller's request sets or clears the
/// provider's event bits; other control codes change nothing.
void NTAPI OnEnable(LPCGUID, ULONG controlCode, UCHAR level, ULONGLONG matchAny, ULONGLONG matchAll,
                    PEVENT_FILTER_DESCRIPTOR, PVOID context) {
  auto* provider = static_cast<TraceProvider*>(context);
  if (controlCode == kEnableProvider) {
    uint32_t bits = 0;
    for (int i = 0; i < provider->eventCount; ++i) {
      const TraceEvent& e = provider->events[i];
      if (TraceEventEnabled(e.level, e.keyword, level, matchAny, matchAll)) bits |= 1u << i;
    }
    provider->enabledEvents.store(bits, std::memory_order_release);
    return;
  }
  if (controlCode == kDisableProvider)
    provider->enabledEvents.store(0, std::memory_order_release);
}

}  // namespace

void RegisterTraceProviders() {
  if (providersUp) return;  // once per process, until unregistered
  providersUp = true;
  // A failed registration leaves that provider silent; the others go on.
  for (TraceProvider& provider : providers)
    provider.registered = EventRegister(&provider.id, OnEnable, &provider, &provider.handle) == ERROR_SUCCESS;
  TraceThreadName(GetCurrentThreadId(), "Main thread");
}

void UnregisterTraceProviders() {
  if (!providersUp) return;
  providersUp = false;
  // Before this library's code and data go: EventUnregister returns once no enable
  // callback runs any more, and none is called after it. Last registered first.
  for (int i = static_cast<int>(std::size(providers)) - 1; i >= 0; --i) {
    TraceProvider& provider = providers[i];
    if (provider.registered) EventUnregister(provider.handle);
    provider.registered = false;
    provider.handle = 0;
    provider.enabledEvents.store(0, std::memory_order_release);
  }
}

void TraceThreadName(uint32_t threadId, const char* name) {
  TraceProvider& provider = providers[kThreadNameProvider];
  if (!provider.registered) return;
  if (!(provider.enabledEvents.load(std::memory_order_acquire) & 1u)) return;
  if (!name) name = "NULL";
  EVENT_DATA_DESCRIPTOR data[2];
  EventDataDescCreate(&data[0], &threadId, sizeof(threadId));
  EventDataDescCreate(&data[1], name, static_cast<ULONG>(std::strlen(name) + 1));
  EventWrite(provider.handle, &kThreadNameEvent, 2, data);
}

size_t RegisteredTraceProviders() {
  size_t count = 0;
  for (const TraceProvider& provider : providers) count += provider.registered ? 1 : 0;
  return count;
}

// ---- Thread-exit slot: fiber-local storage ----------------------------------
//
// A fiber-local slot's callback runs when its thread ends, early enough that the heap
// and the runtime are still fully usable, and FlsFree runs it for every thread that still
// holds a value.

ThreadExitSlot::~ThreadExitSlot() {
  uintptr_t key = key_.exchange(kClosedSlot, std::memory_order_acq_rel);
  if (key) FlsFree(static_cast<DWORD>(key - 1));
}

void* ThreadExitSlot::Get() const noexcept {
  uintptr_t key = key_.load(std::memory_order_acquire);
  return key && key != kClosedSlot ? FlsGetValue(static_cast<DWORD>(key - 1)) : nullptr;
}

bool ThreadExitSlot::Set(void* value) noexcept {
  uintptr_t key = key_.load(std::memory_order_acquire);
  if (key == kClosedSlot) return false;
  if (!key) {
    DWORD created = FlsAlloc(release_);
    if (created == FLS_OUT_OF_INDEXES) return false;
    // Two threads may race to take it: the first one stored wins.
    if (key_.compare_exchange_strong(key, uintptr_t{created} + 1, std::memory_order_acq_rel)) {
      key = uintptr_t{created} + 1;
    } else {
      FlsFree(created);
      if (key == kClosedSlot) return false;
    }
  }
  return FlsSetValue(static_cast<DWORD>(key - 1), value) != FALSE;
}

// ---- Memory -----------------------------------------------------------------

void* AllocateRegion(size_t size, size_t alignment) {
  // Reservations start on the allocation granularity (64 KB), which covers the page
  // pool's regions; a larger alignment reserves a span, releases it and reserves again
  // at its aligned address, which another thread may take meanwhile: try again then.
  void* region = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!region || (reinterpret_cast<uintptr_t>(region) & (alignment - 1)) == 0) return region;
  VirtualFree(region, 0, MEM_RELEASE);
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* span = VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (!span) return nullptr;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(span) + alignment - 1) & ~(uintptr_t{alignment} - 1);
    VirtualFree(span, 0, MEM_RELEASE);
    region = VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (region) return region;
  }
  return nullptr;
}

void ReleaseRegion(void* region, size_t) {
  if (region) VirtualFree(region, 0, MEM_RELEASE);
}

size_t HeapBlockSize(void* block) { return block ? _msize(block) : 0; }

// An aligned block sits inside a malloc block, with the malloc block's address stored
// in the word just before it.
namespace {
void*& StartOf(void* block) { return static_cast<void**>(block)[-1]; }
}  // namespace

void* HeapAllocateAligned(size_t size, size_t alignment) {
  if (alignment == 0 || size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
  if (alignment < alignof(void*)) alignment = alignof(void*);
  void* start = std::malloc(size + alignment + sizeof(void*));
  if (!start) return nullptr;
  uintptr_t first = reinterpret_cast<uintptr_t>(start) + sizeof(void*);
  void* block = reinterpret_cast<void*>((first + alignment - 1) & ~(uintptr_t{alignment} - 1));
  StartOf(block) = start;
  return block;
}

void HeapFreeAligned(void* block) {
  if (block) std::free(StartOf(block));
}

size_t HeapAlignedBlockSize(void* block) { return block ? _msize(StartOf(block)) : 0; }

}  // namespace Varn::Platform
