#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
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

// Opens (creating when missing) the database file with the settings every connection of the
// shell uses. Throws std::runtime_error with the engine's message.
Connection open_connection(const std::string& path);

// Schema script, the two late column additions and the schema-version row.
// Throws std::runtime_error with the engine's message.
void bring_schema_up_to_date(sqlite3* connection);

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
