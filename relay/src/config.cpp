/*
 * Builds the relay's Config from built-in defaults, a key = value file, VORLEN_RELAY_<KEY>
 * environment variables and a separate source for the upstream key, then checks the result. One
 * table, settings(), maps each key to a setter that parses the text and stores it. The file
 * reader, the environment reader and config_keys() therefore accept the same keys in the same
 * order. Parse failures become ConfigError naming the key, and the file reader adds path and line.
 * load_upstream_key reads the upstream_key_file field and validate judges whatever values are in
 * the Config, so both do their job only after the setters have run.
 */
#include "config.h"

#include "url.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

// The POSIX array of "NAME=value" strings that process_environment walks.
extern char** environ;

namespace vorlen::relay {
namespace {

// Strips only space, tab, CR and LF from both ends; other white space such as form feed stays. An
// all-blank string yields an empty string.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

int64_t parse_int(const std::string& key, const std::string& text) {
  std::string t = trim(text);
  int64_t unit = 1;
  if (!t.empty()) {
    // An optional k, m or g suffix in either case is a power-of-1024 multiplier: "64k" gives 64 *
    // 1024 = 65536 and "2M" gives 2097152. OR-ing with 0x20 lowercases ASCII letters and leaves
    // digits unchanged.
    const char last = static_cast<char>(t.back() | 0x20);
    if (last == 'k' || last == 'm' || last == 'g') {
      unit = last == 'k' ? 1024 : last == 'm' ? 1024 * 1024 : 1024LL * 1024 * 1024;
      t.pop_back();
    }
  }
  // Blank text, or a lone suffix such as "k", leaves nothing to parse.
  if (t.empty()) throw ConfigError(key + ": a number is needed");
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // Rejects strtoll overflow, trailing text like "12x" or "1.5", and values whose product with the
  // unit would overflow: "9000000000g" exceeds LLONG_MAX / 2^30 and is refused before the
  // multiply.
  if (errno != 0 || *end != '\0' || v > LLONG_MAX / unit || v < LLONG_MIN / unit) {
    throw ConfigError(key + ": not a whole number: " + text);
  }
  return v * unit;
}

// Narrows a parse_int result to int, so suffixes work here too: "2k" gives 2048, while "3g"
// (3221225472) is past INT_MAX and is an error.
int parse_small(const std::string& key, const std::string& text) {
  const int64_t v = parse_int(key, text);
  if (v < INT_MIN || v > INT_MAX) throw ConfigError(key + ": out of range: " + text);
  return static_cast<int>(v);
}

bool parse_bool(const std::string& key, const std::string& text) {
  std::string t = trim(text);
  // Case-insensitive after trimming: "YES", "On" and "1" are true; anything outside the eight
  // accepted words is an error naming the key.
  for (auto& c : t) c = static_cast<char>(c | 0x20);
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  throw ConfigError(key + ": true or false is needed, not " + text);
}

// Splits on commas, spaces and tabs alike and drops empty items, so "a, b,,c" gives {a, b, c} and
// blank text gives an empty list. The appended comma flushes the last item.
std::vector<std::string> parse_list(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

// Rewraps parse_cidr_list's std::invalid_argument as a ConfigError that starts with the key,
// matching the other setters.
std::vector<Cidr> parse_blocks(const std::string& key, const std::string& text) {
  try {
    return parse_cidr_list(text);
  } catch (const std::invalid_argument& e) {
    throw ConfigError(key + ": " + e.what());
  }
}

// One accepted key: its name and a setter that parses the text into the matching Config field,
// throwing ConfigError on bad text.
struct Setting {
  const char* key;
  std::function<void(Config&, const std::string&)> set;
};

// Built once on first use and shared by config_keys, set_config_value and apply_environment; its
// order is the order config_keys reports. Each setter replaces its field outright, so a later
// source overwrites an earlier one and list keys such as cors_origins are replaced whole, not
// merged. The listen setter runs parse_listen first, so bad text throws before the field changes.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> table{
      {"listen", [](Config& c, const std::string& v) { parse_listen(v), c.listen = trim(v); }},
      {"threads", [](Config& c, const std::string& v) { c.threads = parse_small("threads", v); }},
      {"worker_threads", [](Config& c, const std::string& v) { c.worker_threads = parse_small("worker_threads", v); }},
      {"max_connections", [](Config& c, const std::string& v) { c.max_connections = parse_small("max_connections", v); }},
      {"max_body_bytes", [](Config& c, const std::string& v) { c.max_body_bytes = parse_int("max_body_bytes", v); }},
      {"request_timeout", [](Config& c, const std::string& v) { c.request_timeout = parse_small("request_timeout", v); }},
      {"shutdown_grace", [](Config& c, const std::string& v) { c.shutdown_grace = parse_small("shutdown_grace", v); }},
      {"log_requests", [](Config& c, const std::string& v) { c.log_requests = parse_bool("log_requests", v); }},
      {"upstream_url", [](Config& c, const std::string& v) { c.upstream_url = trim(v); }},
      {"model", [](Config& c, const std::string& v) { c.model = trim(v); }},
      {"upstream_key_file", [](Config& c, const std::string& v) { c.upstream_key_file = trim(v); }},
      {"upstream_include_usage", [](Config& c, const std::string& v) { c.upstream_include_usage = parse_bool("upstream_include_usage", v); }},
      {"upstream_connect_timeout", [](Config& c, const std::string& v) { c.upstream_connect_timeout = parse_small("upstream_connect_timeout", v); }},
      {"upstream_first_byte_timeout", [](Config& c, const std::string& v) { c.upstream_first_byte_timeout = parse_small("upstream_first_byte_timeout", v); }},
      {"upstream_idle_timeout", [](Config& c, const std::string& v) { c.upstream_idle_timeout = parse_small("upstream_idle_timeout", v); }},
      {"upstream_total_timeout", [](Config& c, const std::string& v) { c.upstream_total_timeout = parse_small("upstream_total_timeout", v); }},
      {"max_tokens_cap", [](Config& c, const std::string& v) { c.max_tokens_cap = parse_small("max_tokens_cap", v); }},
      {"max_messages", [](Config& c, const std::string& v) { c.max_messages = parse_small("max_messages", v); }},
      {"ca_file", [](Config& c, const std::string& v) { c.ca_file = trim(v); }},
      {"store", [](Config& c, const std::string& v) { c.store = trim(v); }},
      {"redis_prefix", [](Config& c, const std::string& v) { c.redis_prefix = trim(v); }},
      {"token_cap", [](Config& c, const std::string& v) { c.token_cap = parse_int("token_cap", v); }},
      {"device_rate", [](Config& c, const std::string& v) { c.device_rate = parse_small("device_rate", v); }},
      {"address_rate", [](Config& c, const std::string& v) { c.address_rate = parse_small("address_rate", v); }},
      {"day_timezone", [](Config& c, const std::string& v) { c.day_timezone = trim(v); }},
      {"meter_retention_days", [](Config& c, const std::string& v) { c.meter_retention_days = parse_small("meter_retention_days", v); }},
      {"cache_ttl", [](Config& c, const std::string& v) { c.cache_ttl = parse_small("cache_ttl", v); }},
      {"cache_max_bytes", [](Config& c, const std::string& v) { c.cache_max_bytes = parse_int("cache_max_bytes", v); }},
      {"cors_origins", [](Config& c, const std::string& v) { c.cors_origins = parse_list(v); }},
      {"trusted_proxies", [](Config& c, const std::string& v) { c.trusted_proxies = parse_blocks("trusted_proxies", v); }},
      {"metrics_allow", [](Config& c, const std::string& v) { c.metrics_allow = parse_blocks("metrics_allow", v); }},
      {"fetch_allow", [](Config& c, const std::string& v) { c.fetch_allow = parse_blocks("fetch_allow", v); }},
      {"fetch_hosts", [](Config& c, const std::string& v) {
         // Entries are name=address items split as parse_list splits; the map is built aside and
         // moved in at the end, so a bad entry throws and leaves the previous fetch_hosts
         // untouched.
         std::map<std::string, IpAddress> hosts;
         for (const auto& pair : parse_list(v)) {
           const auto eq = pair.find('=');
           boost::system::error_code ec;
           const IpAddress a = eq == std::string::npos ? IpAddress{} : boost::asio::ip::make_address(pair.substr(eq + 1), ec);
           if (eq == std::string::npos || eq == 0 || ec) throw ConfigError("fetch_hosts: name=address expected, not " + pair);
           std::string name = pair.substr(0, eq);
           for (auto& ch : name) ch = static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch);
           hosts[name] = a;
         }
         c.fetch_hosts = std::move(hosts);
       }},
      {"fetch_max_bytes", [](Config& c, const std::string& v) { c.fetch_max_bytes = parse_int("fetch_max_bytes", v); }},
      {"fetch_timeout", [](Config& c, const std::string& v) { c.fetch_timeout = parse_small("fetch_timeout", v); }},
      {"fetch_max_redirects", [](Config& c, const std::string& v) { c.fetch_max_redirects = parse_small("fetch_max_redirects", v); }},
      {"fetch_max_concurrent", [](Config& c, const std::string& v) { c.fetch_max_concurrent = parse_small("fetch_max_concurrent", v); }},
  };
  return table;
}

// Uppercases ASCII letters and keeps underscores: "max_body_bytes" becomes
// VORLEN_RELAY_MAX_BODY_BYTES.
std::string env_name(const std::string& key) {
  std::string out = "VORLEN_RELAY_";
  for (char c : key) out += static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  return out;
}

// Reads the whole file in binary mode and trims surrounding spaces and line breaks, so a key saved
// with a trailing newline still works; line breaks inside survive and are refused by
// load_upstream_key.
std::string read_secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("cannot read the upstream key file " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return trim(s.str());
}

}  // namespace

// Both address lists start as the IPv4 and IPv6 loopback blocks, built through parse_cidr_list;
// every other default is a member initialiser of Config.
Config::Config()
    : trusted_proxies(parse_cidr_list("127.0.0.1/32, ::1/128")),
      metrics_allow(parse_cidr_list("127.0.0.1/32, ::1/128")) {}

// Copied once from the settings table, so it lists the same keys in the same order; upstream_key
// is not among them.
const std::vector<std::string>& config_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& s : settings()) k.emplace_back(s.key);
    return k;
  }();
  return keys;
}

// Linear search through the table; the matching entry's setter runs. upstream_key gets its own
// message because only load_upstream_key sets it, and it is refused as a setting.
void set_config_value(Config& config, const std::string& key, const std::string& value) {
  for (const auto& s : settings()) {
    if (key == s.key) {
      s.set(config, value);
      return;
    }
  }
  if (key == "upstream_key") {
    throw ConfigError("upstream_key does not belong in the file: use VORLEN_RELAY_UPSTREAM_KEY or upstream_key_file");
  }
  throw ConfigError("unknown setting: " + key);
}

// Lines are counted from 1, blank and comment lines included, so error positions match an
// editor's.
void apply_config_file(Config& config, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError("cannot read the config file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    // Only a line whose first non-blank character is '#' is a comment; a '#' after a value stays
    // part of the value.
    if (t.empty() || t[0] == '#') continue;
    // The split is at the first '=', so values may hold '=' themselves: "a = b=c" sets a to "b=c".
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      throw ConfigError(path + ":" + std::to_string(number) + ": expected key = value");
    }
    try {
      set_config_value(config, trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
    } catch (const ConfigError& e) {
      // Prefixes path and line to the setter's message, e.g. "relay.conf:12: threads: out of
      // range: 3g".
      throw ConfigError(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
}

// Looks up only the names derived from the table, so unrelated or misspelled variables are ignored
// rather than refused. Values found here replace those already in config, so running it after
// apply_config_file lets the environment win.
void apply_environment(Config& config, const std::map<std::string, std::string>& env) {
  for (const auto& s : settings()) {
    const auto it = env.find(env_name(s.key));
    if (it == env.end()) continue;
    try {
      s.set(config, it->second);
    } catch (const ConfigError& e) {
      // The prefix names the variable, e.g. VORLEN_RELAY_THREADS, not the file key.
      throw ConfigError(it->first + ": " + e.what());
    }
  }
}

// First source wins: a non-blank VORLEN_RELAY_UPSTREAM_KEY, then upstream_key_file, then
// $CREDENTIALS_DIRECTORY/upstream_key. A blank variable falls through to the next source, but a
// named key file that cannot be read throws instead of falling through. The file path is read from
// config, so the file and environment settings must be applied first.
void load_upstream_key(Config& config, const std::map<std::string, std::string>& env) {
  if (auto it = env.find("VORLEN_RELAY_UPSTREAM_KEY"); it != env.end() && !trim(it->second).empty()) {
    config.upstream_key = trim(it->second);
  } else if (!config.upstream_key_file.empty()) {
    config.upstream_key = read_secret_file(config.upstream_key_file);
  } else if (auto dir = env.find("CREDENTIALS_DIRECTORY"); dir != env.end()) {
    config.upstream_key = read_secret_file(dir->second + "/upstream_key");
  }
  // Catches every source coming up empty, including a key file that holds only white space.
  if (config.upstream_key.empty()) {
    throw ConfigError("no upstream key: set VORLEN_RELAY_UPSTREAM_KEY, or upstream_key_file to a file holding it");
  }
  // Both sources are trimmed at the ends, so a line break here sits inside the key text.
  if (config.upstream_key.find_first_of("\r\n") != std::string::npos) {
    throw ConfigError("the upstream key holds a line break; the key file must hold the key alone");
  }
}

void validate(const Config& c) {
  // Reports the key with its bounds, e.g. "threads must be between 1 and 64".
  auto range = [](const char* key, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) {
      throw ConfigError(std::string(key) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    }
  };
  if (c.upstream_url.empty()) throw ConfigError("upstream_url is required (the provider's OpenAI-compatible base, e.g. https://api.deepseek.com/v1)");
  const auto upstream = parse_url(c.upstream_url);
  // A parse_url result that tests false is reported as not an http(s) address.
  if (!upstream) throw ConfigError("upstream_url is not an http(s) address: " + c.upstream_url);
  // The key travels in every request: in clear text only to a server on this machine.
  if (!upstream->tls()) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(upstream->host, ec);
    // Plain http passes only for the host name "localhost" or a literal address that classify()
    // puts in AddressClass::loopback; any other host name fails make_address and throws.
    if (upstream->host != "localhost" && (ec || classify(a) != AddressClass::loopback)) {
      throw ConfigError("upstream_url must use https:// (http:// only for a server on this machine)");
    }
  }
  if (c.model.empty()) throw ConfigError("model is required (the model the relay asks the upstream for)");
  // Checked again here because the default listen value never passed through the setter.
  parse_listen(c.listen);
  range("threads", c.threads, 1, 64);
  range("worker_threads", c.worker_threads, 1, 64);
  range("max_connections", c.max_connections, 16, 1000000);
  range("max_body_bytes", c.max_body_bytes, 1024, 64LL * 1024 * 1024);
  range("request_timeout", c.request_timeout, 1, 3600);
  range("shutdown_grace", c.shutdown_grace, 0, 3600);
  range("upstream_connect_timeout", c.upstream_connect_timeout, 1, 600);
  range("upstream_first_byte_timeout", c.upstream_first_byte_timeout, 1, 3600);
  range("upstream_idle_timeout", c.upstream_idle_timeout, 1, 3600);
  range("upstream_total_timeout", c.upstream_total_timeout, 1, 86400);
  range("max_tokens_cap", c.max_tokens_cap, 1, 1000000);
  range("max_messages", c.max_messages, 1, 10000);
  // The int64_t limits are checked at full width; 0 is allowed for token_cap, the two rates,
  // cache_ttl and cache_max_bytes.
  range("token_cap", c.token_cap, 0, INT64_MAX / 4);
  range("device_rate", c.device_rate, 0, 1000000);
  range("address_rate", c.address_rate, 0, 1000000);
  range("meter_retention_days", c.meter_retention_days, 1, 3650);
  range("cache_ttl", c.cache_ttl, 0, 86400 * 30);
  range("cache_max_bytes", c.cache_max_bytes, 0, 1LL << 40);
  range("fetch_max_bytes", c.fetch_max_bytes, 1024, 1LL << 30);
  range("fetch_timeout", c.fetch_timeout, 1, 600);
  range("fetch_max_redirects", c.fetch_max_redirects, 0, 20);
  range("fetch_max_concurrent", c.fetch_max_concurrent, 1, 10000);
  // rfind(prefix, 0) can only match at position 0, so this is a starts-with test; the rest of the
  // store text is not checked here.
  if (c.store.rfind("sqlite:", 0) != 0 && c.store.rfind("redis://", 0) != 0) {
    throw ConfigError("store must be sqlite:PATH or redis://[user:password@]host[:port][/db]");
  }
  if (c.day_timezone.empty()) throw ConfigError("day_timezone must name a time zone, e.g. UTC or Asia/Shanghai");
}

ListenAddress parse_listen(const std::string& raw) {
  const std::string text = trim(raw);
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    // After ']' there must be ':' and at least one more character: "[::1]" and "[::1]8787" are
    // refused, and "[::1]:" fails later for its empty port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw ConfigError("listen: [address]:port expected, not " + text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw ConfigError("listen: address:port expected, not " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  ListenAddress out;
  out.address = boost::asio::ip::make_address(host, ec);
  if (ec) throw ConfigError("listen: not an IP address: " + host);
  const int64_t p = parse_int("listen", port);
  // Port 0 is accepted.
  if (p < 0 || p > 65535) throw ConfigError("listen: port out of range: " + port);
  out.port = static_cast<uint16_t>(p);
  return out;
}

// Entries without '=' are skipped; the value keeps everything after the first '=', so "A=b=c" maps
// A to "b=c".
std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

}  // namespace vorlen::relay
