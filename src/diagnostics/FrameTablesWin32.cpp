// FrameTablesWin32.cpp - the 32-bit Windows DLL registers its unwind tables without
// leaving the thread library a record of the loading thread, and destroys the tables'
// lock when it unloads.
//
// Linked only into the 32-bit DLL, whose link routes the four functions defined here to
// them (--wrap). The i386 runtime unwinds with DWARF tables, which its start-up
// registers (__register_frame_info, from the first constructor) and its exit removes.
// The registration takes the unwinder's lock, made once through pthread_once, and
// winpthreads' pthread_once pushes a cancellation cleanup, for which it makes a record
// of the calling thread: 184 bytes, a list of thread ids and the list's lock, a
// duplicate of the thread's handle, an event and a TLS slot. Only that thread's exit
// frees the record, and the loading thread outlives the DLL: each load kept 2 handles,
// 352 bytes in 4 blocks (the unwinder's lock, never destroyed, among them) and a TLS
// slot, of which a process has 1,088; past them winpthreads aborts the next load.
#include <windows.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <exception>

extern "C" {
void __real___register_frame_info(const void* tables, void* object);
void* __real___deregister_frame_info(const void* tables);
int __real_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
}

namespace {

// ---- One-time initialisation on the system's --------------------------------
//
// The runtime's pthread_once_t is a long that starts at 0, as INIT_ONCE starts, and of
// its size on i386; nothing but pthread_once reads it. The system's one-time
// initialisation keeps its state in that word and makes no record of the thread.
static_assert(sizeof(pthread_once_t) == sizeof(INIT_ONCE) && PTHREAD_ONCE_INIT == 0,
              "pthread_once_t cannot hold the system's one-time state");

struct OnceCall {
  void (*initialize)();
  std::exception_ptr failure;
};

BOOL CALLBACK RunOnce(PINIT_ONCE, PVOID parameter, PVOID*) {
  auto* call = static_cast<OnceCall*>(parameter);
  // No exception may leave through the system's frames; an initialisation that throws
  // leaves the flag unset, so a later call runs it again (as std::call_once does).
  try {
    call->initialize();
    return TRUE;
  } catch (...) {
    call->failure = std::current_exception();
    return FALSE;
  }
}

// ---- The unwinder's lock ----------------------------------------------------
//
// The lock is a static of the unwinder's, named by no symbol: it is the mutex that the
// registration initialises, on the thread that registers (the loader's, at start-up),
// and it is destroyed once the tables are removed, when nothing in the DLL unwinds any
// more. Both happen under the loader's lock.
std::atomic<DWORD> registeringThread{0};
std::atomic<pthread_mutex_t*> unwinderLock{nullptr};

}  // namespace

extern "C" int __wrap_pthread_once(pthread_once_t* once, void (*initialize)()) {
  if (!once || !initialize) return EINVAL;
  OnceCall call{initialize, nullptr};
  if (InitOnceExecuteOnce(reinterpret_cast<INIT_ONCE*>(once), RunOnce, &call, nullptr)) return 0;
  if (call.failure) std::rethrow_exception(call.failure);
  return EINVAL;
}

extern "C" void __wrap___register_frame_info(const void* tables, void* object) {
  registeringThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
  __real___register_frame_info(tables, object);
  registeringThread.store(0, std::memory_order_relaxed);
}

extern "C" int __wrap_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
  DWORD registering = registeringThread.load(std::memory_order_relaxed);
  if (registering && registering == GetCurrentThreadId()) {
    pthread_mutex_t* none = nullptr;
    unwinderLock.compare_exchange_strong(none, mutex, std::memory_order_relaxed);
  }
  return __real_pthread_mutex_init(mutex, attributes);
}

extern "C" void* __wrap___deregister_frame_info(const void* tables) {
  void* object = __real___deregister_frame_info(tables);
  // A lock taken after this (nothing in the DLL can unwind now) would make a new one.
  if (pthread_mutex_t* lock = unwinderLock.exchange(nullptr, std::memory_order_relaxed)) pthread_mutex_destroy(lock);
  return object;
}
