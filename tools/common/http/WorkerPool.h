// WorkerPool.h - the threads that run the handlers: a fixed number of them taking the
// complete requests in order, so that the blocking plug-in and store calls never run on
// the I/O thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Varn::Tools::Http::Detail {

/// The worker pool: a fixed number of threads taking tasks in order.
class WorkerPool {
 public:
  void Start(size_t count);
  void Post(std::function<void()> task);
  /// Finishes the tasks running; the queued ones are dropped.
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace Varn::Tools::Http::Detail
