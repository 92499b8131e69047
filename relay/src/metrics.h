/*
 * Holds the relay's counters for /metrics; render writes them out and takes the cache gauges as an
 * argument, because Metrics holds no cache. Simple counts and the two open gauges are atomics that
 * callers bump from any thread without a lock. Per-label counters and upstream latency go through
 * methods that take the mutex.
 */
#pragma once
// Counters for /metrics, in the Prometheus text format.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vorlen::relay {

class Metrics {
 public:
  void request(const std::string& route, int status);
  // Negative amounts add nothing, so they cannot wrap the unsigned total.
  void tokens_charged(int64_t n) { tokens_charged_ += static_cast<uint64_t>(n > 0 ? n : 0); }
  void charge_failed() { ++charge_failures_; }
  void cache_hit() { ++cache_hits_; }
  void cache_miss() { ++cache_misses_; }
  void stream_opened() { ++open_streams_; }
  // Each stream_opened needs a matching stream_closed, or the gauge drifts; the counter is signed,
  // so an extra close shows as a negative value rather than wrapping.
  void stream_closed() { --open_streams_; }
  void connection_opened() { ++open_connections_; }
  void connection_closed() { --open_connections_; }
  // Time from sending the request upstream to the upstream's response head.
  void upstream_latency(double seconds);
  void upstream_failure(const std::string& kind);

  int64_t open_streams() const { return open_streams_; }
  int64_t open_connections() const { return open_connections_; }

  struct Gauges {
    int64_t cache_bytes = 0;
    int64_t cache_entries = 0;
  };
  std::string render(const Gauges& gauges) const;

 private:
  // Upper bounds of the latency buckets in seconds, ascending, as the linear search in
  // upstream_latency needs.
  static constexpr std::array<double, 11> kBuckets{0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60};

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::map<std::string, uint64_t> upstream_failures_;
  // One slot per bound, plus one for observations above the last bound.
  std::array<uint64_t, kBuckets.size() + 1> latency_counts_{};
  double latency_sum_ = 0;
  uint64_t latency_count_ = 0;

  std::atomic<uint64_t> tokens_charged_{0};
  std::atomic<uint64_t> charge_failures_{0};
  std::atomic<uint64_t> cache_hits_{0};
  std::atomic<uint64_t> cache_misses_{0};
  std::atomic<int64_t> open_streams_{0};
  std::atomic<int64_t> open_connections_{0};
};

}  // namespace vorlen::relay
