#include "damage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include "command_error.h"

namespace fs = std::filesystem;

namespace vorlen {

std::string_view kind_name(DamageKind kind) {
  switch (kind) {
    case DamageKind::corrupt: return "corrupt";
    case DamageKind::not_a_database: return "not-a-database";
    case DamageKind::read_only: return "read-only";
    case DamageKind::locked: return "locked";
    case DamageKind::unreadable: return "unreadable";
  }
  return "unreadable";
}

DamageKind classify_damage(int code, const std::string& path) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT: return DamageKind::corrupt;
    case SQLITE_NOTADB: return DamageKind::not_a_database;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return DamageKind::read_only;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return DamageKind::locked;
    case SQLITE_CANTOPEN: {
      // The file, or the companions the journal needs beside it, could not be created or
      // opened for writing.
      const std::string dir = fs::path(path).parent_path().string();
      const bool file_writable = ::access(path.c_str(), F_OK) != 0 || ::access(path.c_str(), W_OK) == 0;
      return file_writable && ::access(dir.c_str(), W_OK) == 0 ? DamageKind::unreadable : DamageKind::read_only;
    }
    default: return DamageKind::unreadable;
  }
}

DamageKind classify_damage(std::string_view message) {
  struct Known {
    int code;
    DamageKind kind;
  };
  static constexpr Known known[] = {
      {SQLITE_CORRUPT, DamageKind::corrupt},   {SQLITE_NOTADB, DamageKind::not_a_database},
      {SQLITE_READONLY, DamageKind::read_only}, {SQLITE_BUSY, DamageKind::locked},
      {SQLITE_LOCKED, DamageKind::locked}};
  for (const Known& k : known)
    if (message.find(sqlite3_errstr(k.code)) != std::string_view::npos) return k.kind;
  // The engine's own wording when a schema or index is damaged.
  if (message.find("malformed") != std::string_view::npos) return DamageKind::corrupt;
  return DamageKind::unreadable;
}

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Reader = std::unique_ptr<sqlite3, Closer>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

std::string uri_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Read-only, never creating anything. `immutable` also skips locking and the journal, for a
// file another program holds locked or whose folder is not writable.
Reader open_reader(const std::string& path, bool immutable) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + uri_path(path) + (immutable ? "?immutable=1" : "?mode=ro");
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Reader reader(raw);
  if (rc != SQLITE_OK) throw CommandError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 1000);
  return reader;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw CommandError(sqlite3_errmsg(db));
  return Statement(raw);
}

void add_cell(db::RowSet& rows, sqlite3_stmt* st, int column) {
  switch (sqlite3_column_type(st, column)) {
    case SQLITE_INTEGER: rows.add_integer(sqlite3_column_int64(st, column)); break;
    case SQLITE_FLOAT: rows.add_real(sqlite3_column_double(st, column)); break;
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
      rows.add_text(std::string_view(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, column))));
      break;
    }
    default: rows.add_null(); break;
  }
}

// Whether a seek past `after` can be made: the stretch of the table it lands in is readable.
bool seekable(sqlite3_stmt* probe, int64_t after) {
  sqlite3_reset(probe);
  sqlite3_bind_int64(probe, 1, after);
  const int rc = sqlite3_step(probe);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The smallest bound past `failed` from which the table can be read again, or nullopt.
std::optional<int64_t> next_readable(sqlite3_stmt* probe, int64_t failed) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  int64_t low = failed;  // a seek past `low` fails
  int64_t step = 1;
  int64_t high;
  for (;;) {
    high = low > top - step ? top : low + step;
    if (seekable(probe, high)) break;
    if (high == top) return std::nullopt;
    low = high;
    step = step > top / 2 ? top : step * 2;
  }
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    (seekable(probe, middle) ? high : low) = middle;
  }
  return high;
}

db::RowSet read_terms(sqlite3* db) {
  Statement scan = prepare(db, "SELECT rowid, * FROM terms WHERE rowid > ? ORDER BY rowid");
  Statement probe = prepare(db, "SELECT rowid FROM terms WHERE rowid > ? ORDER BY rowid LIMIT 1");
  const int width = sqlite3_column_count(scan.get());
  std::vector<std::string> names;
  std::vector<int> kept;  // the entry's own columns
  int deleted_at = -1;
  for (int c = 1; c < width; ++c) {
    const std::string name = sqlite3_column_name(scan.get(), c);
    if (name == "deleted_at") deleted_at = c;
    // made again from the card texts: the search text by the page, the list's columns by the schema
    if (name == "search_text" || name == "has_zh" || name == "has_en" || name == "tokens" || name == "text_length")
      continue;
    names.push_back(name);
    kept.push_back(c);
  }
  db::RowSet rows(names);
  int64_t after = std::numeric_limits<int64_t>::min();
  bool read_any = false;
  std::string first_error;
  for (;;) {
    sqlite3_reset(scan.get());
    sqlite3_bind_int64(scan.get(), 1, after);
    int rc;
    while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
      read_any = true;
      after = sqlite3_column_int64(scan.get(), 0);
      if (deleted_at >= 0 && sqlite3_column_type(scan.get(), deleted_at) != SQLITE_NULL) continue;
      for (int c : kept) add_cell(rows, scan.get(), c);
    }
    if (rc == SQLITE_DONE) break;
    if (first_error.empty()) first_error = sqlite3_errmsg(db);
    // A damaged stretch: go on from the first row after it that can be reached.
    const auto resume = next_readable(probe.get(), after);
    if (!resume) break;
    after = *resume;
  }
  if (!read_any && !first_error.empty()) throw CommandError(first_error);
  return rows;
}

// Renames without ever replacing a file; false with errno set when it did not.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

db::RowSet salvage_terms(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) throw CommandError(std::string("cannot read ") + path + ": " + std::strerror(errno));
  try {
    Reader reader = open_reader(path, false);
    return read_terms(reader.get());
  } catch (const CommandError& e) {
    // Locked by another program, or a journal that cannot be reached: read the file as it lies.
    Reader reader = open_reader(path, true);
    return read_terms(reader.get());
  }
}

std::string move_aside(const std::string& path, std::chrono::system_clock::time_point now) {
  const fs::path file(path);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = file.stem().string() + ".damaged-" + stamp;
  const std::string ext = file.extension().string();
  for (int n = 1; n < 1000; ++n) {
    const fs::path target =
        file.parent_path() / (stem + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ext);
    // Taken only when no file of that name, nor of its companions, exists.
    bool taken = false;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(target.string() + suffix, ec))) taken = true;
    }
    if (taken) continue;
    if (!rename_no_replace(path, target.string())) {
      if (errno == EEXIST) continue;
      throw CommandError("cannot move " + path + " aside: " + std::strerror(errno));
    }
    // The write-ahead log may hold the last changes: it goes with the file.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      const std::string from = path + suffix, to = target.string() + suffix;
      rename_no_replace(from, to);
    }
    return target.string();
  }
  throw CommandError("cannot move " + path + " aside: too many earlier copies beside it");
}

}  // namespace vorlen
