#include "database.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "utf8.h"

namespace vorlen::db {

namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS terms (
  id             TEXT PRIMARY KEY,
  term           TEXT NOT NULL,
  category_id    TEXT NOT NULL DEFAULT '',
  lang           TEXT DEFAULT 'zh',
  fields         TEXT NOT NULL DEFAULT '{}',
  versions       TEXT NOT NULL DEFAULT '{}',
  version_meta   TEXT NOT NULL DEFAULT '{}',
  tags           TEXT NOT NULL DEFAULT '[]',
  pinned         INTEGER NOT NULL DEFAULT 0,
  created_at     TEXT,
  updated_at     TEXT,
  last_viewed_at TEXT,
  view_count     INTEGER NOT NULL DEFAULT 0,
  generation_ms  INTEGER,
  usage          TEXT,
  error          TEXT,
  source         TEXT,
  deleted_at     TEXT,
  dirty          INTEGER NOT NULL DEFAULT 1,
  server_seq     INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_terms_key ON terms(term, category_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_terms_cat ON terms(category_id);
CREATE INDEX IF NOT EXISTS idx_terms_dirty ON terms(dirty) WHERE dirty = 1;
CREATE TABLE IF NOT EXISTS categories (
  id         TEXT PRIMARY KEY,
  data       TEXT NOT NULL,
  sort       INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT,
  deleted_at TEXT,
  dirty      INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS kv (
  key        TEXT PRIMARY KEY,
  value      TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS pending_ops (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  op         TEXT NOT NULL,
  row_id     TEXT NOT NULL,
  payload    TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS review_cards (
  term_id        TEXT PRIMARY KEY,
  due            TEXT NOT NULL,
  stability      REAL NOT NULL DEFAULT 0,
  difficulty     REAL NOT NULL DEFAULT 0,
  scheduled_days INTEGER NOT NULL DEFAULT 0,
  learning_steps INTEGER NOT NULL DEFAULT 0,
  reps           INTEGER NOT NULL DEFAULT 0,
  lapses         INTEGER NOT NULL DEFAULT 0,
  state          INTEGER NOT NULL DEFAULT 0,
  last_review    TEXT,
  left_out       INTEGER NOT NULL DEFAULT 0,
  updated_at     TEXT
);
CREATE TABLE IF NOT EXISTS review_log (
  id             TEXT PRIMARY KEY,
  term_id        TEXT NOT NULL,
  rating         INTEGER NOT NULL,
  reviewed_at    TEXT NOT NULL,
  duration_ms    INTEGER,
  state          INTEGER NOT NULL,
  due            TEXT,
  stability      REAL,
  difficulty     REAL,
  scheduled_days INTEGER,
  learning_steps INTEGER,
  prior          TEXT
);
CREATE INDEX IF NOT EXISTS idx_review_log_time ON review_log(reviewed_at);
)sql";

// Raised whenever the tables change; an older file is brought up to it by bring_schema_up_to_date.
constexpr const char* kSchemaVersion = "5";

// Version 3: the search index. The page writes each entry's searchable text (lower-cased as the
// page compares it) into `search_text`; the triggers keep a trigram index of the live rows' texts,
// which finds any substring of three characters or more, Chinese as well as English.
constexpr const char* kSearchIndex = R"sql(
ALTER TABLE terms ADD COLUMN search_text TEXT;
-- the rows still without a text, found without reading every row
CREATE INDEX idx_terms_unsearchable ON terms(id) WHERE deleted_at IS NULL AND search_text IS NULL;
CREATE VIRTUAL TABLE terms_search USING fts5(search_text, content='terms', tokenize='trigram case_sensitive 1');
CREATE TRIGGER terms_search_insert AFTER INSERT ON terms
  WHEN new.deleted_at IS NULL AND new.search_text IS NOT NULL BEGIN
  INSERT INTO terms_search(rowid, search_text) VALUES (new.rowid, new.search_text);
END;
CREATE TRIGGER terms_search_delete AFTER DELETE ON terms
  WHEN old.deleted_at IS NULL AND old.search_text IS NOT NULL BEGIN
  INSERT INTO terms_search(terms_search, rowid, search_text) VALUES ('delete', old.rowid, old.search_text);
END;
-- an upsert rewrites deleted_at every time: the index moves only when the text or liveness does
CREATE TRIGGER terms_search_update AFTER UPDATE OF search_text, deleted_at ON terms
  WHEN old.search_text IS NOT new.search_text OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN
  INSERT INTO terms_search(terms_search, rowid, search_text) SELECT 'delete', old.rowid, old.search_text
    WHERE old.deleted_at IS NULL AND old.search_text IS NOT NULL;
  INSERT INTO terms_search(rowid, search_text) SELECT new.rowid, new.search_text
    WHERE new.deleted_at IS NULL AND new.search_text IS NOT NULL;
END;
)sql";

// Version 4: what the window's list and home page show of an entry's card texts, kept beside
// them by triggers so that a large glossary starts from a narrow read: the tokens it used, whether
// it has a Chinese and an English version (its own language's being its sections when none is
// stored), and the length of its texts. The index holds every list column, so that read never
// touches the texts.
std::string list_columns_script() {
  // `row` is "new." inside the triggers and "" for the rows already there
  const auto is_object = [](const std::string& column) {
    return "CASE WHEN json_valid(" + column + ") THEN json_type(" + column + ")='object' ELSE 0 END";
  };
  const auto has_version = [&](const std::string& row, const std::string& lang) {
    const std::string fields = row + "fields", versions = row + "versions";
    const std::string stored = "(CASE WHEN " + is_object(versions) + " THEN coalesce(json_type(" + versions +
                               ",'$." + lang + "')='object' AND json_extract(" + versions + ",'$." + lang +
                               "')<>'{}',0) ELSE 0 END)";
    const std::string own = "(CASE WHEN " + is_object(fields) + " THEN json(" + fields + ")<>'{}' ELSE 0 END)";
    return "(" + stored + " OR (coalesce(nullif(" + row + "lang,''),'zh')='" + lang + "' AND " + own + "))";
  };
  const auto values = [&](const std::string& row) {
    const std::string usage = row + "usage";
    return "has_zh=" + has_version(row, "zh") + ", has_en=" + has_version(row, "en") +
           ", tokens=CASE WHEN json_valid(" + usage + ") AND json_type(" + usage +
           ",'$.total_tokens') IN ('integer','real') THEN json_extract(" + usage + ",'$.total_tokens') END" +
           ", text_length=length(" + row + "fields)+length(" + row + "versions)+length(" + row +
           "version_meta)+length(" + row + "tags)+coalesce(length(" + usage + "),4)";
  };
  return "ALTER TABLE terms ADD COLUMN has_zh INTEGER NOT NULL DEFAULT 0;\n"
         "ALTER TABLE terms ADD COLUMN has_en INTEGER NOT NULL DEFAULT 0;\n"
         "ALTER TABLE terms ADD COLUMN tokens REAL;\n"
         "ALTER TABLE terms ADD COLUMN text_length INTEGER NOT NULL DEFAULT 0;\n"
         "UPDATE terms SET " + values("") + ";\n"
         "CREATE TRIGGER terms_list_insert AFTER INSERT ON terms BEGIN\n"
         "  UPDATE terms SET " + values("new.") + " WHERE rowid = new.rowid;\n"
         "END;\n"
         "CREATE TRIGGER terms_list_update AFTER UPDATE OF lang, fields, versions, version_meta, tags, usage ON terms\n"
         "  WHEN old.lang IS NOT new.lang OR old.fields IS NOT new.fields OR old.versions IS NOT new.versions\n"
         "    OR old.version_meta IS NOT new.version_meta OR old.tags IS NOT new.tags OR old.usage IS NOT new.usage BEGIN\n"
         "  UPDATE terms SET " + values("new.") + " WHERE rowid = new.rowid;\n"
         "END;\n"
         "CREATE INDEX idx_terms_list ON terms(deleted_at, id, term, category_id, lang, pinned, created_at, updated_at,\n"
         "  last_viewed_at, view_count, generation_ms, error, source, has_zh, has_en, tokens, text_length);\n";
}

// Version 5: the live entries counted by category and by day of creation, with how many of them
// have both a Chinese and an English version, kept by triggers. The window's first screen (the
// count beside each category, the home page's figures) reads these few rows instead of the list.
// Each trigger takes the row as it was out and puts the row as it is in, so the counts stay exact
// whichever trigger of a write runs first. Rows whose count fell to nought stay; readers skip them.
constexpr const char* kCounts = R"sql(
CREATE TABLE term_counts(category_id TEXT NOT NULL, day TEXT NOT NULL, n INTEGER NOT NULL,
  bilingual INTEGER NOT NULL, PRIMARY KEY(category_id, day)) WITHOUT ROWID;
INSERT INTO term_counts(category_id, day, n, bilingual)
  SELECT coalesce(category_id, ''), coalesce(substr(created_at, 1, 10), ''), count(*),
    coalesce(sum(has_zh AND has_en), 0) FROM terms WHERE deleted_at IS NULL GROUP BY 1, 2;
CREATE TRIGGER terms_counts_insert AFTER INSERT ON terms WHEN new.deleted_at IS NULL BEGIN
  INSERT INTO term_counts(category_id, day, n, bilingual)
    VALUES (coalesce(new.category_id, ''), coalesce(substr(new.created_at, 1, 10), ''), 1, new.has_zh AND new.has_en)
    ON CONFLICT DO UPDATE SET n = n + 1, bilingual = bilingual + excluded.bilingual;
END;
CREATE TRIGGER terms_counts_delete AFTER DELETE ON terms WHEN old.deleted_at IS NULL BEGIN
  UPDATE term_counts SET n = n - 1, bilingual = bilingual - (old.has_zh AND old.has_en)
    WHERE category_id = coalesce(old.category_id, '') AND day = coalesce(substr(old.created_at, 1, 10), '');
END;
-- an upsert names these columns every time: the counts move only when one of them or liveness does
CREATE TRIGGER terms_counts_update AFTER UPDATE OF category_id, created_at, has_zh, has_en, deleted_at ON terms
  WHEN old.category_id IS NOT new.category_id OR old.created_at IS NOT new.created_at
    OR old.has_zh IS NOT new.has_zh OR old.has_en IS NOT new.has_en
    OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN
  UPDATE term_counts SET n = n - 1, bilingual = bilingual - (old.has_zh AND old.has_en)
    WHERE old.deleted_at IS NULL AND category_id = coalesce(old.category_id, '')
      AND day = coalesce(substr(old.created_at, 1, 10), '');
  INSERT INTO term_counts(category_id, day, n, bilingual)
    SELECT coalesce(new.category_id, ''), coalesce(substr(new.created_at, 1, 10), ''), 1, new.has_zh AND new.has_en
    WHERE new.deleted_at IS NULL
    ON CONFLICT DO UPDATE SET n = n + 1, bilingual = bilingual + excluded.bilingual;
END;
)sql";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* db) { throw CommandError(sqlite3_errmsg(db)); }

// Set while the shell runs its own transaction statements, which the page may not send.
thread_local bool shell_statement = false;

// Runs one of the shell's own statements; its result code.
int run_own(sqlite3* db, const char* sql) {
  shell_statement = true;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  shell_statement = false;
  return rc;
}

bool is_app_table(const char* table) {
  static constexpr std::string_view tables[] = {"terms", "categories", "kv", "meta", "review_cards",
                                                "review_log"};
  if (!table) return false;
  for (std::string_view t : tables)
    if (t == table) return true;
  return false;
}

// The search index's own tables, written by the index's engine as the triggers feed it; the page
// reads them at most (the engine refuses any outside write to them while the connection is defensive).
bool is_search_shadow(std::string_view table) {
  static constexpr std::string_view shadows[] = {"terms_search_data", "terms_search_idx", "terms_search_docsize",
                                                 "terms_search_config"};
  for (std::string_view t : shadows)
    if (t == table) return true;
  return false;
}

// The index is fed only by the schema's triggers on terms, never by a statement of the page.
bool from_search_trigger(const char* trigger) {
  return trigger && std::string_view(trigger).starts_with("terms_search_");
}

// The counts, likewise, move only with the rows they count.
bool from_counts_trigger(const char* trigger) {
  return trigger && std::string_view(trigger).starts_with("terms_counts_");
}

int authorize(void*, int action, const char* a, const char* b, const char* database, const char* trigger) {
  // No schema name: a read the statement makes of a table as a whole (COUNT(*)).
  const bool main_db = !database || std::string_view(database) == "main";
  const std::string_view table = a ? a : "";
  switch (action) {
    case SQLITE_SELECT:
      return SQLITE_OK;
    case SQLITE_READ:
      return main_db && (is_app_table(a) || table == "terms_search" || table == "term_counts" ||
                         is_search_shadow(table))
                 ? SQLITE_OK
                 : SQLITE_DENY;
    case SQLITE_INSERT:
      if (main_db && table == "terms_search") return from_search_trigger(trigger) ? SQLITE_OK : SQLITE_DENY;
      if (main_db && table == "term_counts") return from_counts_trigger(trigger) ? SQLITE_OK : SQLITE_DENY;
      [[fallthrough]];
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (main_db && table == "term_counts") return from_counts_trigger(trigger) ? SQLITE_OK : SQLITE_DENY;
      return main_db && (is_app_table(a) || is_search_shadow(table)) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      // the index's engine asks whether another connection wrote; the counter only, nothing set
      return table == "data_version" && !b ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION: {
      // Functions that reach outside the database itself.
      const std::string_view name = b ? b : "";
      return name == "load_extension" || name == "fts3_tokenizer" ? SQLITE_DENY : SQLITE_OK;
    }
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return shell_statement ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:  // ATTACH (also inside VACUUM), other PRAGMAs, schema changes, virtual tables, ...
      return SQLITE_DENY;
  }
}

void run_script(sqlite3* db, const char* sql) {
  char* message = nullptr;
  shell_statement = true;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  shell_statement = false;
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw EngineError(text, sqlite3_extended_errcode(db));
  }
}

// Only the first statement of `sql` is compiled; a text holding no statement gives null.
Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    fail(db);
  return Statement(raw);
}

void bind_value(sqlite3* db, sqlite3_stmt* st, int index, const Json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(st, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(st, index, value.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(st, index, value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<uint64_t>();
      rc = number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? sqlite3_bind_int64(st, index, static_cast<int64_t>(number))
               : sqlite3_bind_double(st, index, static_cast<double>(number));
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(st, index, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      const std::string text = to_text(value);
      rc = sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      rc = sqlite3_bind_null(st, index);
      break;
  }
  if (rc != SQLITE_OK) fail(db);
}

void bind_all(sqlite3* db, sqlite3_stmt* st, const Json& params) {
  const size_t needed = st ? static_cast<size_t>(sqlite3_bind_parameter_count(st)) : 0;
  if (params.size() != needed)
    throw CommandError("Wrong number of parameters passed to query. Got " +
                       std::to_string(params.size()) + ", needed " + std::to_string(needed));
  for (size_t i = 0; i < params.size(); ++i) bind_value(db, st, static_cast<int>(i) + 1, params[i]);
}

Json column_value(sqlite3_stmt* st, int column) {
  switch (sqlite3_column_type(st, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, column);
    case SQLITE_FLOAT: {
      const double number = sqlite3_column_double(st, column);
      return std::isfinite(number) ? Json(number) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
      const int size = sqlite3_column_bytes(st, column);
      return utf8_lossy(std::string_view(bytes ? bytes : "", static_cast<size_t>(size)));
    }
    default:  // NULL and BLOB
      return nullptr;
  }
}

// One statement as db_exec runs it; returns the rows it changed.
int64_t exec_one(sqlite3* db, const std::string& sql, const Json& params) {
  Statement st = prepare(db, sql);
  bind_all(db, st.get(), params);
  if (!st) return 0;
  // A writing statement with RETURNING has made its change by the time its first row appears;
  // in autocommit mode a savepoint lets the refusal below undo it.
  const bool guard = !sqlite3_stmt_readonly(st.get()) && sqlite3_column_count(st.get()) > 0 &&
                     sqlite3_get_autocommit(db);
  if (guard) run_script(db, "SAVEPOINT vorlen_exec");
  // The engine's change count is left over from the previous write when this statement writes
  // nothing (DDL, a SELECT), so it is only trusted when the total moved.
  const int64_t total_before = sqlite3_total_changes64(db);
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_DONE) {
    const std::string message =
        rc == SQLITE_ROW ? "Execute returned results - did you mean to call query?" : sqlite3_errmsg(db);
    st.reset();
    if (guard) run_own(db, "ROLLBACK TO vorlen_exec; RELEASE vorlen_exec");
    throw CommandError(message);
  }
  const int64_t changed = sqlite3_total_changes64(db) == total_before ? 0 : sqlite3_changes64(db);
  st.reset();
  if (guard) run_script(db, "RELEASE vorlen_exec");
  return changed;
}

void rollback(sqlite3* db) noexcept {
  if (!sqlite3_get_autocommit(db)) run_own(db, "ROLLBACK");
}

int schema_version(sqlite3* db) {
  Statement st = prepare(db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema_version'");
  return sqlite3_step(st.get()) == SQLITE_ROW ? sqlite3_column_int(st.get(), 0) : 0;
}

}  // namespace

void ConnectionCloser::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }

Connection open_connection(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection(raw);
  if (rc != SQLITE_OK)
    throw EngineError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), raw ? sqlite3_extended_errcode(raw) : rc);
  sqlite3_busy_timeout(raw, 5000);
  return connection;
}

void bring_schema_up_to_date(sqlite3* connection) {
  run_script(connection, kSchema);
  // On a current database these fail with a duplicate-column error, which is expected.
  sqlite3_exec(connection, "ALTER TABLE terms ADD COLUMN versions TEXT NOT NULL DEFAULT '{}'",
               nullptr, nullptr, nullptr);
  sqlite3_exec(connection, "ALTER TABLE terms ADD COLUMN version_meta TEXT NOT NULL DEFAULT '{}'",
               nullptr, nullptr, nullptr);
  // Where an entry was found (JSON, null for none): older files gain it empty.
  sqlite3_exec(connection, "ALTER TABLE terms ADD COLUMN source TEXT", nullptr, nullptr, nullptr);
  // The tables above are all created IF NOT EXISTS, so an older file gains the new ones untouched.
  // The search index is added once, under the write lock: another process opening the same file
  // meanwhile waits, then finds the version already raised. The version is written at every open,
  // so a file that cannot be written is found here.
  run_script(connection, "BEGIN IMMEDIATE");
  try {
    const int version_now = schema_version(connection);
    if (version_now < 3) run_script(connection, kSearchIndex);
    if (version_now < 4) run_script(connection, list_columns_script().c_str());
    if (version_now < 5) run_script(connection, kCounts);
    const std::string version =
        std::string("INSERT INTO meta(key, value) VALUES ('schema_version', '") + kSchemaVersion +
        "') ON CONFLICT(key) DO UPDATE SET value = excluded.value "
        "WHERE CAST(value AS INTEGER) < CAST(excluded.value AS INTEGER)";
    run_script(connection, version.c_str());
    run_script(connection, "COMMIT");
  } catch (...) {
    rollback(connection);
    throw;
  }
}

void restrict_to_app_tables(sqlite3* connection) {
  // Connecting the search index reads the schema table, which the page may not: connect it now.
  run_script(connection, "SELECT rowid FROM terms_search WHERE terms_search MATCH '\"   \"' LIMIT 0");
  sqlite3_limit(connection, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(connection, authorize, nullptr);
}

Database::Database(Connection connection) : connection_(std::move(connection)) {}

void Database::poison() noexcept {
  poisoned_ = true;
  rollback(connection_.get());
}

Json Database::query(const std::string& sql, const Json& params) {
  return locked([&](sqlite3* db) {
    Statement st = prepare(db, sql);
    bind_all(db, st.get(), params);
    Json rows = Json::array();
    if (!st) return rows;
    const int columns = sqlite3_column_count(st.get());
    std::vector<std::string> names;
    names.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(st.get(), c);
      names.push_back(utf8_lossy(name ? name : ""));
    }
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(db);
      Json row = Json::object();
      // A later column of the same name overwrites the earlier one.
      for (int c = 0; c < columns; ++c) row[names[c]] = column_value(st.get(), c);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

RowSet Database::query_rows(const std::string& sql, const Json& params) {
  return locked([&](sqlite3* db) {
    Statement st = prepare(db, sql);
    bind_all(db, st.get(), params);
    std::vector<std::string> names;
    const int columns = st ? sqlite3_column_count(st.get()) : 0;
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(st.get(), c);
      names.emplace_back(name ? name : "");
    }
    RowSet rows(names);
    if (!st) return rows;
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(db);
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(st.get(), c)) {
          case SQLITE_INTEGER: rows.add_integer(sqlite3_column_int64(st.get(), c)); break;
          case SQLITE_FLOAT: rows.add_real(sqlite3_column_double(st.get(), c)); break;
          case SQLITE_TEXT: {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), c));
            const int size = sqlite3_column_bytes(st.get(), c);
            rows.add_text(std::string_view(bytes ? bytes : "", static_cast<size_t>(size)));
            break;
          }
          default: rows.add_null(); break;  // NULL and BLOB
        }
      }
    }
    return rows;
  });
}

int64_t Database::exec(const std::string& sql, const Json& params) {
  return locked([&](sqlite3* db) { return exec_one(db, sql, params); });
}

int64_t Database::batch(const Json& stmts) {
  return locked([&](sqlite3* db) {
    if (run_own(db, "BEGIN DEFERRED") != SQLITE_OK) fail(db);
    int64_t total = 0;
    try {
      for (const auto& statement : stmts)
        total += exec_one(db, statement[0].get_ref<const std::string&>(), statement[1]);
    } catch (...) {
      rollback(db);
      throw;
    }
    if (run_own(db, "COMMIT") != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db);
      rollback(db);
      throw CommandError(message);
    }
    return total;
  });
}

void Database::leave_file_as_is() {
  locked([](sqlite3* db) { sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); });
}

Json Database::info() {
  return locked([&](sqlite3* db) {
    int64_t count = 0;
    sqlite3_stmt* raw = nullptr;
    // the live rows, as the counts kept beside them have it: a few rows read, not the table
    if (sqlite3_prepare_v2(db, "SELECT coalesce(sum(n), 0) FROM term_counts", -1, &raw, nullptr) == SQLITE_OK) {
      Statement st(raw);
      if (sqlite3_step(st.get()) == SQLITE_ROW) count = sqlite3_column_int64(st.get(), 0);
    }
    return Json{{"terms", count}};
  });
}

}  // namespace vorlen::db
