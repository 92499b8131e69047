#pragma once
// Recent answers, replayed as a stream to the same request (model, messages, temperature, token
// limit) within a configured time. Bounded in bytes; the least recently used answer goes first.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "json.h"

namespace vorlen::relay {

std::string cache_key(const std::string& model, const Json& messages, double temperature,
                      int64_t max_tokens);

// The stream a cache hit sends: the stored payloads as data events, every usage object marked
// `"cached": true`; when the upstream sent none, a usage chunk made of `usage` is added.
std::string replay_body(const std::vector<std::string>& payloads, const Json& usage);

class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  AnswerCache(std::chrono::seconds ttl, size_t max_bytes);

  bool enabled() const { return ttl_.count() > 0 && max_bytes_ > 0; }
  std::shared_ptr<const std::string> get(const std::string& key, Clock::time_point now);
  void put(const std::string& key, std::string body, Clock::time_point now);
  size_t bytes() const;
  size_t entries() const;

 private:
  struct Entry {
    std::shared_ptr<const std::string> body;
    Clock::time_point expires;
    std::list<std::string>::iterator order;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  std::chrono::seconds ttl_;
  size_t max_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recent first
  size_t bytes_ = 0;
};

}  // namespace vorlen::relay
