/*
 * Builds the table that maps each command name the page can send to its arguments, the thread it
 * runs on and its handler. Handlers capture the Services by reference, so that object must outlive
 * the table. The database and keyring pointers are read when a command runs, not when the table is
 * built.
 */
#include "services.h"

#include "app_identity.h"
#include "command_error.h"

#if VORLEN_HAVE_UPDATE
#include "installer.h"
#include "update_service.h"
#endif

namespace vorlen {

namespace {

db::Database& database_of(const Services& services) {
  // A null database turns into a CommandError for the page instead of a crash. main leaves this
  // pointer null when setup reported a damaged database file.
  if (!services.database) throw CommandError("database not ready");
  return *services.database;
}

const Keyring& keyring_of(const Services& services) {
  if (!services.keyring) throw CommandError("system keyring unavailable: not configured");
  return *services.keyring;
}

#if VORLEN_HAVE_UPDATE
update::Settings update_settings(const UpdateConfig& config) {
  update::Settings settings;
  settings.endpoint = config.endpoint;
  settings.public_key = config.public_key;
  settings.current_version = config.current_version;
  settings.ca_file = config.ca_file;
  // The packaged flag is worked out again for every update command; everything else comes from the
  // compiled-in config.
  settings.packaged = update::running_from_package();
  return settings;
}
#endif

}  // namespace

UpdateConfig build_update_config() {
  UpdateConfig config;
  // Each value comes from a build-time macro, so changing the update server or key needs a
  // rebuild.
  config.endpoint = VORLEN_UPDATE_ENDPOINT;
  config.public_key = VORLEN_UPDATE_PUBKEY;
  config.current_version = kVersion;
  config.ca_file = VORLEN_UPDATE_TEST_CA;
  return config;
}

CommandTable make_command_table(Services& s) {
  CommandTable table;
  const ArgSpec sql{"sql", ArgType::text}, params{"params", ArgType::array};

  // The arg spec declares sql as text; get_ref would throw nlohmann's type_error for any other
  // JSON type.
  table.add({"db_query", {sql, params}, RunsOn::main_thread, [&s](const Json& a) -> Result {
               return database_of(s).query_rows(a["sql"].get_ref<const std::string&>(), a["params"]);
             }});
  table.add({"db_exec", {sql, params}, RunsOn::main_thread, [&s](const Json& a) {
               return Json(database_of(s).exec(a["sql"].get_ref<const std::string&>(), a["params"]));
             }});
  table.add({"db_batch", {{"stmts", ArgType::statements}}, RunsOn::main_thread,
             [&s](const Json& a) { return Json(database_of(s).batch(a["stmts"])); }});
  table.add({"db_info", {}, RunsOn::main_thread,
             [&s](const Json&) { return database_of(s).info(); }});

  // Keyring commands are marked RunsOn::worker, apart from the database commands, which are marked
  // RunsOn::main_thread.
  table.add({"secret_get", {}, RunsOn::worker, [&s](const Json&) {
               const auto key = keyring_of(s).get();
               return key ? Json(*key) : Json(nullptr);
             }});
  table.add({"secret_set", {{"value", ArgType::text_or_null}}, RunsOn::worker, [&s](const Json& a) {
               const Json& value = a["value"];
               // A null value and an empty string both erase the stored key, so the page can clear
               // it either way.
               if (value.is_null() || value.get_ref<const std::string&>().empty())
                 keyring_of(s).erase();
               else
                 keyring_of(s).set(value.get_ref<const std::string&>());
               return Json(true);
             }});

#if VORLEN_HAVE_UPDATE
  table.add({"check_update", {}, RunsOn::worker, [&s](const Json&) {
               return Json(update::check_update(update_settings(s.update)));
             }});
  table.add({"install_update", {}, RunsOn::worker, [&s](const Json&) {
               // The callback lets the installer end the app; it does nothing when request_exit
               // was never set.
               return Json(update::install_update(update_settings(s.update), [&s] {
                 if (s.request_exit) s.request_exit();
               }));
             }});
#else
  // These builds still register both names, so the page gets this CommandError text for either
  // one.
  for (const char* name : {"check_update", "install_update"}) {
    table.add({name, {}, RunsOn::worker, [](const Json&) -> Json {
                 throw CommandError("updates are not available in this build");
               }});
  }
#endif
  return table;
}

}  // namespace vorlen
