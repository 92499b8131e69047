/*
 * Checks configuration loading: the shipped sample file against the defaults, file settings
 * overridden by the environment, error messages, validation, where the upstream key may come from,
 * and listen-address parsing.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config.h"

using namespace vorlen::relay;
namespace fs = std::filesystem;

namespace {

// A scratch directory from mkdtemp that is deleted with its contents on destruction; file() writes
// one file in it and returns its path.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/relay-config-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

// The smallest config validate() accepts: an https upstream, a model and a key.
Config valid() {
  Config c;
  c.upstream_url = "https://api.example.net/v1";
  c.model = "m";
  c.upstream_key = "k";
  return c;
}

}  // namespace

TEST(Config, TheShippedFileListsEveryKeyWithItsDefault) {
  const std::string shipped = std::string(RELAY_SOURCE_DIR) + "/vorlen-relay.conf";
  std::ifstream in(shipped);
  ASSERT_TRUE(in) << shipped;
  std::set<std::string> listed;
  std::string line;
  while (std::getline(in, line)) {
    // Each non-comment line's key is the text before its first space, so the sample must write a
    // space after every key.
    if (line.empty() || line[0] == '#') continue;
    listed.insert(line.substr(0, line.find(' ')));
  }
  for (const auto& key : config_keys()) EXPECT_TRUE(listed.count(key)) << key << " is not documented";
  // Together with the loop above, equal counts mean the file lists no key that config_keys()
  // lacks.
  EXPECT_EQ(listed.size(), config_keys().size());

  // Loading the sample onto a fresh Config must leave these fields at their defaults, so the
  // documented values match the real ones.
  Config from_file;
  apply_config_file(from_file, shipped);
  const Config defaults;
  EXPECT_EQ(from_file.listen, defaults.listen);
  EXPECT_EQ(from_file.max_body_bytes, defaults.max_body_bytes);
  EXPECT_EQ(from_file.cache_max_bytes, defaults.cache_max_bytes);
  EXPECT_EQ(from_file.fetch_max_bytes, defaults.fetch_max_bytes);
  EXPECT_EQ(from_file.token_cap, defaults.token_cap);
  EXPECT_EQ(from_file.cors_origins, defaults.cors_origins);
  EXPECT_EQ(from_file.trusted_proxies.size(), defaults.trusted_proxies.size());
  EXPECT_EQ(from_file.store, defaults.store);
  EXPECT_EQ(from_file.day_timezone, defaults.day_timezone);
}

TEST(Config, FileThenEnvironmentThenOptions) {
  TempDir dir;
  Config c;
  apply_config_file(c, dir.file("a.conf", "# comment\nthreads = 3\ntoken_cap = 5k\ncors_origins = vorlen://app, https://x.test\n"
                                         "fetch_hosts = news.test=127.0.0.1 Other.Test=::1\n"));
  EXPECT_EQ(c.threads, 3);
  // A "k" suffix multiplies by 1024.
  EXPECT_EQ(c.token_cap, 5 * 1024);
  EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"vorlen://app", "https://x.test"}));
  // Host names in fetch_hosts are lower-cased as they are read.
  EXPECT_EQ(c.fetch_hosts.at("other.test").to_string(), "::1");
  // Environment values override the file's values, and variables without the relay's prefix are
  // ignored.
  apply_environment(c, {{"VORLEN_RELAY_THREADS", "4"}, {"VORLEN_RELAY_LOG_REQUESTS", "off"}, {"UNRELATED", "x"}});
  EXPECT_EQ(c.threads, 4);
  EXPECT_FALSE(c.log_requests);
}

TEST(Config, MistakesAreNamed) {
  TempDir dir;
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"tokencap = 5\n", "unknown setting: tokencap"},
      {"upstream_key = sk-123\n", "upstream_key does not belong in the file"},
      {"threads = many\n", "threads"},
      {"listen = localhost:80\n", "listen: not an IP address"},
      {"trusted_proxies = 10.0.0.0/99\n", "trusted_proxies"},
      {"just words\n", ":1: expected key = value"},
  };
  // Each bad file must throw a ConfigError whose message contains the expected text; a file that
  // is accepted fails the case.
  for (const auto& c : cases) {
    Config cfg;
    try {
      apply_config_file(cfg, dir.file("bad.conf", c.text));
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Config, ValidationGuardsTheKey) {
  EXPECT_NO_THROW(validate(valid()));
  Config c = valid();
  c.upstream_url = "http://api.example.net/v1";
  EXPECT_THROW(validate(c), ConfigError) << "the key would cross the network in clear text";
  // Plain http passes for loopback addresses and localhost.
  for (const char* local : {"http://127.0.0.1:9000/v1", "http://[::1]:9000/v1", "http://localhost:9000/v1"}) {
    c.upstream_url = local;
    EXPECT_NO_THROW(validate(c)) << local;
  }
  c = valid();
  c.model = "";
  EXPECT_THROW(validate(c), ConfigError);
  c = valid();
  c.threads = 0;
  EXPECT_THROW(validate(c), ConfigError);
  c = valid();
  c.store = "mysql://x";
  EXPECT_THROW(validate(c), ConfigError);
}

TEST(Config, TheUpstreamKeyComesFromTheEnvironmentOrAFile) {
  TempDir dir;
  Config c;
  // The environment value is trimmed of surrounding whitespace.
  load_upstream_key(c, {{"VORLEN_RELAY_UPSTREAM_KEY", "  sk-env \n"}});
  EXPECT_EQ(c.upstream_key, "sk-env");
  Config f;
  f.upstream_key_file = dir.file("key", "sk-file\n");
  load_upstream_key(f, {});
  EXPECT_EQ(f.upstream_key, "sk-file");
  Config cred;
  dir.file("upstream_key", "sk-credential");
  // With CREDENTIALS_DIRECTORY set, the key is read from the upstream_key file in that directory.
  load_upstream_key(cred, {{"CREDENTIALS_DIRECTORY", dir.path}});
  EXPECT_EQ(cred.upstream_key, "sk-credential");
  Config none;
  EXPECT_THROW(load_upstream_key(none, {}), ConfigError);
  Config two_lines;
  two_lines.upstream_key_file = dir.file("key2", "sk-a\nsk-b\n");
  // Having no key source at all, or a key file with two lines, is a ConfigError.
  EXPECT_THROW(load_upstream_key(two_lines, {}), ConfigError);
}

TEST(Config, ListenAddresses) {
  EXPECT_EQ(parse_listen("127.0.0.1:8787").port, 8787);
  // Port 0 is accepted here; a missing or out-of-range port is not.
  EXPECT_EQ(parse_listen("[::1]:0").address.to_string(), "::1");
  EXPECT_THROW(parse_listen("127.0.0.1"), ConfigError);
  EXPECT_THROW(parse_listen("127.0.0.1:99999"), ConfigError);
}
