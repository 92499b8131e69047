#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlen {

// The shell's worker threads: slow commands (keyring, updates) run here so the window and the
// database commands never wait for them.
class TaskRunner {
 public:
  explicit TaskRunner(size_t threads);
  ~TaskRunner();  // lets running tasks finish, drops those not started
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void post(std::function<void()> task);
  // Lets running tasks finish, drops those not started; idempotent.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vorlen
