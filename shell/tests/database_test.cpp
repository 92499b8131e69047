/*
 * Exercises the Database wrapper and the schema setup against real SQLite files in a temporary
 * directory. The DatabaseTest fixture opens a connection, brings the schema up to date and hands
 * the connection to a Database. Its helpers read through a second connection to see what reached
 * the file, capture CommandError messages, and insert terms. Upgrade tests build older layouts by
 * hand with raw sqlite3_exec, run bring_schema_up_to_date, and compare every row before and after.
 * The remaining tests pin how JSON parameters are bound, how column values come back, how exec,
 * query, batch and info report counts and errors, and how a failed task poisons the lock.
 */
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <limits>
#include <map>

#include "command_error.h"
#include "database.h"
#include "test_support.h"

using vorlen::CommandError;
using vorlen::Json;
using vorlen::db::Database;

namespace {

// Each test gets its own temporary directory and database file, so no test sees rows or schema
// changes left by another.
class DatabaseTest : public ::testing::Test {
 protected:
  // The schema is brought up to date on the raw handle before ownership moves into the Database,
  // so every test starts from the current layout with schema_version 5.
  void SetUp() override {
    path_ = (dir_.path() / "vorlen.db").string();
    auto connection = vorlen::db::open_connection(path_);
    vorlen::db::bring_schema_up_to_date(connection.get());
    db_ = std::make_unique<Database>(std::move(connection));
  }

  // Reads through a second, independent connection: what another process would see.
  Json outside(const std::string& sql) {
    // A fresh connection sees only committed data, so a result read here shows that a write
    // reached the file rather than sitting in an open transaction on db_.
    auto other = vorlen::db::open_connection(path_);
    Database reader(std::move(other));
    return reader.query(sql, Json::array());
  }

  // Returns the CommandError message thrown by the action. If nothing is thrown it records a
  // non-fatal failure and returns an empty string, so the caller's comparison also fails and shows
  // the expected text. Exceptions of other types are not caught and escape to the test framework.
  std::string rejection(const std::function<void()>& action) {
    try {
      action();
    } catch (const CommandError& e) {
      return e.what();
    }
    ADD_FAILURE() << "expected a rejection";
    return "";
  }

  // The category is always 'word'. The default null deleted_at makes a live row, and a timestamp
  // makes a soft-deleted one. Two live rows with the same term therefore clash on the unique key.
  void add_term(const std::string& id, const std::string& term, const Json& deleted_at = nullptr) {
    db_->exec("INSERT INTO terms(id, term, category_id, deleted_at) VALUES (?, ?, 'word', ?)",
              Json::array({id, term, deleted_at}));
  }

  // Declared before db_, so it is destroyed after db_. The connection is closed before the
  // directory holding the file is removed.
  vorlen::test::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

// Every schema object except SQLite's own internal ones, whose names start with sqlite_, sorted by
// type and then name. Adding or renaming any table, index or trigger changes this list.
TEST_F(DatabaseTest, FreshSchemaHasTablesIndexesAndVersion) {
  const Json objects = db_->query(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name",
      Json::array());
  // The terms_search_ entries are the tables that back the terms_search full-text table, and they
  // appear alongside it.
  EXPECT_EQ(objects, Json::parse(R"([
    {"type":"index","name":"idx_review_log_time"},{"type":"index","name":"idx_terms_cat"},
    {"type":"index","name":"idx_terms_dirty"},{"type":"index","name":"idx_terms_key"},
    {"type":"index","name":"idx_terms_list"},{"type":"index","name":"idx_terms_unsearchable"},
    {"type":"table","name":"categories"},{"type":"table","name":"kv"},{"type":"table","name":"meta"},
    {"type":"table","name":"pending_ops"},{"type":"table","name":"review_cards"},
    {"type":"table","name":"review_log"},{"type":"table","name":"term_counts"},{"type":"table","name":"terms"},
    {"type":"table","name":"terms_search"},
    {"type":"table","name":"terms_search_config"},{"type":"table","name":"terms_search_data"},
    {"type":"table","name":"terms_search_docsize"},{"type":"table","name":"terms_search_idx"},
    {"type":"trigger","name":"terms_counts_delete"},{"type":"trigger","name":"terms_counts_insert"},
    {"type":"trigger","name":"terms_counts_update"},
    {"type":"trigger","name":"terms_list_insert"},{"type":"trigger","name":"terms_list_update"},
    {"type":"trigger","name":"terms_search_delete"},{"type":"trigger","name":"terms_search_insert"},
    {"type":"trigger","name":"terms_search_update"}])"));
  EXPECT_EQ(db_->query("SELECT key, value FROM meta", Json::array()),
            Json::parse(R"([{"key":"schema_version","value":"5"}])"));
  // The journal mode is stored in the file, so a fresh file must already report WAL after setup.
  EXPECT_EQ(db_->query("PRAGMA journal_mode", Json::array())[0]["journal_mode"], "wal");
  const Json columns = db_->query("SELECT name FROM pragma_table_info('terms')", Json::array());
  // The total column count of terms. A new column makes this fail until the count is raised.
  EXPECT_EQ(columns.size(), 25u);
  // The eight columns checked by name here are the ones the upgrade tests below expect to be added
  // to older files.
  EXPECT_EQ(db_->query("SELECT COUNT(*) AS n FROM pragma_table_info('terms') WHERE name IN "
                       "('versions','version_meta','source','search_text','has_zh','has_en','tokens','text_length')",
                       Json::array())[0]["n"], 8);
}

// Running the setup a second time on a current file must be a no-op. The existing term survives,
// and meta still holds a single row, so the version entry is not duplicated.
TEST_F(DatabaseTest, RerunningTheSchemaOnACurrentDatabaseKeepsData) {
  add_term("a", "alpha");
  // Opened while db_ is still open on the same file, as a second process would do at start-up.
  auto again = vorlen::db::open_connection(path_);
  EXPECT_NO_THROW(vorlen::db::bring_schema_up_to_date(again.get()));
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM terms")[0]["n"], 1);
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM meta")[0]["n"], 1);
}

// An early layout with no versions, version_meta or source columns and no meta table at all.
TEST(DatabaseUpgrade, OldTermsTableGainsVersionAndSourceColumnsAndKeepsItsRows) {
  vorlen::test::TempDir dir;
  const std::string path = (dir.path() / "vorlen.db").string();
  {
    auto old = vorlen::db::open_connection(path);
    ASSERT_EQ(sqlite3_exec(old.get(), R"sql(
      CREATE TABLE terms (id TEXT PRIMARY KEY, term TEXT NOT NULL, category_id TEXT NOT NULL DEFAULT '',
        lang TEXT DEFAULT 'zh', fields TEXT NOT NULL DEFAULT '{}', tags TEXT NOT NULL DEFAULT '[]',
        pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT, updated_at TEXT, last_viewed_at TEXT,
        view_count INTEGER NOT NULL DEFAULT 0, generation_ms INTEGER, usage TEXT, error TEXT,
        deleted_at TEXT, dirty INTEGER NOT NULL DEFAULT 1, server_seq INTEGER NOT NULL DEFAULT 0);
      INSERT INTO terms(id, term, category_id, fields) VALUES ('t1', 'API', 'abbr', '{"定义":"x"}');
      INSERT INTO terms(id, term, category_id) VALUES ('t2', 'TCP', 'abbr');)sql",
                           nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The upgrade must add the missing columns with their defaults, '{}' for the two version columns
  // and null for source. Existing fields text, including non-ASCII keys, must come through
  // unchanged. It must also create meta and record version 5.
  auto connection = vorlen::db::open_connection(path);
  vorlen::db::bring_schema_up_to_date(connection.get());
  Database db(std::move(connection));
  EXPECT_EQ(db.query("SELECT id, term, fields, versions, version_meta, source FROM terms ORDER BY id",
                     Json::array()),
            Json::parse(R"([
      {"id":"t1","term":"API","fields":"{\"定义\":\"x\"}","versions":"{}","version_meta":"{}","source":null},
      {"id":"t2","term":"TCP","fields":"{}","versions":"{}","version_meta":"{}","source":null}])"));
  EXPECT_EQ(db.query("SELECT value FROM meta WHERE key='schema_version'", Json::array())[0]["value"], "5");
}

// Live rows whose searchable text holds `keyword`, by the index and by reading every row.
Json found_by_index(Database& db, const std::string& keyword) {
  return db.query("SELECT id FROM terms WHERE rowid IN (SELECT rowid FROM terms_search WHERE terms_search MATCH ?) "
                  "ORDER BY id", Json::array({"\"" + keyword + "\""}));
}
// A plain substring scan over live rows. Tests compare it with found_by_index to show the index
// agrees with reading every row.
Json found_by_reading(Database& db, const std::string& keyword) {
  return db.query("SELECT id FROM terms WHERE deleted_at IS NULL AND instr(search_text, ?) > 0 ORDER BY id",
                  Json::array({keyword}));
}

// A file as version 1 wrote it, with a row in every table: the upgrade adds the review tables and
// leaves every row of every table as it was; a file from a newer version keeps its number.
TEST(DatabaseUpgrade, VersionOneFileGainsReviewTablesAndKeepsEveryRow) {
  vorlen::test::TempDir dir;
  const std::string path = (dir.path() / "vorlen.db").string();
  // Only the tables that existed in version 1. The review tables are checked separately because
  // they have no "before".
  const char* tables[] = {"terms", "categories", "kv", "pending_ops", "meta"};
  {
    auto old = vorlen::db::open_connection(path);
    // A hand-built version 1 file with one row in each table. The meta table marks it as version 1
    // and carries an extra key that must survive.
    ASSERT_EQ(sqlite3_exec(old.get(), R"sql(
      CREATE TABLE terms (id TEXT PRIMARY KEY, term TEXT NOT NULL, category_id TEXT NOT NULL DEFAULT '',
        lang TEXT DEFAULT 'zh', fields TEXT NOT NULL DEFAULT '{}', versions TEXT NOT NULL DEFAULT '{}',
        version_meta TEXT NOT NULL DEFAULT '{}', tags TEXT NOT NULL DEFAULT '[]',
        pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT, updated_at TEXT, last_viewed_at TEXT,
        view_count INTEGER NOT NULL DEFAULT 0, generation_ms INTEGER, usage TEXT, error TEXT,
        deleted_at TEXT, dirty INTEGER NOT NULL DEFAULT 1, server_seq INTEGER NOT NULL DEFAULT 0);
      CREATE UNIQUE INDEX idx_terms_key ON terms(term, category_id) WHERE deleted_at IS NULL;
      CREATE TABLE categories (id TEXT PRIMARY KEY, data TEXT NOT NULL, sort INTEGER NOT NULL DEFAULT 0,
        updated_at TEXT, deleted_at TEXT, dirty INTEGER NOT NULL DEFAULT 1);
      CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT);
      CREATE TABLE pending_ops (id INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT NOT NULL, row_id TEXT NOT NULL,
        payload TEXT, created_at TEXT NOT NULL);
      CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
      INSERT INTO terms VALUES ('t1', 'API', 'abbr', 'en', '{"定义":"x"}', '{"en":{}}', '{}', '["a"]', 1,
        '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z', NULL, 3, 120, '{"in":1}', NULL, NULL, 0, 7);
      INSERT INTO terms(id, term, deleted_at) VALUES ('t2', 'gone', '2026-01-03T00:00:00.000Z');
      INSERT INTO categories VALUES ('abbr', '{"id":"abbr","name":"缩写"}', 2, 'u', NULL, 0);
      INSERT INTO kv VALUES ('glossary_config_v1', '{"lang":"zh"}', 'u');
      INSERT INTO pending_ops(op, row_id, payload, created_at) VALUES ('upsert', 't1', '{}', 'c');
      INSERT INTO meta VALUES ('schema_version', '1'), ('migrated_from_ls', '1');)sql",
                           nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Snapshot of every table taken before bring_schema_up_to_date runs on the file.
  std::map<std::string, Json> before;
  {
    Database db(vorlen::db::open_connection(path));
    // ORDER BY 1 sorts on the first column, so the before and after arrays line up row by row.
    for (const char* t : tables) before[t] = db.query(std::string("SELECT * FROM ") + t + " ORDER BY 1", Json::array());
  }
  {
    // The upgrade runs in its own scope so its connection is closed before the result is read.
    auto connection = vorlen::db::open_connection(path);
    vorlen::db::bring_schema_up_to_date(connection.get());
  }
  Database db(vorlen::db::open_connection(path));
  for (const char* t : tables) {
    Json after = db.query(std::string("SELECT * FROM ") + t + " ORDER BY 1", Json::array());
    // In meta, only the schema_version value may change. The other key must stay as it was.
    if (std::string(t) == "meta") {
      for (Json& row : before[t])
        if (row["key"] == "schema_version") row["value"] = "5";
    }
    // The columns an upgrade adds to an existing table: where an entry was found, and the search
    // text, which the page writes (it knows how it compares text), both empty; and what the list
    // shows of the card texts, worked out from them. t1 is English with sections and an empty
    // stored English version, so its own sections are its English version.
    if (std::string(t) == "terms") {
      // Expected values per id for the list columns the upgrade computes. They are merged into the
      // old rows so that the whole row can be compared in one step.
      const Json list_columns = Json::parse(R"({
        "t1": {"has_zh":0,"has_en":1,"tokens":null,"text_length":34},
        "t2": {"has_zh":0,"has_en":0,"tokens":null,"text_length":12}})");
      for (Json& row : before[t]) {
        row["source"] = nullptr;
        row["search_text"] = nullptr;
        // Each row gets the expected values for its own id. A row id missing from list_columns
        // would leave the row without those keys and fail the comparison.
        row.update(list_columns[row["id"].get<std::string>()]);
      }
    }
    // Streaming t names the table in the failure message.
    EXPECT_EQ(after, before[t]) << t;
    // Guards against a pass where both snapshots are empty arrays.
    EXPECT_FALSE(after.empty()) << t;
  }
  // The review tables now exist and start empty.
  EXPECT_EQ(db.query("SELECT COUNT(*) AS n FROM review_cards", Json::array())[0]["n"], 0);
  // Inserting with these columns shows review_log was created with them. The row is also used
  // later to prove a second run keeps it.
  db.exec("INSERT INTO review_log(id, term_id, rating, reviewed_at, state) VALUES ('l', 't1', 3, 'r', 0)",
          Json::array());
  // Search text is filled in only after the upgrade. The search index must pick it up through its
  // triggers, which shows the index works on an upgraded file.
  db.exec("UPDATE terms SET search_text = 'api 定义 x' WHERE id = 't1'", Json::array());
  EXPECT_EQ(found_by_index(db, "定义 x"), Json::parse(R"([{"id":"t1"}])"));
  // Simulates a file last written by a newer version. The rerun below must neither lower the
  // number back to 5 nor disturb rows.
  db.exec("UPDATE meta SET value = '6' WHERE key = 'schema_version'", Json::array());
  {
    // Opened while db still holds its own connection to the same file.
    auto again = vorlen::db::open_connection(path);
    vorlen::db::bring_schema_up_to_date(again.get());
  }
  EXPECT_EQ(db.query("SELECT value FROM meta WHERE key='schema_version'", Json::array())[0]["value"], "6");
  EXPECT_EQ(db.query("SELECT COUNT(*) AS n FROM review_log", Json::array())[0]["n"], 1);
}

// A file as version 2 left it (review tables and `source`, no search index), opened by several
// processes at once: each one's upgrade either adds the index or finds it added, every row stays.
TEST(DatabaseUpgrade, VersionTwoFileGainsTheSearchIndexOnceWhileOpenedTwice) {
  // Builds a current file and strips everything added after version 2, leaving a file as version 2
  // left it.
  vorlen::test::TempDir dir;
  const std::string path = (dir.path() / "vorlen.db").string();
  const std::string every_row = "SELECT * FROM terms ORDER BY id";
  Json before;
  {
    auto old = vorlen::db::open_connection(path);
    vorlen::db::bring_schema_up_to_date(old.get());
    // Triggers and indexes are dropped before the columns they use, because SQLite refuses to drop
    // a column an index or trigger still refers to. Rows are inserted only after the strip, with
    // version 2 columns only.
    ASSERT_EQ(sqlite3_exec(old.get(), R"sql(
      DROP TRIGGER terms_counts_insert; DROP TRIGGER terms_counts_delete; DROP TRIGGER terms_counts_update;
      DROP TABLE term_counts;
      DROP TRIGGER terms_search_insert; DROP TRIGGER terms_search_delete; DROP TRIGGER terms_search_update;
      DROP TABLE terms_search; DROP INDEX idx_terms_unsearchable; ALTER TABLE terms DROP COLUMN search_text;
      DROP TRIGGER terms_list_insert; DROP TRIGGER terms_list_update; DROP INDEX idx_terms_list;
      ALTER TABLE terms DROP COLUMN has_zh; ALTER TABLE terms DROP COLUMN has_en;
      ALTER TABLE terms DROP COLUMN tokens; ALTER TABLE terms DROP COLUMN text_length;
      UPDATE meta SET value = '2' WHERE key = 'schema_version';
      INSERT INTO terms(id, term, category_id, lang, fields, versions, version_meta, tags, pinned, created_at,
        updated_at, last_viewed_at, view_count, generation_ms, usage, error, source, deleted_at, dirty, server_seq)
      VALUES ('t1', 'API', 'abbr', 'zh', '{"定义":"接口"}', '{"zh":{"定义":"接口"}}', '{}', '["a"]', 1,
        '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z', NULL, 3, 1200, '{"total_tokens":9}', NULL,
        '{"url":"https://example.org/a"}', NULL, 0, 7),
        ('t2', 'TCP', 'abbr', 'en', '{}', '{}', '{}', '[]', 0, NULL, NULL, NULL, 0, NULL, NULL, 'failed', NULL,
        '2026-01-03T00:00:00.000Z', 1, 0);
      INSERT INTO review_cards(term_id, due) VALUES ('t1', '2026-02-01T00:00:00.000Z');)sql",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    // The reader takes over the connection, so the snapshot comes from the same stripped file.
    Database reader(std::move(old));
    before = reader.query(every_row, Json::array());
    ASSERT_EQ(before.size(), 2u);
  }
  {
    // Another process holds the write lock while the openers start, so they all see version 2 and
    // meet at the upgrade. However they interleave, each must succeed.
    auto holder = vorlen::db::open_connection(path);
    // BEGIN IMMEDIATE takes the write lock and holds it until the COMMIT below. Each opener must
    // wait for the lock rather than fail.
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kOpeners = 3;
    // One slot per thread, so each thread writes only its own string and no lock is needed.
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      // i is captured by value because the loop variable changes before the thread runs.
      openers.emplace_back([&, i] {
        try {
          auto connection = vorlen::db::open_connection(path);
          vorlen::db::bring_schema_up_to_date(connection.get());
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    // Gives the openers time to open and reach the upgrade while the lock is held. The test passes
    // whether or not they all got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::thread& t : openers) t.join();
    // An empty string means that opener finished without an exception.
    for (const std::string& f : failures) EXPECT_EQ(f, "");
  }
  Database db(vorlen::db::open_connection(path));
  Json after = db.query(every_row, Json::array());
  // what the list shows of the card texts, worked out once by the upgrade
  EXPECT_EQ(after[0]["has_zh"], 1);
  EXPECT_EQ(after[0]["has_en"], 0);
  EXPECT_EQ(after[0]["tokens"], 9.0);
  EXPECT_EQ(after[1]["tokens"], nullptr);
  for (Json& row : after) {
    EXPECT_TRUE(row["search_text"].is_null());  // written by the page, which knows how it compares text
    // Removing the columns the upgrade added leaves exactly the version 2 columns, which must
    // match the snapshot.
    for (const char* added : {"search_text", "has_zh", "has_en", "tokens", "text_length"}) row.erase(added);
  }
  EXPECT_EQ(after, before);
  // The column exists exactly once even though three upgrades raced for it.
  EXPECT_EQ(db.query("SELECT COUNT(*) AS n FROM pragma_table_info('terms') WHERE name = 'search_text'",
                     Json::array())[0]["n"], 1);
  EXPECT_EQ(db.query("SELECT COUNT(*) AS n FROM review_cards", Json::array())[0]["n"], 1);
  // All three upgrades together still end at version 5.
  EXPECT_EQ(db.query("SELECT value FROM meta WHERE key='schema_version'", Json::array())[0]["value"], "5");
  // the live row counted once by the upgrade (t2 is removed)
  EXPECT_EQ(db.query("SELECT category_id, day, n, bilingual FROM term_counts WHERE n > 0", Json::array()),
            Json::parse(R"([{"category_id":"abbr","day":"2026-01-01","n":1,"bilingual":0}])"));
  db.exec("UPDATE terms SET search_text = 'api 接口定义' WHERE id = 't1'", Json::array());
  // The full-text table's integrity-check command compares its index with the rows it was fed, and
  // it throws if they differ.
  EXPECT_NO_THROW(db.exec("INSERT INTO terms_search(terms_search) VALUES ('integrity-check')", Json::array()));
  // t2 is soft-deleted, so changing its text must not put it into the index.
  db.exec("UPDATE terms SET search_text = 'tcp 接口定义' WHERE id = 't2'", Json::array());  // removed: not indexed
  // A fragment from inside a word must find t1 and not the removed t2.
  EXPECT_EQ(found_by_index(db, "接口定"), Json::parse(R"([{"id":"t1"}])"));
}

// What the list shows of an entry's card texts follows every write of them, whoever writes, and the
// list's read is answered from one index without touching the texts.
TEST_F(DatabaseTest, ListColumnsFollowTheCardTextsAndAreReadFromTheirIndex) {
  // Reads only the columns that are computed from the card texts.
  const std::string list = "SELECT id, has_zh, has_en, tokens, text_length FROM terms ORDER BY id";
  // Row a has Chinese fields and numeric usage. Row b is English with empty fields, a filled zh
  // version and an empty en version, and its usage is not JSON. For b this must give null tokens
  // rather than an error.
  db_->exec("INSERT INTO terms(id, term, category_id, lang, fields, versions, usage) VALUES "
            "('a', 'A', 'word', 'zh', '{\"定义\":\"d\"}', '{}', '{\"total_tokens\":12}'), "
            "('b', 'B', 'word', 'en', '{}', '{\"zh\":{\"定义\":\"z\"},\"en\":{}}', 'not json')",
            Json::array());
  EXPECT_EQ(db_->query(list, Json::array()), Json::parse(R"([
    {"id":"a","has_zh":1,"has_en":0,"tokens":12.0,"text_length":35},
    {"id":"b","has_zh":1,"has_en":0,"tokens":null,"text_length":39}])"));
  // a translation, a new language, new usage: each write moves the columns
  db_->exec("UPDATE terms SET versions = '{\"en\":{\"Definition\":\"e\"}}', usage = '{\"total_tokens\":3.5}' "
            "WHERE id = 'a'", Json::array());
  // b changes language and fields in one update, and the computed columns must follow.
  db_->exec("UPDATE terms SET lang = 'zh', fields = '{\"定义\":\"y\"}' WHERE id = 'b'", Json::array());
  EXPECT_EQ(db_->query("SELECT id, has_zh, has_en, tokens FROM terms ORDER BY id", Json::array()), Json::parse(R"([
    {"id":"a","has_zh":1,"has_en":1,"tokens":3.5},
    {"id":"b","has_zh":1,"has_en":0,"tokens":null}])"));
  // Uses the list's exact column set. A single plan step naming the covering index means every
  // column is read from idx_terms_list without visiting the table. A column added to the list that
  // the index lacks would break this.
  const Json plan = db_->query(
      "EXPLAIN QUERY PLAN SELECT id,term,category_id,lang,pinned,created_at,updated_at,last_viewed_at,view_count,"
      "generation_ms,error,source,tokens,has_zh,has_en,text_length FROM terms WHERE deleted_at IS NULL",
      Json::array());
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0]["detail"].get<std::string>().find("COVERING INDEX idx_terms_list"), std::string::npos)
      << plan[0]["detail"];
}

// The counts by category and day follow every way a row changes, whichever trigger of a write runs
// first: insert, upsert, new texts, a move, removal, return, deletion.
TEST_F(DatabaseTest, CountsFollowTheLiveRows) {
  // Keeps created_at while the row is live and takes the new one when the row returns from soft
  // deletion. A returning entry therefore counts under its new day.
  const std::string upsert =
      "INSERT INTO terms(id, term, category_id, lang, fields, versions, created_at, deleted_at) "
      "VALUES (?, ?, ?, 'zh', ?, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET category_id = excluded.category_id, "
      "fields = excluded.fields, versions = excluded.versions, deleted_at = NULL, "
      "created_at = CASE WHEN terms.deleted_at IS NULL THEN terms.created_at ELSE excluded.created_at END";
  const std::string both = R"({"zh":{"定义":"z"},"en":{"Definition":"e"}})";
  // Compares the counts kept by the triggers with a fresh recount from the live rows. bilingual is
  // the number of rows with both has_zh and has_en set. It also checks that info reports the same
  // live total.
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(db_->query("SELECT category_id, day, n, bilingual FROM term_counts WHERE n > 0 ORDER BY 1, 2",
                         Json::array()),
              db_->query("SELECT category_id, substr(created_at, 1, 10) AS day, count(*) AS n, "
                         "sum(has_zh AND has_en) AS bilingual FROM terms WHERE deleted_at IS NULL "
                         "GROUP BY 1, 2 ORDER BY 1, 2",
                         Json::array()));
    EXPECT_EQ(db_->info()["terms"],
              db_->query("SELECT count(*) AS n FROM terms WHERE deleted_at IS NULL", Json::array())[0]["n"]);
  };
  // Three upserts in one batch. a has both languages, b has only Chinese, and c sits in another
  // category.
  db_->batch(Json::array({
      Json::array({upsert, Json::array({"a", "A", "word", "{\"定义\":\"d\"}", both, "2026-01-01T08:00:00.000Z"})}),
      Json::array({upsert, Json::array({"b", "B", "word", "{\"定义\":\"d\"}", "{}", "2026-01-01T09:00:00.000Z"})}),
      Json::array({upsert, Json::array({"c", "C", "abbr", "{}", "{}", "2026-01-02T00:00:00.000Z"})})}));
  // The word category holds a and b, and only a is bilingual.
  EXPECT_EQ(db_->query("SELECT n, bilingual FROM term_counts WHERE category_id = 'word'", Json::array()),
            Json::parse(R"([{"n":2,"bilingual":1}])"));
  check("inserted");
  // b moves to abbr and gains English. Because b is live, its original created_at and day are
  // kept.
  db_->exec(upsert, Json::array({"b", "B", "abbr", "{\"定义\":\"d\"}", both, "2026-03-01T00:00:00.000Z"}));
  check("moved and translated");
  // Writing the same values again must not count b twice.
  db_->exec(upsert, Json::array({"b", "B", "abbr", "{\"定义\":\"d\"}", both, "2026-03-01T00:00:00.000Z"}));
  check("written again as it is");
  // A soft delete must drop a and c from their days.
  db_->exec("UPDATE terms SET deleted_at = '2026-02-01T00:00:00.000Z' WHERE id IN ('a', 'c')", Json::array());
  check("removed");
  // a returns with empty texts and a new created_at, so it is counted under that new day and not
  // as bilingual.
  db_->exec(upsert, Json::array({"a", "A", "word", "{}", "{}", "2026-02-02T00:00:00.000Z"}));
  check("back, as a new entry");
  db_->exec("DELETE FROM terms WHERE id IN ('a', 'b', 'c')", Json::array());
  check("deleted");
  // After hard deletion both the counts and info reach zero.
  EXPECT_EQ(db_->info(), Json::parse(R"({"terms":0})"));
}

// The index follows every way a row changes: insert, upsert, new text, removal, return, deletion.
TEST_F(DatabaseTest, SearchIndexFollowsTheLiveRowsTexts) {
  // An upsert that can change the text and that always revives a soft-deleted row.
  const std::string upsert =
      "INSERT INTO terms(id, term, category_id, search_text, deleted_at) VALUES (?, ?, 'word', ?, NULL) "
      "ON CONFLICT(id) DO UPDATE SET term = excluded.term, search_text = excluded.search_text, deleted_at = NULL";
  // The keywords mix whole words, fragments of Chinese words, a span across a space ("r c"), and
  // words that exist only after later steps.
  const std::string keywords[] = {"向量检", "vector", "cache", "r c", "索引缓", "abc", "xyz"};
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::string& k : keywords) EXPECT_EQ(found_by_index(*db_, k), found_by_reading(*db_, k)) << k;
  };
  // c has no search text, so it must not be indexed until its text is filled in.
  db_->batch(Json::array({Json::array({upsert, Json::array({"a", "A", "vector 向量检索"})}),
                          Json::array({upsert, Json::array({"b", "B", "cache 索引缓存"})}),
                          Json::array({upsert, Json::array({"c", "C", nullptr})})}));
  EXPECT_EQ(found_by_index(*db_, "vector"), Json::parse(R"([{"id":"a"}])"));
  check("inserted");
  db_->exec(upsert, Json::array({"a", "A", "vector cache"}));
  // Writing the same text again must leave the index agreeing with the rows.
  db_->exec(upsert, Json::array({"b", "B", "cache 索引缓存"}));  // same text: the index is left alone
  check("upserted");
  // The row still exists, but a soft delete must take it out of the index.
  db_->exec("UPDATE terms SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = 'a'", Json::array());
  EXPECT_EQ(found_by_index(*db_, "vector"), Json::array());
  check("removed");
  // Returning with new text must index the new text.
  db_->exec(upsert, Json::array({"a", "A", "abc vector 向量检索"}));
  check("back");
  db_->exec("UPDATE terms SET search_text = 'xyz' WHERE id = 'c'", Json::array());
  check("filled in");
  db_->exec("DELETE FROM terms WHERE id IN ('a', 'c')", Json::array());
  check("deleted");
  // After hard deletion, only b is left to be found.
  EXPECT_EQ(found_by_index(*db_, "cache"), Json::parse(R"([{"id":"b"}])"));
  // the index's own check against the rows it was fed
  EXPECT_NO_THROW(db_->exec("INSERT INTO terms_search(terms_search) VALUES ('integrity-check')", Json::array()));
}

// Numbered parameters let each JSON value be both bound and read back through typeof. The last
// three values are the signed 64-bit bounds and one step above the maximum.
TEST_F(DatabaseTest, BindsEachJsonKindAsTheTableSays) {
  const Json params = Json::parse(R"([1.5, 2, true, false, null, "text", {"a":1}, [1, "x"],
                                      -9223372036854775808, 9223372036854775807, 9223372036854775808])");
  const Json row = db_->query(
      "SELECT typeof(?1) t1, ?1 v1, typeof(?2) t2, ?2 v2, typeof(?3) t3, ?3 v3, typeof(?4) t4, ?4 v4, "
      "typeof(?5) t5, typeof(?6) t6, ?6 v6, typeof(?7) t7, ?7 v7, ?8 v8, typeof(?9) t9, ?9 v9, "
      "typeof(?10) t10, ?10 v10, typeof(?11) t11", params)[0];
  EXPECT_EQ(row["t1"], "real");
  EXPECT_EQ(row["v1"], 1.5);
  EXPECT_EQ(row["t2"], "integer");
  EXPECT_EQ(row["v2"], 2);
  // Booleans are bound as integers 1 and 0, not as text.
  EXPECT_EQ(row["t3"], "integer");
  EXPECT_EQ(row["v3"], 1);
  EXPECT_EQ(row["t4"], "integer");
  EXPECT_EQ(row["v4"], 0);
  EXPECT_EQ(row["t5"], "null");
  EXPECT_EQ(row["t6"], "text");
  EXPECT_EQ(row["v6"], "text");
  // Objects and arrays are bound as compact JSON text.
  EXPECT_EQ(row["t7"], "text");
  EXPECT_EQ(row["v7"], R"({"a":1})");
  EXPECT_EQ(row["v8"], R"([1,"x"])");
  EXPECT_EQ(row["t9"], "integer");
  EXPECT_EQ(row["v9"], std::numeric_limits<int64_t>::min());
  EXPECT_EQ(row["t10"], "integer");
  EXPECT_EQ(row["v10"], std::numeric_limits<int64_t>::max());
  EXPECT_EQ(row["t11"], "real");  // above the signed 64-bit range
}

// The spaces in the parsed object must not reach the file, because the value is stored as compact
// serialised text.
TEST_F(DatabaseTest, ObjectParameterIsStoredAsCompactJsonText) {
  db_->exec("INSERT INTO kv(key, value) VALUES (?, ?)",
            Json::array({"glossary_config_v1", Json::parse(R"({ "lang" : "zh", "list" : [1, 2] })")}));
  EXPECT_EQ(outside("SELECT value FROM kv")[0]["value"], R"({"lang":"zh","list":[1,2]})");
}

// Each case checks the value and also its JSON type. 3.0 must stay a float and 42 an integer, and
// values that cannot be represented come back as null.
TEST_F(DatabaseTest, ConvertsColumnValuesAsTheTableSays) {
  struct Case {
    const char* sql;
    Json expected;
  };
  const Case cases[] = {
      {"SELECT NULL AS v", nullptr},
      {"SELECT 42 AS v", 42},
      {"SELECT -7 AS v", -7},
      {"SELECT 2.25 AS v", 2.25},
      {"SELECT 3.0 AS v", 3.0},
      {"SELECT 'plain' AS v", "plain"},
      {"SELECT '中文' AS v", "中文"},
      {"SELECT x'00ff10' AS v", nullptr},                          // BLOB
      {"SELECT 9e999 AS v", nullptr},                              // infinity
      {"SELECT -9e999 AS v", nullptr},                             // -infinity
      {"SELECT (9e999 - 9e999) AS v", nullptr},                     // NaN is NULL in SQLite
      {"SELECT CAST(x'41ff42' AS TEXT) AS v", "A\xEF\xBF\xBD" "B"},  // invalid byte
      {"SELECT CAST(x'e4b8' AS TEXT) AS v", "\xEF\xBF\xBD"},        // truncated sequence
      {"SELECT CAST(x'c0af' AS TEXT) AS v", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"SELECT CAST(x'eda080' AS TEXT) AS v", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  // SCOPED_TRACE names the failing SQL, since every case runs in one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Json rows = db_->query(c.sql, Json::array());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["v"], c.expected);
    EXPECT_EQ(rows[0]["v"].type(), c.expected.type());
  }
}

// A REAL column keeps its fraction, and any BLOB reads as null.
TEST_F(DatabaseTest, RealColumnKeepsItsFractionAndBlobColumnReadsNull) {
  db_->exec("CREATE TABLE samples (r REAL, b BLOB)", Json::array());
  db_->exec("INSERT INTO samples VALUES (?, x'cafe')", Json::array({0.125}));
  EXPECT_EQ(db_->query("SELECT r, b FROM samples", Json::array()),
            Json::parse(R"([{"r":0.125,"b":null}])"));
}

TEST_F(DatabaseTest, NanParameterIsBoundAsNullAndReadsBackNull) {
  // A NaN bound as REAL is stored as NULL by the engine; an infinity read back becomes null.
  db_->exec("CREATE TABLE samples (r REAL)", Json::array());
  // Both values bind as REAL. The NaN is stored as NULL, while the infinity is stored as a real
  // and becomes null only when it is read through query.
  db_->exec("INSERT INTO samples VALUES (?), (?)",
            Json::array({std::nan(""), std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(db_->query("SELECT r FROM samples", Json::array()),
            Json::parse(R"([{"r":null},{"r":null}])"));
  // typeof is read through a separate connection and shows what was actually stored.
  EXPECT_EQ(outside("SELECT typeof(r) AS t FROM samples"),
            Json::parse(R"([{"t":"null"},{"t":"real"}])"));
}

// Rows are objects keyed by column name, so a repeated name keeps the value of the later column.
TEST_F(DatabaseTest, DuplicateColumnNameHoldsTheLaterValue) {
  EXPECT_EQ(db_->query("SELECT 1 AS a, 2 AS a", Json::array()), Json::parse(R"([{"a":2}])"));
}

// dump shows the keys in select order, not sorted.
TEST_F(DatabaseTest, RowsKeepStatementColumnOrder) {
  EXPECT_EQ(db_->query("SELECT 1 AS zeta, 2 AS alpha", Json::array()).dump(), R"([{"zeta":1,"alpha":2}])");
}

// Text after the first statement is ignored, so the DELETE never runs.
TEST_F(DatabaseTest, QueryCompilesOnlyTheFirstStatement) {
  add_term("a", "alpha");
  EXPECT_EQ(db_->query("SELECT 1; DELETE FROM terms", Json::array()), Json::parse(R"([{"1":1}])"));
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM terms")[0]["n"], 1);
}

// query also runs writing statements and returns an empty array for them, the same as for a read
// with no matches.
TEST_F(DatabaseTest, QueryOfAWritingStatementPerformsItAndYieldsNoRows) {
  add_term("a", "alpha");
  EXPECT_EQ(db_->query("UPDATE terms SET pinned = 1", Json::array()), Json::array());
  EXPECT_EQ(outside("SELECT pinned FROM terms")[0]["pinned"], 1);
  EXPECT_EQ(db_->query("SELECT * FROM terms WHERE id = ?", Json::array({"none"})), Json::array());
}

// A parameter count that differs from the statement's placeholders is refused, and the message
// gives both numbers. exec reports with the same wording.
TEST_F(DatabaseTest, WrongParameterCountRejectsWithTheCounts) {
  EXPECT_EQ(rejection([&] { db_->query("SELECT ?, ?", Json::array({1})); }),
            "Wrong number of parameters passed to query. Got 1, needed 2");
  EXPECT_EQ(rejection([&] { db_->exec("DELETE FROM terms", Json::array({1, 2})); }),
            "Wrong number of parameters passed to query. Got 2, needed 0");
}

// SQLite's own error text is passed through as the CommandError message.
TEST_F(DatabaseTest, EngineMessagesPassThroughUnchanged) {
  EXPECT_EQ(rejection([&] { db_->query("SELECT * FROM missing", Json::array()); }),
            "no such table: missing");
  add_term("a", "alpha");
  // A second live 'alpha' in the same 'word' category breaks the unique key.
  EXPECT_EQ(rejection([&] { add_term("b", "alpha"); }),
            "UNIQUE constraint failed: terms.term, terms.category_id");
}

// exec refuses a statement only when it actually yields a row. That is why SELECT 1 WHERE 0 below
// is accepted and reports 0.
TEST_F(DatabaseTest, ExecRefusesQueriesAndCountsChangedRows) {
  EXPECT_EQ(rejection([&] { db_->exec("SELECT 1", Json::array()); }),
            "Execute returned results - did you mean to call query?");
  EXPECT_EQ(db_->exec("UPDATE terms SET pinned = 1 WHERE id = 'none'", Json::array()), 0);
  add_term("a", "alpha");
  add_term("b", "beta");
  // Both live rows are updated, so the count is 2.
  EXPECT_EQ(db_->exec("UPDATE terms SET pinned = 1", Json::array()), 2);
  // A statement that writes no rows reports 0, not the previous statement's count.
  EXPECT_EQ(db_->exec("CREATE TABLE extra (x)", Json::array()), 0);
  EXPECT_EQ(db_->exec("SELECT 1 WHERE 0", Json::array()), 0);
}

TEST_F(DatabaseTest, RefusedExecOfAReturningStatementLeavesNoChange) {
  add_term("a", "alpha");
  // The refusal comes when the first returned row appears, and the delete is undone instead of
  // committed.
  EXPECT_EQ(rejection([&] { db_->exec("DELETE FROM terms RETURNING id", Json::array()); }),
            "Execute returned results - did you mean to call query?");
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM terms")[0]["n"], 1);
  // A RETURNING statement that matches nothing yields no rows, so exec accepts it and reports 0.
  EXPECT_EQ(db_->exec("DELETE FROM terms WHERE id = 'none' RETURNING id", Json::array()), 0);
}

TEST_F(DatabaseTest, BatchCommitsAllAndReturnsTheTotal) {
  const Json stmts = Json::parse(R"J([
    ["INSERT INTO terms(id, term) VALUES (?, ?)", ["a", "alpha"]],
    ["INSERT INTO terms(id, term) VALUES (?, ?)", ["b", "beta"]],
    ["UPDATE terms SET pinned = 1", []]])J");
  // The total adds each statement's changed rows: 1 + 1 + 2 = 4. An empty batch reports 0.
  EXPECT_EQ(db_->batch(stmts), 4);
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM terms WHERE pinned = 1")[0]["n"], 2);
  EXPECT_EQ(db_->batch(Json::array()), 0);
}

TEST_F(DatabaseTest, BatchRolledBackByAUniqueIndexViolation) {
  // The third statement breaks the unique key, and the fourth must never run.
  const Json stmts = Json::parse(R"J([
    ["INSERT INTO terms(id, term, category_id) VALUES (?, ?, ?)", ["a", "alpha", "word"]],
    ["INSERT INTO kv(key, value) VALUES (?, ?)", ["k", "v"]],
    ["INSERT INTO terms(id, term, category_id) VALUES (?, ?, ?)", ["b", "alpha", "word"]],
    ["INSERT INTO kv(key, value) VALUES (?, ?)", ["after", "never"]]])J");
  EXPECT_EQ(rejection([&] { db_->batch(stmts); }),
            "UNIQUE constraint failed: terms.term, terms.category_id");
  // Nothing from the batch survives, including the kv row written before the failure.
  EXPECT_EQ(outside("SELECT (SELECT COUNT(*) FROM terms) + (SELECT COUNT(*) FROM kv) AS n")[0]["n"], 0);
  // The connection is back in autocommit mode and usable.
  EXPECT_EQ(db_->exec("INSERT INTO kv(key, value) VALUES ('x', 'y')", Json::array()), 1);
  // Confirms the single insert after the rollback was committed on its own.
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM kv")[0]["n"], 1);
}

TEST_F(DatabaseTest, BatchRollsBackOnAQueryOrAParameterMistake) {
  struct Case {
    const char* bad;
    const char* message;
  };
  // Each bad statement fails a different way: it returns rows, it has too few parameters, or its
  // table is missing.
  const Case cases[] = {
      {R"(["SELECT 1", []])", "Execute returned results - did you mean to call query?"},
      {R"J(["INSERT INTO kv(key) VALUES (?)", []])J", "Wrong number of parameters passed to query. Got 0, needed 1"},
      {R"J(["INSERT INTO nowhere VALUES (1)", []])J", "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    Json stmts = Json::array({Json::parse(R"J(["INSERT INTO kv(key, value) VALUES ('k', 'v')", []])J"),
                              Json::parse(c.bad)});
    EXPECT_EQ(rejection([&] { db_->batch(stmts); }), c.message);
    // Every pass starts with kv empty, so a count of 0 shows each pass's good first insert was
    // rolled back.
    EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM kv")[0]["n"], 0);
  }
}

TEST_F(DatabaseTest, InfoCountsLiveRowsOnly) {
  // Three live rows and two soft-deleted ones. d reuses term 'a' while 'a' is live, which is
  // allowed only because d is deleted.
  for (const char* id : {"a", "b", "c"}) add_term(id, id);
  add_term("d", "a", "2026-01-01T00:00:00.000Z");
  add_term("e", "e", "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(db_->info(), Json::parse(R"({"terms":3})"));
}

// info reads the count table. When that table is missing, info answers 0 instead of raising an
// error.
TEST_F(DatabaseTest, InfoAnswersZeroWhenTheCountCannotBeRead) {
  db_->exec("DROP TABLE term_counts", Json::array());
  EXPECT_EQ(db_->info(), Json::parse(R"({"terms":0})"));
}

TEST_F(DatabaseTest, SoftDeletedRowDoesNotBlockANewLiveOne) {
  // The unique key applies only to live rows, so a deleted 'alpha' leaves the name free.
  add_term("a", "alpha", "2026-01-01T00:00:00.000Z");
  EXPECT_NO_THROW(add_term("b", "alpha"));
}

// locked hands the callable the raw handle. An exception of another type thrown inside comes out
// as CommandError and leaves the Database refusing all later work.
TEST_F(DatabaseTest, InternalFailurePoisonsTheLockForGood) {
  db_->exec("INSERT INTO kv(key, value) VALUES ('before', '1')", Json::array());
  EXPECT_THROW(db_->locked([](sqlite3* c) -> int {
                 // Opens a transaction and writes half a task before the exception is thrown.
                 sqlite3_exec(c, "BEGIN; INSERT INTO kv(key, value) VALUES ('half', '1')", nullptr, nullptr, nullptr);
                 throw std::runtime_error("boom");
               }),
               CommandError);
  // Every public method must be refused after the failure, not only the method that failed.
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { db_->query("SELECT 1", Json::array()); },
           [&] { db_->exec("DELETE FROM kv", Json::array()); },
           [&] { db_->batch(Json::array()); },
           [&] { db_->info(); }}) {
    EXPECT_EQ(rejection(action), "poisoned lock: another task failed inside");
  }
  // The half-done work of the failed task was rolled back.
  EXPECT_EQ(outside("SELECT key FROM kv"), Json::parse(R"([{"key":"before"}])"));
}

TEST_F(DatabaseTest, AnotherProcessHoldingTheWriteLockIsWaitedFor) {
  // Another connection takes the write lock and holds an uncommitted insert.
  auto other = vorlen::db::open_connection(path_);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE; INSERT INTO kv(key, value) VALUES ('o', '1')",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  // Commits after a delay, so the exec below is forced to wait for the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  // exec must wait for the lock rather than fail as busy, and then insert its row.
  EXPECT_EQ(db_->exec("INSERT INTO kv(key, value) VALUES ('mine', '1')", Json::array()), 1);
  release.join();
  // Both the other connection's row and this one are in the file.
  EXPECT_EQ(outside("SELECT COUNT(*) AS n FROM kv")[0]["n"], 2);
}

}  // namespace
