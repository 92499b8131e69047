#pragma once
// The free allowance: a daily token cap per device and request rates per device and per client
// address, counted in the meter store. Days begin at midnight in the configured time zone.
#include <chrono>
#include <cstdint>
#include <string>

#include "meter_store.h"

namespace vorlen::relay {

using SystemTime = std::chrono::system_clock::time_point;

// Makes `zone` (an IANA name such as "Asia/Shanghai", or "UTC") the process's local time, which
// is only ever used for day boundaries; throws ConfigError when the zone is unknown.
void use_time_zone(const std::string& zone);

// "YYYY-MM-DD" of `t` in the process's time zone.
std::string day_key(SystemTime t);
// Seconds from `t` to the next midnight in the process's time zone.
int64_t seconds_to_midnight(SystemTime t);

struct MeterLimits {
  int64_t token_cap = 0;  // 0: no cap
  int device_rate = 0;    // requests per minute; 0: no limit
  int address_rate = 0;
};

enum class Verdict { admitted, cap_exhausted, device_rate, address_rate };

struct Decision {
  Verdict verdict = Verdict::admitted;
  std::string day;           // the day the request is charged to
  int64_t tokens_today = 0;
  int64_t retry_after = 0;   // seconds, for refusals
};

class Meter {
 public:
  static constexpr int kWindowSeconds = 60;

  Meter(MeterStore& store, MeterLimits limits) : store_(store), limits_(limits) {}

  // Counts the request and decides; `charged` requests (chat) also need allowance left.
  Decision admit(const std::string& device, const std::string& address, bool charged, SystemTime now);
  int64_t charge(const std::string& device, const std::string& day, int64_t tokens);
  int64_t today(const std::string& device, SystemTime now);
  void prune(SystemTime now, int retention_days);

  const MeterLimits& limits() const { return limits_; }
  MeterStore& store() { return store_; }

 private:
  MeterStore& store_;
  MeterLimits limits_;
};

}  // namespace vorlen::relay
