// Plays the running program in the end-to-end update test: runs install_update with the
// settings given in the environment and exits when asked to, as the shell does.
#include <cstdio>
#include <cstdlib>

#include "command_error.h"
#include "update_service.h"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main() {
  vorlen::update::Settings s;
  s.endpoint = env("VORLEN_TEST_ENDPOINT");
  s.public_key = env("VORLEN_TEST_PUBKEY");
  s.current_version = env("VORLEN_TEST_CURRENT_VERSION");
  s.ca_file = env("VORLEN_TEST_CA");
  s.installer = env("VORLEN_TEST_INSTALLER");
  s.install_prefix = env("VORLEN_TEST_PREFIX");
  bool exit_requested = false;
  try {
    bool handed_over = vorlen::update::install_update(s, [&] { exit_requested = true; });
    std::printf("%s\n", handed_over ? "true" : "false");
    return handed_over && exit_requested ? 0 : 3;
  } catch (const vorlen::CommandError& e) {
    std::printf("error: %s\n", e.what());
    return 4;
  }
}
