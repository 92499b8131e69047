#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "row_set.h"

namespace vorlen {

// What is wrong with a database file that cannot be used, in the words the page shows.
enum class DamageKind { corrupt, not_a_database, read_only, locked, unreadable };
std::string_view kind_name(DamageKind kind);  // "corrupt", "not-a-database", ...

struct DatabaseDamage {
  std::string path;     // the database file
  DamageKind kind;
  std::string message;  // the engine's or the system's own text
};

// From the engine's result code of the failure (extended codes allowed); `path` is the file,
// whose folder decides whether an open that failed was refused for want of write access.
DamageKind classify_damage(int sqlite_code, const std::string& path);
// From the engine's message alone, as the page reports a failed read.
DamageKind classify_damage(std::string_view message);

// The shell's database as the commands reach it: open and usable, or damaged. While damaged,
// commands that read or write the data are refused, so nothing is ever written to the file.
struct DatabaseSlot {
  std::string data_dir;
  std::string path;
  std::unique_ptr<db::Database> database;  // null when it could not be opened
  std::optional<DatabaseDamage> damage;
};

// Every live entry (`deleted_at` NULL) that can still be read from `terms`, all columns as
// `SELECT * FROM terms` gives them. The file is opened read-only and never written; rows are
// read one by one, and a damaged stretch of the table is stepped over to the next readable row.
// Throws CommandError with the engine's message when nothing of the table can be read.
db::RowSet salvage_terms(const std::string& path);

// Renames the database file (and its journal companions) aside within its folder, never over
// an existing file: "vorlen.damaged-20260131-093000.db", then "... (2)", and so on. Returns the
// new path; throws CommandError with the system's reason, leaving the file where it was.
std::string move_aside(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace vorlen
