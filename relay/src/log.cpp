/*
 * Writes the relay's log to standard error. Each line is written under one mutex, so lines from
 * concurrent threads do not interleave. Request lines are built from the Request, the LogNote and
 * the elapsed time; event lines come from free text. Both start with a UTC timestamp that has
 * milliseconds.
 */
#include "log.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vorlen::relay {
namespace {

std::mutex log_mutex;

// The text and its newline are written under the same lock, so a line and its terminator stay
// together.
void write_line(const std::string& line) {
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  // One millisecond count gives both the seconds for gmtime_r and the fraction: 1700000000123
  // gives 1700000000 seconds and ".123".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string device_tag(const std::string& device_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(device_id.data()), device_id.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Only the first four digest bytes are kept, as eight lowercase hex digits; each byte gives its
  // high nibble and then its low one, so 0x3f becomes "3f".
  for (int i = 0; i < 4; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

void log_event(const std::string& text) { write_line(utc_timestamp() + " [vorlen-relay] " + text); }

void log_request(const Request& r, const LogNote& note, int status, double ms) {
  std::string line = utc_timestamp() + " " + r.client_address + " " + r.method_text + " " + r.path + " " +
                     std::to_string(status) + " " + std::to_string(static_cast<long long>(ms)) + "ms";
  // Each optional field appears only when set: an empty string is omitted, tokens = 0 is printed
  // but a negative count is not, and upstream status 0 is omitted.
  if (!note.device.empty()) line += " dev=" + note.device;
  if (note.tokens >= 0) line += " tokens=" + std::to_string(note.tokens);
  if (!note.cache.empty()) line += " cache=" + note.cache;
  if (note.upstream_status) line += " upstream=" + std::to_string(note.upstream_status);
  if (!note.detail.empty()) line += " (" + note.detail + ")";
  write_line(line);
}

}  // namespace vorlen::relay
