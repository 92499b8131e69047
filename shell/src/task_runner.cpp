/*
 * Runs posted tasks in the order they were posted, on a fixed set of threads started by the
 * constructor; shutdown either drains or drops what is still queued, then joins.
 */
#include "task_runner.h"

namespace vorlen {

TaskRunner::TaskRunner(size_t threads, Queued at_shutdown) : at_shutdown_(at_shutdown) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskRunner::~TaskRunner() { shutdown(); }

void TaskRunner::shutdown() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    if (at_shutdown_ == Queued::dropped) queue_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void TaskRunner::post(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskRunner::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // With Queued::finished, threads keep taking tasks after stopping until the queue is empty,
      // and only then return.
      if (queue_.empty()) return;  // stopping, nothing left to finish
      if (stopping_ && at_shutdown_ == Queued::dropped) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs outside the lock, so other threads can take the next one meanwhile.
    task();
  }
}

}  // namespace vorlen
