#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "command_error.h"
#include "json.h"
#include "row_set.h"

struct sqlite3;

namespace vorlen::db {

struct ConnectionCloser {
  void operator()(sqlite3* connection) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A failure of the engine outside a command: its message, and its result code.
struct EngineError : std::runtime_error {
  EngineError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
  int code;
};

// Opens (creating when missing) the database file with the settings every connection of the
// shell uses. Throws EngineError.
Connection open_connection(const std::string& path);

// Schema script, the two late column additions and the schema-version row. Throws EngineError.
void bring_schema_up_to_date(sqlite3* connection);

// From here on the connection serves the page: statements may read and write the app's own tables
// and nothing else. Attaching files, VACUUM, PRAGMA, schema changes, virtual tables, extensions
// and transaction control sent from outside are refused with the engine's authorization error;
// the shell's own transaction statements stay allowed.
void restrict_to_app_tables(sqlite3* connection);

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The one connection of the process behind its one lock. Every operation throws CommandError
// with the engine's own message; a rejected command leaves the data as it was.
class Database {
 public:
  explicit Database(Connection connection);

  // The rows as a JSON value, for callers that want to look into them.
  Json query(const std::string& sql, const Json& params);
  // The same rows, read straight into a RowSet: what db_query answers with.
  RowSet query_rows(const std::string& sql, const Json& params);
  int64_t exec(const std::string& sql, const Json& params);
  int64_t batch(const Json& stmts);
  Json info();
  // The file is damaged: closing the connection must not write the journal back into it.
  void leave_file_as_is();

  // Runs `work` with the connection under the lock. Anything but a CommandError escaping it
  // means the connection may be in an unknown state, so the lock is poisoned for good.
  template <class Work>
  auto locked(Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr)));

 private:
  void poison() noexcept;

  std::mutex mutex_;
  bool poisoned_ = false;
  Connection connection_;
};

template <class Work>
auto Database::locked(Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr))) {
  std::lock_guard guard(mutex_);
  if (poisoned_) throw CommandError(kPoisonedLock);
  try {
    return work(connection_.get());
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    poison();
    throw CommandError(std::string("internal failure: ") + e.what());
  } catch (...) {
    poison();
    throw CommandError("internal failure");
  }
}

}  // namespace vorlen::db
