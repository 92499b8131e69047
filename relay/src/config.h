#pragma once
// The relay's settings: one `key = value` file (relay/vorlen-relay.conf documents every key and
// default), each key overridable by the environment variable VORLEN_RELAY_<KEY>, and a few
// command-line options. The upstream key never sits in the file: it comes from the environment
// (VORLEN_RELAY_UPSTREAM_KEY), from `upstream_key_file`, or from systemd's credential directory.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "address.h"

namespace vorlen::relay {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Config {
  // Listener and process
  std::string listen = "127.0.0.1:8787";
  int threads = 2;
  int worker_threads = 4;
  int max_connections = 4096;
  int64_t max_body_bytes = 256 * 1024;
  int request_timeout = 30;
  int shutdown_grace = 30;
  bool log_requests = true;

  // Upstream model service
  std::string upstream_url;
  std::string model;
  std::string upstream_key_file;
  bool upstream_include_usage = true;
  int upstream_connect_timeout = 10;
  int upstream_first_byte_timeout = 60;
  int upstream_idle_timeout = 60;
  int upstream_total_timeout = 300;
  int max_tokens_cap = 4096;
  int max_messages = 64;
  std::string ca_file;

  // Metering
  std::string store = "sqlite:meter.db";
  std::string redis_prefix = "vorlen-relay:";
  int64_t token_cap = 200000;
  int device_rate = 30;
  int address_rate = 120;
  std::string day_timezone = "UTC";
  int meter_retention_days = 7;

  // Answer cache
  int cache_ttl = 600;
  int64_t cache_max_bytes = 64 * 1024 * 1024;

  // Who may read what
  std::vector<std::string> cors_origins{"vorlen://app"};
  std::vector<Cidr> trusted_proxies;
  std::vector<Cidr> metrics_allow;

  // Page fetch
  std::vector<Cidr> fetch_allow;
  std::map<std::string, IpAddress> fetch_hosts;
  int64_t fetch_max_bytes = 3 * 1024 * 1024;
  int fetch_timeout = 15;
  int fetch_max_redirects = 5;
  int fetch_max_concurrent = 8;

  // Loaded, never printed
  std::string upstream_key;

  Config();
};

// Every key the file and the environment accept, in the documented order.
const std::vector<std::string>& config_keys();

// Sets one key from its text form; throws ConfigError naming the key.
void set_config_value(Config& config, const std::string& key, const std::string& value);

// Reads `key = value` lines ('#' starts a comment line); unknown keys are errors.
void apply_config_file(Config& config, const std::string& path);

// VORLEN_RELAY_<KEY> for every key, from `env` (name -> value).
void apply_environment(Config& config, const std::map<std::string, std::string>& env);

// Loads the upstream key: VORLEN_RELAY_UPSTREAM_KEY, else `upstream_key_file`, else
// $CREDENTIALS_DIRECTORY/upstream_key; surrounding white space is removed.
void load_upstream_key(Config& config, const std::map<std::string, std::string>& env);

// Checks ranges and required values; throws ConfigError with a sentence for the operator.
void validate(const Config& config);

struct ListenAddress {
  IpAddress address;
  uint16_t port = 0;
};
ListenAddress parse_listen(const std::string& text);

// The process environment as a map.
std::map<std::string, std::string> process_environment();

}  // namespace vorlen::relay
