#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "damage.h"
#include "database.h"

namespace vorlen {

// A failure of the setup step. When the data folder is there but the database file cannot be
// opened or read, `damage` says why, and the app shows its damaged-database page; otherwise the
// text goes to standard error and the process exits non-zero.
struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
  SetupError(const std::string& what, std::string data_dir, DatabaseDamage damage)
      : std::runtime_error(what), data_dir(std::move(data_dir)), damage(std::move(damage)) {}
  std::string data_dir;
  std::optional<DatabaseDamage> damage;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the bundle identifier.
// Throws SetupError("app_data_dir: ...") when no home folder can be found.
std::string resolve_data_dir(const EnvLookup& env = process_env);

struct SetupResult {
  std::string data_dir;
  std::string database_path;
  std::unique_ptr<db::Database> database;
};

// Creates the data folder, opens and upgrades the database and writes the ready line to
// `ready_out`. On failure removes whatever it created itself and throws SetupError.
SetupResult run_setup(std::ostream& ready_out, const EnvLookup& env = process_env);

}  // namespace vorlen
