#pragma once
#include <functional>
#include <string>

#include "commands.h"
#include "damage.h"
#include "database.h"
#include "keyring.h"
#include "setup.h"
#include "stop_source.h"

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
  // The app's own database and whether it is damaged; the command host has none of this.
  DatabaseSlot* slot = nullptr;
  std::function<void()> show_damage;             // the window shows the damaged-database page
  std::function<SetupResult()> reopen_database;  // the setup step once more; throws SetupError
  const Keyring* keyring = nullptr;
  UpdateConfig update;
  std::function<void()> request_exit;  // thread-safe; asks the shell to end
  StopSource* network_stop = nullptr;   // ends update transfers at once when the shell closes
};

// The compiled-in update settings of this build.
UpdateConfig build_update_config();

// The complete table: the commands of the app, and those of its damaged-database page.
CommandTable make_command_table(Services& services);

}  // namespace vorlen
