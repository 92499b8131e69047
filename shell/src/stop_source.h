#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vorlen {

// Asks long-running work (network transfers) to end, from any thread. Work in progress registers
// a wake-up so that it notices at once instead of at its next time-out.
class StopSource {
 public:
  void request_stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, wake] : wakes_) wake();
  }
  bool stop_requested() const { return stopped_; }

  // While the returned registration lives, `wake` runs on request_stop (at once if it came).
  class Registration {
   public:
    Registration(StopSource* source, std::function<void()> wake) : source_(source) {
      if (!source_) return;
      std::lock_guard lock(source_->mutex_);
      id_ = source_->next_++;
      source_->wakes_.emplace(id_, std::move(wake));
      if (source_->stopped_) source_->wakes_[id_]();
    }
    ~Registration() {
      if (!source_) return;
      std::lock_guard lock(source_->mutex_);
      source_->wakes_.erase(id_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    StopSource* source_;
    uint64_t id_ = 0;
  };

 private:
  std::mutex mutex_;
  std::atomic<bool> stopped_ = false;
  std::map<uint64_t, std::function<void()>> wakes_;
  uint64_t next_ = 0;
};

}  // namespace vorlen
