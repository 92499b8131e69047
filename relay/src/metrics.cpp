/*
 * Records request, charge, cache and upstream counters and renders them as one Prometheus text
 * page. The label-keyed maps and the latency histogram sit behind one mutex, while plain counts
 * are atomics that change without it. render holds the lock for the whole page, so the maps and
 * the histogram come out as one snapshot, but each atomic is read on its own and may be a step
 * apart from the rest.
 */
#include "metrics.h"

#include <sstream>

namespace vorlen::relay {

void Metrics::request(const std::string& route, int status) {
  std::lock_guard lock(mutex_);
  // One counter per route and status pair, created at zero on first use; std::map keeps them
  // sorted, so the output order is stable.
  ++requests_[{route, status}];
}

void Metrics::upstream_latency(double seconds) {
  std::lock_guard lock(mutex_);
  // Finds the first bucket whose bound is at least `seconds`; anything above 60 goes to the extra
  // last slot, which only the +Inf line counts. E.g. 0.3 passes 0.05, 0.1 and 0.25 and lands at
  // index 3, the 0.5 bucket.
  size_t i = 0;
  while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
  ++latency_counts_[i];
  // Sum and count feed the histogram's _sum and _count lines.
  latency_sum_ += seconds;
  ++latency_count_;
}

void Metrics::upstream_failure(const std::string& kind) {
  std::lock_guard lock(mutex_);
  ++upstream_failures_[kind];
}

std::string Metrics::render(const Gauges& gauges) const {
  std::ostringstream out;
  // The lock is taken before any map is read and held until the return, formatting included.
  std::lock_guard lock(mutex_);
  out << "# HELP vorlen_relay_requests_total Requests answered, by route and HTTP status.\n"
      << "# TYPE vorlen_relay_requests_total counter\n";
  for (const auto& [key, n] : requests_) {
    // The status is printed as a number inside quotes, because Prometheus label values are
    // strings.
    out << "vorlen_relay_requests_total{route=\"" << key.first << "\",status=\"" << key.second << "\"} " << n << "\n";
  }
  out << "# HELP vorlen_relay_tokens_charged_total Tokens charged to device allowances.\n"
      << "# TYPE vorlen_relay_tokens_charged_total counter\n"
      << "vorlen_relay_tokens_charged_total " << tokens_charged_.load() << "\n"
      << "# HELP vorlen_relay_charge_failures_total Charges the meter store could not record.\n"
      << "# TYPE vorlen_relay_charge_failures_total counter\n"
      << "vorlen_relay_charge_failures_total " << charge_failures_.load() << "\n"
      << "# HELP vorlen_relay_cache_hits_total Chat requests answered from the answer cache.\n"
      << "# TYPE vorlen_relay_cache_hits_total counter\n"
      << "vorlen_relay_cache_hits_total " << cache_hits_.load() << "\n"
      << "# HELP vorlen_relay_cache_misses_total Chat requests sent upstream.\n"
      << "# TYPE vorlen_relay_cache_misses_total counter\n"
      << "vorlen_relay_cache_misses_total " << cache_misses_.load() << "\n"
      << "# HELP vorlen_relay_cache_bytes Bytes held by the answer cache.\n"
      << "# TYPE vorlen_relay_cache_bytes gauge\n"
      << "vorlen_relay_cache_bytes " << gauges.cache_bytes << "\n"
      << "# HELP vorlen_relay_cache_entries Answers held by the answer cache.\n"
      << "# TYPE vorlen_relay_cache_entries gauge\n"
      << "vorlen_relay_cache_entries " << gauges.cache_entries << "\n"
      << "# HELP vorlen_relay_open_streams Chat streams being relayed now.\n"
      << "# TYPE vorlen_relay_open_streams gauge\n"
      << "vorlen_relay_open_streams " << open_streams_.load() << "\n"
      << "# HELP vorlen_relay_open_connections Client connections open now.\n"
      << "# TYPE vorlen_relay_open_connections gauge\n"
      << "vorlen_relay_open_connections " << open_connections_.load() << "\n"
      << "# HELP vorlen_relay_upstream_failures_total Upstream chat requests that failed, by kind.\n"
      << "# TYPE vorlen_relay_upstream_failures_total counter\n";
  for (const auto& [kind, n] : upstream_failures_) {
    out << "vorlen_relay_upstream_failures_total{kind=\"" << kind << "\"} " << n << "\n";
  }
  out << "# HELP vorlen_relay_upstream_latency_seconds Time from the upstream request to its response head.\n"
      << "# TYPE vorlen_relay_upstream_latency_seconds histogram\n";
  // Prometheus buckets are cumulative: each le line counts every observation at or below its
  // bound, so the slot counts are summed as the loop goes. With one 0.3 s sample, le 0.05 through
  // 0.25 print 0 and le 0.5 onward print 1.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += latency_counts_[i];
    out << "vorlen_relay_upstream_latency_seconds_bucket{le=\"" << kBuckets[i] << "\"} " << cumulative << "\n";
  }
  // The overflow slot is added only here, so the +Inf line equals latency_count_.
  cumulative += latency_counts_[kBuckets.size()];
  out << "vorlen_relay_upstream_latency_seconds_bucket{le=\"+Inf\"} " << cumulative << "\n"
      << "vorlen_relay_upstream_latency_seconds_sum " << latency_sum_ << "\n"
      << "vorlen_relay_upstream_latency_seconds_count " << latency_count_ << "\n";
  return out.str();
}

}  // namespace vorlen::relay
