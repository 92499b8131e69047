// The connection the page uses reads and writes the app's tables and does nothing else: every
// statement that reaches files, settings, the schema or the engine's extensions is an ordinary
// command error and leaves no trace.
#include <sqlite3.h>

#include <fstream>
#include <regex>

#include "shell_fixture.h"

namespace {

using vorlen::Json;
namespace fs = std::filesystem;

// Fixture that adds only a way to look at the database from outside the shell's connection;
// setup_, dir_ and call come from ShellFixture.
class Authorizer : public vorlen::test::ShellFixture {
 protected:
  // The schema and settings as another connection sees them.
  std::string schema() {
    // Uses a separate read-only connection, so the snapshot shows what is committed on disk and
    // not what the shell's connection might hold in an open transaction. The rows of both
    // statements are appended into one string with no separator: first the group_concat of every
    // sqlite_master row, then the journal mode. Any added or dropped object, any changed sql text,
    // or a new journal mode therefore gives a different string.
    sqlite3* db = nullptr;
    sqlite3_open_v2(setup_.database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    sqlite3_exec(
        db, "SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), ';') FROM sqlite_master; PRAGMA journal_mode",
        [](void* text, int n, char** values, char**) {
          // A NULL column adds nothing instead of crashing the append; group_concat over no rows
          // yields NULL, and ifnull covers objects with no sql.
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(text) += values[i] ? values[i] : "";
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(Authorizer, RefusesEverythingBeyondTheAppTables) {
  // Both paths lie inside the test's temporary directory, and both must still be missing after the
  // loop; that shows neither ATTACH nor VACUUM INTO created a file.
  const std::string other = (dir_.path() / "other.db").string();
  const std::string copy = (dir_.path() / "copy.db").string();
  const std::string statements[] = {
      "ATTACH DATABASE '" + other + "' AS other",
      "DETACH DATABASE main",
      "VACUUM",
      "VACUUM INTO '" + copy + "'",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA writable_schema = ON",
      "PRAGMA max_page_count = 1",
      "PRAGMA query_only = 1",
      "PRAGMA foreign_keys = OFF",
      "PRAGMA table_info(terms)",
      "SELECT * FROM pragma_table_info('terms')",
      "SELECT load_extension('/nonexistent/extension.so')",
      "SELECT fts3_tokenizer('simple')",
      "CREATE TABLE extra (x)",
      "CREATE TEMP TABLE scratch (x)",
      "CREATE INDEX idx_extra ON kv(value)",
      "CREATE VIEW everything AS SELECT * FROM terms",
      "CREATE TRIGGER spy AFTER INSERT ON kv BEGIN DELETE FROM terms; END",
      "CREATE VIRTUAL TABLE search USING fts5(text)",
      // the search index is fed by the schema's triggers alone
      "INSERT INTO terms_search(terms_search) VALUES ('delete-all')",
      "INSERT INTO terms_search(terms_search) VALUES ('rebuild')",
      "INSERT INTO terms_search(rowid, search_text) VALUES (1, 'planted')",
      "DELETE FROM terms_search_data",
      "INSERT INTO terms_search_config(k, v) VALUES ('pgsz', 64)",
      "DROP TRIGGER terms_search_update",
      // so are the counts
      "INSERT INTO term_counts(category_id, day, n, bilingual) VALUES ('word', '2026-01-01', 5, 0)",
      "UPDATE term_counts SET n = n + 1",
      "DELETE FROM term_counts",
      "DROP TRIGGER terms_counts_update",
      "PRAGMA data_version = 1",
      "PRAGMA main.schema_version",
      "DROP TABLE kv",
      "DROP INDEX idx_terms_key",
      "ALTER TABLE kv ADD COLUMN extra TEXT",
      "REINDEX",
      "ANALYZE",
      "SELECT * FROM sqlite_master",
      "UPDATE sqlite_master SET sql = ''",
      "INSERT INTO pending_ops(op, row_id, created_at) VALUES ('x', 'y', 'z')",
      "SELECT value FROM json_each('[1,2]')",
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) SELECT x FROM n, kv, sqlite_master",
      "BEGIN",
      "BEGIN EXCLUSIVE",
      "SAVEPOINT kept_open",
  };
  // Taken before any attempt, so the comparison at the end catches a change made by any statement,
  // even one that then reported an error.
  const std::string before = schema();
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    for (const char* command : {"db_query", "db_exec"}) {
      // A refusal must come whether the statement is sent as a read or as a write, so both
      // commands are checked for an "err" key with matching wording.
      const Json answer = call(command, {{"sql", sql}, {"params", Json::array()}});
      ASSERT_TRUE(answer.contains("err")) << answer.dump();
      const std::string why = answer["err"].get<std::string>();
      // The engine's own words for a refusal, whichever check made it.
      EXPECT_TRUE(std::regex_search(why, std::regex("^(not authorized|authorization denied|access to .* is prohibited|"
                                                    "table .* may not be modified|vtable constructor failed|"
                                                    "too many attached databases)")))
          << why;
    }
    // Inside a batch the refusal undoes the statements before it.
    const Json batch = call("db_batch", {{"stmts", Json::array({Json::array({"INSERT INTO kv(key, value) VALUES ('b', '1')", Json::array()}),
                                                                  Json::array({sql, Json::array()})})}});
    // The batch's earlier insert of key 'b' must be rolled back together with the refused
    // statement; the count of 0 is checked after every statement, not just the first.
    EXPECT_TRUE(batch.contains("err")) << batch.dump();
    EXPECT_EQ(call("db_query", {{"sql", "SELECT COUNT(*) AS n FROM kv WHERE key = 'b'"}, {"params", Json::array()}}),
              Json::parse(R"({"ok":[{"n":0}]})"));
  }
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(copy));
  // Equal strings mean no statement changed any schema object or the journal mode.
  EXPECT_EQ(schema(), before);
  // No transaction was left open: a write from another connection goes through at once.
  sqlite3* other_connection = nullptr;
  // sqlite3_open sets no busy timeout, so any lock left behind by BEGIN EXCLUSIVE or an open
  // savepoint on the shell's connection would make this insert fail with SQLITE_BUSY rather than
  // return SQLITE_OK.
  ASSERT_EQ(sqlite3_open(setup_.database_path.c_str(), &other_connection), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other_connection, "INSERT INTO kv(key) VALUES ('outside')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other_connection);
}

TEST_F(Authorizer, TheShellsOwnTransactionsAndTheAppTablesStayUsable) {
  // Ten statements, all with bound parameters, insert, replace, update and delete rows in each app
  // table the page writes; the answer of 10 matches the number of statements in the batch.
  const Json batch = call("db_batch", {{"stmts", Json::parse(R"J([
      ["INSERT INTO terms(id, term, category_id) VALUES (?, ?, ?)", ["t1", "API", "abbr"]],
      ["INSERT INTO categories(id, data) VALUES (?, ?)", ["c1", "{}"]],
      ["INSERT INTO kv(key, value) VALUES (?, ?)", ["k", "v"]],
      ["INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", ["m", "1"]],
      ["UPDATE terms SET deleted_at = ?, dirty = 1 WHERE id = ?", ["2026-01-01T00:00:00.000Z", "t1"]],
      ["DELETE FROM kv WHERE key = ?", ["k"]],
      ["INSERT INTO review_cards(term_id, due, state) VALUES (?, ?, ?)", ["t1", "2026-01-01T00:00:00.000Z", 1]],
      ["INSERT INTO review_log(id, term_id, rating, reviewed_at, state) VALUES (?, ?, ?, ?, ?)", ["l1", "t1", 3, "2026-01-01T00:00:00.000Z", 0]],
      ["UPDATE review_cards SET left_out = 1 WHERE term_id = ?", ["t1"]],
      ["DELETE FROM review_log WHERE id = ?", ["l1"]]])J")}});
  // Every statement has to pass the authorizer; a single refusal would turn this into an err
  // answer.
  EXPECT_EQ(batch, Json::parse(R"({"ok":10})"));
  EXPECT_EQ(call("db_query", {{"sql", "SELECT term_id, left_out FROM review_cards"}, {"params", Json::array()}}),
            Json::parse(R"({"ok":[{"term_id":"t1","left_out":1}]})"));
  // A statement with RETURNING runs inside the shell's own savepoint.
  EXPECT_EQ(call("db_exec", {{"sql", "INSERT INTO kv(key) VALUES ('r') RETURNING key"}, {"params", Json::array()}}),
            Json::parse(R"({"err":"Execute returned results - did you mean to call query?"})"));
  // A count of 0 shows the RETURNING insert was rolled back along with its refusal and not left
  // behind; max(1, 2) shows that ordinary scalar functions stay allowed.
  EXPECT_EQ(call("db_query", {{"sql", "SELECT COUNT(*) AS n, max(1, 2) AS m FROM kv WHERE key = 'r'"}, {"params", Json::array()}}),
            Json::parse(R"({"ok":[{"n":0,"m":2}]})"));
  // The shell's own info query still runs; terms is 0 even though t1 was inserted, because the
  // batch above set t1's deleted_at.
  EXPECT_EQ(call("db_info", Json::object()), Json::parse(R"({"ok":{"terms":0}})"));
  EXPECT_EQ(call("db_query", {{"sql", "SELECT 1 AS one"}, {"params", Json::array()}}), Json::parse(R"({"ok":[{"one":1}]})"));
}

TEST_F(Authorizer, ThePageWritesTextsAndSearchesTheIndex) {
  // The full-text table is reached only inside a subquery, and its rowids are joined to the rowids
  // of terms; each search term below is wrapped in double quotes, so it is matched as a phrase.
  const std::string search =
      "SELECT id FROM terms WHERE rowid IN (SELECT rowid FROM terms_search WHERE terms_search MATCH ?) ORDER BY id";
  // Only the terms table is written here; the index gets its text through the schema's triggers,
  // since the first test shows that direct writes to terms_search are refused.
  const Json batch = call("db_batch", {{"stmts", Json::parse(R"J([
      ["INSERT INTO terms(id, term, search_text) VALUES (?, ?, ?)", ["t1", "API", "api 接口协议"]],
      ["INSERT INTO terms(id, term, search_text) VALUES (?, ?, ?)", ["t2", "RPC", "rpc 远程协议"]],
      ["UPDATE terms SET search_text = ? WHERE id = ?", ["api 接口", "t1"]]])J")}});
  ASSERT_EQ(batch, Json::parse(R"({"ok":3})"));
  // t1's old text held this phrase, so an empty answer shows the update's trigger removed the old
  // index entry.
  EXPECT_EQ(call("db_query", {{"sql", search}, {"params", {"\"协议\""}}}), Json::parse(R"({"ok":[]})"));
  EXPECT_EQ(call("db_query", {{"sql", search}, {"params", {"\"远程协\""}}}), Json::parse(R"({"ok":[{"id":"t2"}]})"));
  ASSERT_EQ(call("db_exec", {{"sql", "UPDATE terms SET deleted_at = ? WHERE id = ?"}, {"params", {"2026-01-01", "t2"}}}),
            Json::parse(R"({"ok":1})"));
  // Setting deleted_at is enough to drop t2 from the results, so the triggers also take
  // soft-deleted rows out of the index.
  EXPECT_EQ(call("db_query", {{"sql", search}, {"params", {"\"远程协\""}}}), Json::parse(R"({"ok":[]})"));
  // t1 is still found by the part of its text the update kept.
  EXPECT_EQ(call("db_query", {{"sql", search}, {"params", {"\"api\""}}}), Json::parse(R"({"ok":[{"id":"t1"}]})"));
}

}  // namespace
