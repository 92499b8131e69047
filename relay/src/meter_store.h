#pragma once
// Where metering state lives: request counts per time window and tokens per device and day.
// One interface, two homes: an SQLite file for a single relay, Redis for several relays that
// must share one cap. Every operation is one atomic step; a call that returns has been stored.
// Calls block: the relay runs them on its worker threads, never on a network thread.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorlen::relay {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Admission {
  int64_t device_hits = 0;   // this device's requests in the current window, this one included
  int64_t address_hits = 0;  // the same for the client address
  int64_t tokens_today = 0;  // the device's tokens charged on `day`
};

class MeterStore {
 public:
  virtual ~MeterStore() = default;

  // Counts one request of the device and of the address in the window that starts at `window`
  // (seconds since the epoch) and reads the device's tokens of `day`.
  virtual Admission admit(const std::string& device, const std::string& address, const std::string& day,
                          int64_t window, int window_seconds) = 0;
  // Adds `tokens` to the device's day and gives the new total.
  virtual int64_t charge(const std::string& device, const std::string& day, int64_t tokens) = 0;
  virtual int64_t tokens(const std::string& device, const std::string& day) = 0;
  // Forgets windows that started before `window` and days before `day` (no-op where keys expire).
  virtual void prune(int64_t window, const std::string& day) = 0;
  // "sqlite:PATH" or "redis://host:port/db", never with a password.
  virtual std::string describe() const = 0;
};

std::unique_ptr<MeterStore> open_sqlite_store(const std::string& path);
// redis://[user:password@]host[:port][/db]; keys start with `prefix`; tokens expire after
// `retention_days`.
std::unique_ptr<MeterStore> open_redis_store(const std::string& url, const std::string& prefix, int retention_days);

// "sqlite:PATH" or "redis://..." as the `store` setting names it.
std::unique_ptr<MeterStore> open_store(const std::string& where, const std::string& redis_prefix, int retention_days);

}  // namespace vorlen::relay
