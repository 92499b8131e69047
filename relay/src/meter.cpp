/*
 * Turns wall-clock times into day keys and minute windows, and decides whether a request passes
 * the rate limits and the daily token cap. use_time_zone sets the process's TZ, and day_key and
 * seconds_to_midnight then read local time through localtime_r and mktime, so anything called
 * before it sees the zone the process started with. Meter::admit first has the store count the
 * request, then judges the counts that come back: device rate, then address rate, then the cap.
 * charge, today and prune pass straight to the store, using keys built the same way.
 */
#include "meter.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "config.h"

namespace vorlen::relay {
namespace {

// Whole seconds since the epoch; the part below a second is dropped.
int64_t epoch_seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Broken-down local time in the zone set by use_time_zone; localtime_r is the reentrant form, so
// worker threads may call this at the same time.
std::tm local(SystemTime t) {
  const std::time_t secs = static_cast<std::time_t>(epoch_seconds(t));
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

}  // namespace

void use_time_zone(const std::string& zone) {
  // Both UTC spellings skip the zoneinfo check and set TZ to the POSIX string "UTC0", which needs
  // no tzdata file.
  const bool utc = zone == "UTC" || zone == "Etc/UTC";
  if (!utc) {
    // Refuses names that could leave the zoneinfo directory once joined to it: any "..", or a
    // leading slash.
    if (zone.find("..") != std::string::npos || zone.empty() || zone[0] == '/') {
      throw ConfigError("day_timezone: not a time zone name: " + zone);
    }
    struct stat st{};
    const std::string file = "/usr/share/zoneinfo/" + zone;
    // The zone must be a regular file under /usr/share/zoneinfo, so a directory name that groups
    // several zones fails S_ISREG.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw ConfigError("day_timezone: unknown time zone " + zone + " (is the tzdata package installed?)");
    }
  }
  // setenv and tzset change local time for the whole process, and setenv is not safe while other
  // threads read the environment, so this suits start-up.
  setenv("TZ", utc ? "UTC0" : zone.c_str(), 1);
  tzset();
}

std::string day_key(SystemTime t) {
  const std::tm tm = local(t);
  char buf[48];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets: tm_mon 0 prints as month 01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int64_t seconds_to_midnight(SystemTime t) {
  // Next local midnight: zero the time, add one to the day and let mktime carry an overflowing
  // tm_mday (day 32) into the next month. tm_isdst -1 lets mktime choose the offset in force then,
  // so a day with a daylight-saving change still ends at midnight.
  std::tm tm = local(t);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  const int64_t left = static_cast<int64_t>(next) - epoch_seconds(t);
  // Never 0 or less, so a Retry-After is at least one second even when mktime lands on or before
  // t.
  return left > 0 ? left : 1;
}

Decision Meter::admit(const std::string& device, const std::string& address, bool charged, SystemTime now) {
  const int64_t secs = epoch_seconds(now);
  const int64_t window = secs - secs % kWindowSeconds;
  Decision d;
  d.day = day_key(now);
  // The store counts this request before any limit is judged, so a refused request still uses up
  // allowance in its window.
  const Admission a = store_.admit(device, address, d.day, window, kWindowSeconds);
  d.tokens_today = a.tokens_today;
  // Seconds left in the fixed window: at secs 1000 the window starts at 960 and 20 seconds remain.
  const int64_t window_left = window + kWindowSeconds - secs;
  // The hit counts include this request, so a device_rate of 10 admits the tenth request of a
  // window and refuses the eleventh. A limit of 0 disables its check, and the first check that
  // trips sets the verdict.
  if (limits_.device_rate > 0 && a.device_hits > limits_.device_rate) {
    d.verdict = Verdict::device_rate;
    d.retry_after = window_left;
  } else if (limits_.address_rate > 0 && a.address_hits > limits_.address_rate) {
    d.verdict = Verdict::address_rate;
    d.retry_after = window_left;
  } else if (charged && limits_.token_cap > 0 && a.tokens_today >= limits_.token_cap) {
    d.verdict = Verdict::cap_exhausted;
    d.retry_after = seconds_to_midnight(now);
  }
  return d;
}

int64_t Meter::charge(const std::string& device, const std::string& day, int64_t tokens) {
  return store_.charge(device, day, tokens);
}

int64_t Meter::today(const std::string& device, SystemTime now) { return store_.tokens(device, day_key(now)); }

void Meter::prune(SystemTime now, int retention_days) {
  const int64_t secs = epoch_seconds(now);
  // Keeps the current and the previous window: at 1000 s the current window starts at 960, so
  // windows before 900 go. Days older than the key of now minus retention_days times 24 hours go
  // as well.
  store_.prune(secs - secs % kWindowSeconds - kWindowSeconds, day_key(now - std::chrono::hours(24) * retention_days));
}

}  // namespace vorlen::relay
