// WorkerPool.cpp - the handlers' threads: each waits for the next task, runs it, and
// ends at Stop once the task in hand is done.
#include "WorkerPool.h"

#include <utility>

namespace Varn::Tools::Http::Detail {

void WorkerPool::Start(size_t count) {
  stopping_ = false;
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace Varn::Tools::Http::Detail
