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
  // What shutdown does with tasks not started yet: a key the user saved must still be stored,
  // while a network request nobody waits for any more can go.
  enum class Queued { dropped, finished };

  explicit TaskRunner(size_t threads, Queued at_shutdown = Queued::dropped);
  ~TaskRunner();  // shutdown()
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void post(std::function<void()> task);
  // Lets running tasks finish and deals with queued ones as the runner was told; idempotent.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  Queued at_shutdown_;
  std::vector<std::thread> threads_;
};

}  // namespace vorlen
