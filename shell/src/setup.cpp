/*
 * Finds the per-user data folder, creates it if needed, and opens, upgrades and restricts the
 * database inside it before handing the connection over. Failures before the database is opened
 * (no home folder, folder creation) throw SetupError without damage details, and main treats them
 * as fatal. Any failure from opening onwards is caught, undone and rethrown with a DatabaseDamage,
 * which main turns into the damaged-database page. The EnvLookup parameter lets callers replace
 * getenv.
 */
#include "setup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "app_identity.h"

namespace fs = std::filesystem;

namespace vorlen {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string resolve_data_dir(const EnvLookup& env) {
  // XDG_DATA_HOME counts only when it is set, non-empty and absolute; a relative value is ignored
  // rather than joined to the working folder. Example: XDG_DATA_HOME=rel with HOME=/h gives
  // /h/.local/share joined with the bundle identifier.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return (fs::path(*xdg) / kBundleIdentifier).string();
  std::string home;
  if (auto value = env("HOME"); value && !value->empty()) {
    home = *value;
  } else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    home = entry->pw_dir;
  } else {
    throw SetupError("app_data_dir: no home folder: neither XDG_DATA_HOME nor HOME is set");
  }
  // home is non-empty at this point, so home[0] is in range.
  if (home[0] != '/') throw SetupError("app_data_dir: home folder is not an absolute path: " + home);
  return (fs::path(home) / ".local" / "share" / kBundleIdentifier).string();
}

namespace {

// Creates `dir` and its missing parents; returns the folders it made, outermost first.
std::vector<fs::path> create_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks up from dir until it reaches a path that exists; an error from exists counts as missing.
  // Example: for /h/a/b with only /h present, missing holds /h/a/b, then /h/a.
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
  }
  std::vector<fs::path> created;
  // Folders are created outermost first, since each needs its parent. If one fails, the folders
  // this call already made are removed innermost first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    // create_directory returns false with no error when the folder already exists, and that is not
    // treated as a failure.
    if (!fs::create_directory(*it, ec) && ec) {
      for (auto undo = created.rbegin(); undo != created.rend(); ++undo) fs::remove(*undo, ec);
      throw SetupError("cannot create the data folder " + dir.string() + ": " + ec.message());
    }
    created.push_back(*it);
  }
  std::error_code ec;
  // This catches dir existing as a plain file, where the walk above stops without creating
  // anything.
  if (!fs::is_directory(dir, ec))
    throw SetupError("cannot create the data folder " + dir.string() + ": not a folder");
  return created;
}

#if VORLEN_TEST_BUILD
// Test builds only: limits a test puts on the connection to meet a full disk
// (VORLEN_TEST_MAX_PAGES, a page count) or a read-only file (VORLEN_TEST_READ_ONLY=1) without
// changing the machine. The page cannot send these itself.
void apply_test_limits(sqlite3* connection, const EnvLookup& env) {
  if (auto pages = env("VORLEN_TEST_MAX_PAGES"); pages && !pages->empty() &&
      pages->find_first_not_of("0123456789") == std::string::npos && pages->size() < 10) {
    const std::string sql = "PRAGMA max_page_count = " + *pages;
    sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (auto read_only = env("VORLEN_TEST_READ_ONLY"); read_only && *read_only == "1")
    sqlite3_exec(connection, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
}
#endif

}  // namespace

SetupResult run_setup(std::ostream& ready_out, const EnvLookup& env) {
  const fs::path dir = resolve_data_dir(env);
  const fs::path file = dir / kDatabaseFile;
  const std::vector<fs::path> created_folders = create_folders(dir);
  std::error_code ec;
  // symlink_status makes even a dangling link at the database path count as existing, so the
  // cleanup below never deletes it.
  const bool file_existed = fs::exists(fs::symlink_status(file, ec));

  try {
    db::Connection connection = db::open_connection(file.string());
    // The schema upgrade, and the test limits in test builds, run before restrict_to_app_tables.
    // That is the last step on the raw connection before it moves into Database.
    db::bring_schema_up_to_date(connection.get());
#if VORLEN_TEST_BUILD
    apply_test_limits(connection.get(), env);  // before the connection refuses PRAGMA
#endif
    db::restrict_to_app_tables(connection.get());
    SetupResult result{dir.string(), file.string(),
                       std::make_unique<db::Database>(std::move(connection))};
    // The ready line is written only once every step has succeeded.
    ready_out << "[vorlen] sqlite ready: " << result.database_path << std::endl;
    return result;
  } catch (const std::exception& e) {
    // Nothing half-created: a database file this run made, and folders it made, go again.
    // A file that was there before is never touched.
    if (!file_existed) {
      // The -wal, -shm and -journal files sit next to the database, and they go with it only when
      // this run made the file.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(fs::path(file.string() + suffix), ec);
    }
    // Folders are removed innermost first. With an error code, fs::remove fails quietly on a
    // folder that is not empty, so a folder something else wrote into stays.
    for (auto it = created_folders.rbegin(); it != created_folders.rend(); ++it) fs::remove(*it, ec);
    // Only an EngineError carries an engine code to classify; any other exception counts as
    // unreadable.
    const auto* engine = dynamic_cast<const db::EngineError*>(&e);
    DatabaseDamage damage{file.string(),
                          engine ? classify_damage(engine->code, file.string()) : DamageKind::unreadable,
                          e.what()};
    throw SetupError("cannot open the database " + file.string() + ": " + e.what(), dir.string(),
                     std::move(damage));
  }
}

}  // namespace vorlen
