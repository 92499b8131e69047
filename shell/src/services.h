#pragma once
#include <functional>
#include <string>

#include "commands.h"
#include "database.h"
#include "keyring.h"

namespace vorlen {

struct UpdateConfig {
  std::string endpoint;
  std::string public_key;
  std::string current_version;
  std::string ca_file;
};

// What the command handlers reach. `database` is set by the setup step before any command runs.
struct Services {
  db::Database* database = nullptr;
  const Keyring* keyring = nullptr;
  UpdateConfig update;
  std::function<void()> request_exit;  // thread-safe; asks the shell to end
};

// The compiled-in update settings of this build.
UpdateConfig build_update_config();

// The complete table of the eight commands.
CommandTable make_command_table(Services& services);

}  // namespace vorlen
