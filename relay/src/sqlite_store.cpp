// Metering state in one SQLite file in write-ahead-log mode: a committed statement survives the
// process being killed, and several relays on one machine may share the file.
#include <sqlite3.h>

#include <memory>
#include <mutex>

#include "meter_store.h"

namespace vorlen::relay {
namespace {

// Members are destroyed in reverse order, so the statements (declared after db_) are finalized
// before the database is closed.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

class SqliteStore final : public MeterStore {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {
    sqlite3* raw = nullptr;
    // With NOMUTEX, SQLite takes no lock of its own on this connection; mutex_ serializes every
    // call instead.
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Taken into db_ before rc is checked, because a handle may come back even on failure; it must
    // be closed, and fail reads its error message.
    db_.reset(raw);
    if (rc != SQLITE_OK) fail("open " + path_);
    // Another process holding the lock is waited on for up to 5000 ms before a call fails as busy.
    sqlite3_busy_timeout(db_.get(), 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(
        "CREATE TABLE IF NOT EXISTS device_tokens(device TEXT NOT NULL, day TEXT NOT NULL, tokens INTEGER NOT NULL,"
        " PRIMARY KEY(device, day)) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS request_counts(subject TEXT NOT NULL, window INTEGER NOT NULL,"
        " hits INTEGER NOT NULL, PRIMARY KEY(subject, window)) WITHOUT ROWID;");
    // Counts one hit per subject and window and returns the new count: the first hit of a window
    // inserts 1, each further one adds 1.
    hit_ = prepare(
        "INSERT INTO request_counts(subject, window, hits) VALUES(?1, ?2, 1)"
        " ON CONFLICT(subject, window) DO UPDATE SET hits = hits + 1 RETURNING hits");
    // excluded.tokens is the value just offered, so charges sum: charging 300 then 200 on one day
    // returns 300, then 500.
    add_ = prepare(
        "INSERT INTO device_tokens(device, day, tokens) VALUES(?1, ?2, ?3)"
        " ON CONFLICT(device, day) DO UPDATE SET tokens = tokens + excluded.tokens RETURNING tokens");
    read_ = prepare("SELECT tokens FROM device_tokens WHERE device = ?1 AND day = ?2");
  }

  // BEGIN IMMEDIATE takes the write lock up front, so relays sharing the file cannot interleave
  // the two hits and the read; the "d:" and "a:" prefixes keep a device and an address with the
  // same text apart. The last argument is ignored.
  Admission admit(const std::string& device, const std::string& address, const std::string& day, int64_t window,
                  int) override {
    std::lock_guard lock(mutex_);
    exec("BEGIN IMMEDIATE");
    try {
      Admission a;
      a.device_hits = hit("d:" + device, window);
      a.address_hits = hit("a:" + address, window);
      a.tokens_today = read(device, day);
      exec("COMMIT");
      return a;
    } catch (...) {
      // The rollback's own result is ignored; the original exception is rethrown.
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  int64_t charge(const std::string& device, const std::string& day, int64_t tokens) override {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = add_.get();
    // The prepared statement is shared, so the previous run is reset before new values are bound.
    sqlite3_reset(s);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on the
    // caller's string afterwards.
    sqlite3_bind_text(s, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, day.data(), static_cast<int>(day.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, tokens);
    const int64_t total = step_value(s);
    return total;
  }

  int64_t tokens(const std::string& device, const std::string& day) override {
    std::lock_guard lock(mutex_);
    return read(device, day);
  }

  // Rows of earlier windows and days go; days compare as text, so this relies on day strings that
  // sort in calendar order.
  void prune(int64_t window, const std::string& day) override {
    std::lock_guard lock(mutex_);
    Stmt a = prepare("DELETE FROM request_counts WHERE window < ?1");
    sqlite3_bind_int64(a.get(), 1, window);
    step_done(a.get());
    Stmt b = prepare("DELETE FROM device_tokens WHERE day < ?1");
    sqlite3_bind_text(b.get(), 1, day.data(), static_cast<int>(day.size()), SQLITE_TRANSIENT);
    step_done(b.get());
  }

  std::string describe() const override { return "sqlite:" + path_; }

 private:
  [[noreturn]] void fail(const std::string& what) {
    // db_ is empty only when sqlite3_open_v2 returned no handle at all.
    throw StoreError("sqlite: " + what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  Stmt prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail(sql);
    return Stmt(s);
  }

  // Gives the first column of the first row, or 0 when there is no row: a device with no entry for
  // the day reads as 0 tokens.
  int64_t step_value(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const int64_t v = sqlite3_column_int64(s, 0);
      // run to the end, so an INSERT ... RETURNING is complete before the value is used
      while (sqlite3_step(s) == SQLITE_ROW) {
      }
      sqlite3_reset(s);
      return v;
    }
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return 0;
    fail("step");
  }

  // Does not reset; used only on the prune statements, which are finalized right after.
  void step_done(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) fail("step");
  }

  int64_t hit(const std::string& subject, int64_t window) {
    sqlite3_stmt* s = hit_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, subject.data(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, window);
    return step_value(s);
  }

  int64_t read(const std::string& device, const std::string& day) {
    sqlite3_stmt* s = read_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, day.data(), static_cast<int>(day.size()), SQLITE_TRANSIENT);
    return step_value(s);
  }

  std::string path_;
  std::mutex mutex_;
  Db db_;
  Stmt hit_, add_, read_;
};

}  // namespace

std::unique_ptr<MeterStore> open_sqlite_store(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace vorlen::relay
