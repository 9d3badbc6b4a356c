// PlatformPosix.cpp - POSIX implementation of the platform seam.
#include "diagnostics/Platform.h"

#include <malloc.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace Varn::Platform {

static_assert(sizeof(pthread_mutex_t) <= 64, "native mutex does not fit its storage");

static pthread_mutex_t* Native(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(Native(storage_)); }
void RecursiveLock::lock() { pthread_mutex_lock(Native(storage_)); }
void RecursiveLock::unlock() { pthread_mutex_unlock(Native(storage_)); }

LocalTimeFields LocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  tm fields{};
  localtime_r(&seconds, &fields);
  return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
          fields.tm_min,         fields.tm_sec,     static_cast<int32_t>(now.tv_nsec / 1000000)};
}

uint64_t PerformanceCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t PerformanceFrequency() { return 1000000000u; }

const void* CurrentThreadId() {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(pthread_self()));
}

const char* ExecutablePath() {
  // Read once; the link target does not change while the process runs.
  static const char* path = [] {
    static char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    buffer[length > 0 ? length : 0] = '\0';
    return buffer;
  }();
  return path;
}

void DebuggerOutput(const char*) {}

// No system event tracing here: nothing registers and nothing is written.
void RegisterTraceProviders() {}
void UnregisterTraceProviders() {}
void TraceThreadName(uint32_t, const char*) {}
size_t RegisteredTraceProviders() { return 0; }

ThreadExitSlot::~ThreadExitSlot() {
  // A key destructor must not run into an unloaded library: remove the key, then hand
  // back the value of the one thread that can still be asked, the unloading one.
  uintptr_t key = key_.exchange(kClosedSlot, std::memory_order_acq_rel);
  if (!key) return;
  void* value = pthread_getspecific(static_cast<pthread_key_t>(key - 1));
  pthread_key_delete(static_cast<pthread_key_t>(key - 1));
  if (value) release_(value);
}

void* ThreadExitSlot::Get() const noexcept {
  uintptr_t key = key_.load(std::memory_order_acquire);
  return key && key != kClosedSlot ? pthread_getspecific(static_cast<pthread_key_t>(key - 1)) : nullptr;
}

bool ThreadExitSlot::Set(void* value) noexcept {
  uintptr_t key = key_.load(std::memory_order_acquire);
  if (key == kClosedSlot) return false;
  if (!key) {
    pthread_key_t created;
    if (pthread_key_create(&created, release_) != 0) return false;
    // Two threads may race to create it: the first one stored wins.
    if (key_.compare_exchange_strong(key, uintptr_t{created} + 1, std::memory_order_acq_rel)) {
      key = uintptr_t{created} + 1;
    } else {
      pthread_key_delete(created);
      if (key == kClosedSlot) return false;
    }
  }
  return pthread_setspecific(static_cast<pthread_key_t>(key - 1), value) == 0;
}

void* AllocateRegion(size_t size, size_t alignment) {
  // Over-reserve, then trim the unaligned head and the tail.
  size_t span = size + alignment;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  size_t tail = start + span - (aligned + size);
  if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

void ReleaseRegion(void* region, size_t size) {
  if (region) munmap(region, size);
}

size_t HeapBlockSize(void* block) { return block ? malloc_usable_size(block) : 0; }

void* HeapAllocateAligned(size_t size, size_t alignment) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  if (alignment == 0 || size > SIZE_MAX - (alignment - 1)) return nullptr;
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded ? rounded : alignment);
}

void HeapFreeAligned(void* block) { std::free(block); }
size_t HeapAlignedBlockSize(void* block) { return HeapBlockSize(block); }

}  // namespace Varn::Platform
