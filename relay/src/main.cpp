// vorlen-relay: the built-in tier's service. Holds one provider key and lets every copy of the
// app that points at it generate cards, within a daily allowance per device.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "config.h"
#include "log.h"
#include "meter.h"
#include "server.h"
#include "services.h"

namespace {

const char* kUsage =
    "usage: vorlen-relay [--config FILE] [--listen ADDRESS:PORT] [--store sqlite:PATH|redis://HOST:PORT]\n"
    "                    [--check-config] [--version]\n"
    "Settings come from FILE (key = value), then from VORLEN_RELAY_<KEY> environment variables,\n"
    "then from these options. The upstream key: VORLEN_RELAY_UPSTREAM_KEY or upstream_key_file.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlen::relay;
  // Writes to a peer that has gone (Redis, a client) must fail as errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every stream holds two sockets: use all the descriptors the system allows, not the default.
  rlimit files{};
  // Only the soft limit is raised, up to the hard limit, which needs no privilege; if getrlimit or
  // setrlimit fails, the existing limit stays.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string config_file, listen, store;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and advances i, so the loop does not read it again as an option; an
    // option with no value after it exits with status 2.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "vorlen-relay: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    // An option given twice keeps its last value.
    if (arg == "--config") config_file = value("--config");
    else if (arg == "--listen") listen = value("--listen");
    else if (arg == "--store") store = value("--store");
    else if (arg == "--check-config") check_only = true;
    else if (arg == "--version") {
      std::cout << "vorlen-relay " VORLEN_VERSION "\n";
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "vorlen-relay: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }

  Config config;
  try {
    const auto env = process_environment();
    // Each source overwrites the one before it: the file, then the environment, then --listen and
    // --store. The upstream key is loaded after these, and validate checks the merged result.
    if (!config_file.empty()) apply_config_file(config, config_file);
    apply_environment(config, env);
    if (!listen.empty()) set_config_value(config, "listen", listen);
    if (!store.empty()) set_config_value(config, "store", store);
    load_upstream_key(config, env);
    validate(config);
    // The day time zone is applied only once the settings have passed validation.
    use_time_zone(config.day_timezone);
  } catch (const ConfigError& e) {
    std::cerr << "vorlen-relay: " << e.what() << "\n";
    return 2;
  }
  // Stops after loading and validating the settings; a ConfigError has already exited with 2,
  // whether or not --check-config was given.
  if (check_only) {
    std::cout << "vorlen-relay: the settings are valid\n";
    return 0;
  }

  try {
    Services svc(std::move(config));
    Server server(svc);
    const auto at = server.local_endpoint();
    // IPv6 addresses are bracketed so the printed address and port stay unambiguous, as in
    // [::1]:8080.
    const std::string address = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    log_event("upstream " + svc.upstream.url().scheme + "://" + svc.upstream.url().authority() + ", model " +
              svc.upstream.model() + ", store " + svc.store->describe() + ", " + std::to_string(svc.config.threads) +
              " network and " + std::to_string(svc.workers.threads()) + " worker threads");
    // This line goes to standard output and is flushed, apart from the log on standard error.
    std::cout << "[vorlen-relay] listening on " << address << ":" << at.port() << std::endl;
    server.run();
    // Runs only after server.run returns; the worker threads are stopped before the final log
    // line.
    svc.workers.stop();
    log_event("stopped");
  } catch (const StoreError& e) {
    std::cerr << "vorlen-relay: the meter store cannot be opened: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vorlen-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
