/*
 * Builds the table of commands the page may invoke, each bound to a runner and capturing Services
 * by reference, so Services must outlive every command run. Database commands reach the connection
 * only through database_of, which refuses while the slot records damage. Damage is recorded by
 * db_report_damage or a failed reopen and cleared only when reopen succeeds; s.database is a raw
 * pointer into slot.database and is nulled whenever that connection is dropped.
 */
#include "command_table.h"

#include <chrono>
#include <filesystem>

#include "anki_connect.h"
#include "anki_package.h"
#include "app_identity.h"
#include "bridge.h"
#include "command_error.h"
#include "setup.h"

#if VORLEN_HAVE_UPDATE
#include "installer.h"
#include "update_service.h"
#endif

namespace vorlen {

namespace {

// Damage is checked before readiness, so a damaged slot reports its damage message even when no
// connection is open.
db::Database& database_of(const Services& services) {
  // A damaged file is never read or written through the page's commands again.
  if (services.slot && services.slot->damage)
    throw CommandError("the database cannot be used: " + services.slot->damage->message);
  if (!services.database) throw CommandError("database not ready");
  return *services.database;
}

DatabaseSlot& damaged_slot(const Services& services) {
  if (!services.slot || !services.slot->damage) throw CommandError("the database is not damaged");
  return *services.slot;
}

// Closes the damaged file and runs the setup step again; on failure the new reason is kept and
// thrown. The page goes back to the app itself.
void reopen(Services& s, DatabaseSlot& slot) {
  // The old connection is closed before setup opens the path again, and s.database, a raw pointer
  // into it, is nulled so no command reaches a freed connection.
  slot.database.reset();
  s.database = nullptr;
  // Without a reopen hook the slot is left with no connection and its damage still set.
  if (!s.reopen_database) throw CommandError("the database cannot be opened again here");
  try {
    SetupResult setup = s.reopen_database();
    slot.database = std::move(setup.database);
    slot.path = setup.database_path;
    slot.damage.reset();
    s.database = slot.database.get();
  } catch (const SetupError& e) {
    // On failure the connection stays null; new damage from setup replaces the old, otherwise the
    // old damage stays and only the error text is thrown.
    if (e.damage) slot.damage = e.damage;
    throw CommandError(e.damage ? e.damage->message : e.what());
  }
}

void add_damage_commands(CommandTable& table, Services& s) {
  table.add({"db_damage", {}, RunsOn::database, [&s](const Json&) -> Json {
               if (!s.slot || !s.slot->damage) return nullptr;
               const DatabaseDamage& d = *s.slot->damage;
               return Json{{"path", d.path}, {"kind", std::string(kind_name(d.kind))}, {"message", d.message}};
             }});
  // The page found the file unreadable while loading it.
  table.add({"db_report_damage", {{"error", ArgType::text}}, RunsOn::database, [&s](const Json& a) {
               if (!s.slot) throw CommandError("no database to report on");
               // Only the first report is recorded; a later one keeps the existing damage but
               // still calls show_damage and answers true.
               if (!s.slot->damage) {
                 const std::string& error = a["error"].get_ref<const std::string&>();
                 if (s.slot->database) {
                   try {
                     // The connection is told to leave the file as is before damage is recorded; a
                     // CommandError from it is ignored.
                     s.slot->database->leave_file_as_is();
                   } catch (const CommandError&) {
                     // a poisoned connection writes nothing any more either
                   }
                 }
                 s.slot->damage = DatabaseDamage{s.slot->path, classify_damage(error), error};
               }
               if (s.show_damage) s.show_damage();
               return Json(true);
             }});
  table.add({"db_salvage", {}, RunsOn::database, [&s](const Json&) -> Result {
               return salvage_terms(damaged_slot(s).path);
             }});
  table.add({"db_move_aside", {}, RunsOn::database, [&s](const Json&) {
               DatabaseSlot& slot = damaged_slot(s);
               slot.database.reset();
               s.database = nullptr;
               std::error_code ec;
               Json moved = nullptr;
               // exists with an error_code does not throw; an error counts as absent, and then
               // nothing is moved and movedTo stays null.
               if (std::filesystem::exists(slot.path, ec))
                 moved = move_aside(slot.path, std::chrono::system_clock::now());
               // Reopened even when nothing was moved; a reopen failure is thrown and the moved
               // file's location is not returned.
               reopen(s, slot);
               return Json{{"movedTo", moved}};
             }});
  table.add({"db_reopen", {}, RunsOn::database, [&s](const Json&) {
               reopen(s, damaged_slot(s));
               return Json(true);
             }});
}

const Keyring& keyring_of(const Services& services) {
  if (!services.keyring) throw CommandError("system keyring unavailable: not configured");
  return *services.keyring;
}

#if VORLEN_HAVE_UPDATE
// Rebuilt on every call, so whether the app runs from a package is checked for each check or
// install.
update::Settings update_settings(const Services& services) {
  const UpdateConfig& config = services.update;
  update::Settings settings;
  settings.endpoint = config.endpoint;
  settings.public_key = config.public_key;
  settings.current_version = config.current_version;
  settings.ca_file = config.ca_file;
  settings.packaged = update::running_from_package();
  settings.stop = services.network_stop;
  return settings;
}
#endif

}  // namespace

UpdateConfig build_update_config() {
  UpdateConfig config;
  // The build macros give these values; only test builds let the environment replace the endpoint,
  // and an empty value there is ignored.
  config.endpoint = VORLEN_UPDATE_ENDPOINT;
  config.public_key = VORLEN_UPDATE_PUBKEY;
  config.current_version = kVersion;
  config.ca_file = VORLEN_UPDATE_TEST_CA;
#if VORLEN_TEST_BUILD
  // Test builds only: end-to-end tests point the app at an update server of their own.
  if (const auto endpoint = process_env("VORLEN_TEST_UPDATE_ENDPOINT"); endpoint && !endpoint->empty())
    config.endpoint = *endpoint;
#endif
  return config;
}

CommandTable make_command_table(Services& s) {
  CommandTable table;
  const ArgSpec sql{"sql", ArgType::text}, params{"params", ArgType::array};

  // db_query returns a Result that may carry rows, which deliver can send framed or in parts; the
  // other database commands return plain Json.
  table.add({"db_query", {sql, params}, RunsOn::database, [&s](const Json& a) -> Result {
               return database_of(s).query_rows(a["sql"].get_ref<const std::string&>(), a["params"]);
             }});
  table.add({"db_exec", {sql, params}, RunsOn::database, [&s](const Json& a) {
               return Json(database_of(s).exec(a["sql"].get_ref<const std::string&>(), a["params"]));
             }});
  table.add({"db_batch", {{"stmts", ArgType::statements}}, RunsOn::database,
             [&s](const Json& a) { return Json(database_of(s).batch(a["stmts"])); }});
  table.add({"db_info", {}, RunsOn::database,
             [&s](const Json&) { return database_of(s).info(); }});

  table.add({"secret_get", {}, RunsOn::worker, [&s](const Json&) {
               const auto key = keyring_of(s).get();
               return key ? Json(*key) : Json(nullptr);
             }});
  table.add({"secret_set", {{"value", ArgType::text_or_null}}, RunsOn::worker, [&s](const Json& a) {
               const Json& value = a["value"];
               // A null or empty value erases the stored secret rather than storing an empty one.
               if (value.is_null() || value.get_ref<const std::string&>().empty())
                 keyring_of(s).erase();
               else
                 keyring_of(s).set(value.get_ref<const std::string&>());
               return Json(true);
             }});

  add_damage_commands(table, s);

  // An Anki package of the notes the page describes, as base64; the page downloads it like any
  // other export, so the file lands where every download does.
  table.add({"anki_package", {{"package", ArgType::text}}, RunsOn::worker, [](const Json& a) {
               const std::string& text = a["package"].get_ref<const std::string&>();
               // The text is held to the request limits before parsing, and parsing runs without
               // exceptions, so bad JSON becomes a discarded value and a CommandError.
               if (std::string why = json_refusal(text, kRequestLimits); !why.empty())
                 throw CommandError("anki package: " + why);
               const Json package = Json::parse(text, nullptr, false);
               if (package.is_discarded()) throw CommandError("anki package: not JSON");
               return Json{{"data", anki::base64(anki::build_package(package))}};
             }});
  // One AnkiConnect request: the page cannot reach it across origins, so the shell posts it, to
  // this computer only.
  table.add({"anki_connect", {{"request", ArgType::text}}, RunsOn::network, [](const Json& a) {
               // Runs on the network runner and answers {"body": ...} with what connect_request
               // returns.
               return Json{{"body", anki::connect_request(anki::connect_url(),
                                                          a["request"].get_ref<const std::string&>())}};
             }});

#if VORLEN_HAVE_UPDATE
  table.add({"check_update", {}, RunsOn::network, [&s](const Json&) {
               return Json(update::check_update(update_settings(s)));
             }});
  table.add({"install_update", {}, RunsOn::network, [&s](const Json&) {
               return Json(update::install_update(update_settings(s), [&s] {
                 if (s.request_exit) s.request_exit();
               }));
             }});
#else
  // Builds without update support still register both names, so invoking either reaches a handler
  // that throws this refusal.
  for (const char* name : {"check_update", "install_update"}) {
    table.add({name, {}, RunsOn::network, [](const Json&) -> Json {
                 throw CommandError("updates are not available in this build");
               }});
  }
#endif
  return table;
}

}  // namespace vorlen
