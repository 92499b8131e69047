/*
 * Members are built in declaration order, so config is moved in first and every later member reads
 * it rather than the moved-from cfg; store must come before meter, which takes *store, and tls
 * before upstream and fetcher, which take tls.get().
 */
#pragma once
// Everything the request handlers share, built once at start-up.
#include <atomic>
#include <memory>

#include "answer_cache.h"
#include "config.h"
#include "fetcher.h"
#include "meter.h"
#include "meter_store.h"
#include "metrics.h"
#include "outbound.h"
#include "upstream.h"
#include "workers.h"

namespace vorlen::relay {

struct Services {
  explicit Services(Config cfg)
      : config(std::move(cfg)),
        workers(config.worker_threads),
        store(open_store(config.store, config.redis_prefix, config.meter_retention_days)),
        meter(*store, MeterLimits{config.token_cap, config.device_rate, config.address_rate}),
        cache(std::chrono::seconds(config.cache_ttl), static_cast<size_t>(config.cache_max_bytes)),
        tls(make_client_tls(config.ca_file)),
        upstream(config, workers, tls.get()),
        fetcher(config, workers, tls.get()) {}

  Config config;
  Workers workers;
  std::unique_ptr<MeterStore> store;
  Meter meter;
  AnswerCache cache;
  Metrics metrics;
  std::unique_ptr<ssl::context> tls;
  Upstream upstream;
  Fetcher fetcher;
  // Set by the server when stopping begins and read by sessions on every network thread, hence
  // atomic.
  std::atomic<bool> draining{false};
};

}  // namespace vorlen::relay
