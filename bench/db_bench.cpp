// Database benchmark: the db_query and db_batch commands on 10 000 glossary rows of about 2 KB,
// each against the raw SQLite cost of the same work measured in the same run.
// Build and run: cmake --build build/release --target bench   (README, "Benchmarks")
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "database.h"
#include "services.h"

namespace fs = std::filesystem;
using vorlen::Json;

namespace {

// The row count appears in the request size, in every rows/s figure and in the literal expected
// answer of db_batch.
constexpr int kRows = 10000;
// Each measurement is the fastest of this many runs, which reduces scheduler noise.
constexpr int kRounds = 3;

// The statement has 17 placeholders bound in order from id through deleted_at. dirty is the
// literal 1 on both the insert path and the update path. Each timed round starts from an empty
// database, so every row takes the insert path.
const char* kUpsert =
    "INSERT INTO terms(id, term, category_id, lang, fields, versions, version_meta, tags, pinned, "
    "created_at, updated_at, last_viewed_at, view_count, generation_ms, usage, error, deleted_at, dirty) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1) ON CONFLICT(id) DO UPDATE SET term=excluded.term, "
    "category_id=excluded.category_id, lang=excluded.lang, fields=excluded.fields, "
    "versions=excluded.versions, version_meta=excluded.version_meta, tags=excluded.tags, "
    "pinned=excluded.pinned, updated_at=excluded.updated_at, last_viewed_at=excluded.last_viewed_at, "
    "view_count=excluded.view_count, generation_ms=excluded.generation_ms, usage=excluded.usage, "
    "error=excluded.error, deleted_at=excluded.deleted_at, dirty=1";

// One entry as the storage adapter sends it: Markdown sections in Chinese and English.
Json row_params(int i) {
  // The array built below must follow the placeholder order of kUpsert. fields, versions, meta and
  // the usage object are nested JSON, which the raw path binds as serialised text. pinned is true
  // for every 17th row. error and deleted_at are null, so the query later in main returns all
  // rows.
  const std::string n = std::to_string(i);
  Json fields = {
      {"定义", "术语 " + n + " 指在分布式系统中用于协调多个节点状态的一种机制，它保证在部分节点失效时整体仍能给出一致的结果。"},
      {"通俗解释", "可以把它想成一群人投票决定晚饭吃什么：只要过半数同意，结果就算数，即使有人没来也不影响。"},
      {"例子", "- 在数据库集群中选出主节点\n- 在配置中心同步一份设置\n- 在日志复制时确认一条记录已经安全写入"},
      {"相关概念", "[[共识算法]]、[[副本]]、[[领导者选举]]、[[拜占庭容错]]"}};
  Json versions = {{"en", {{"Definition", "Term " + n + " is a mechanism that lets the nodes of a distributed system agree on a single value even when some of them fail."},
                           {"Plain explanation", "Think of a group voting on dinner: once a majority agrees, the choice stands even if someone is missing."},
                           {"Example", "- electing a leader in a database cluster\n- syncing one setting across replicas"}}}};
  Json meta = {{"en", {{"usage", {{"prompt_tokens", 412}, {"completion_tokens", 655}, {"total_tokens", 1067}}},
                       {"ms", 8123}, {"at", "2026-12-01T08:30:00.000Z"}}}};
  // The numeric prefix in the id makes every row's id unique, so no two upserts collide.
  return Json::array({"id-" + n + "-5f0c7c1e-8a4b-4e55-9d7e-1c2b3a4d5e6f", "consensus " + n, "concept", "zh",
                      fields, versions, meta, Json::array({"分布式", "算法"}), i % 17 == 0,
                      "2026-11-30T10:00:00.000Z", "2026-12-01T08:30:00.000Z", "2026-12-02T09:00:00.000Z",
                      i % 9, 7350 + i % 100,
                      Json{{"prompt_tokens", 380}, {"completion_tokens", 702}, {"total_tokens", 1082}},
                      nullptr, nullptr});
}

// The work is repeated kRounds times and the shortest wall-clock time in seconds is returned. Any
// work that must start from the same state has to reset that state inside the callback.
double seconds(const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Deletes the database file together with its -wal and -shm companions, so that nothing from an
// earlier round survives. It then opens a connection, applies the schema and wraps the connection
// in a Database.
std::unique_ptr<vorlen::db::Database> fresh(const fs::path& path) {
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(path.string() + s);
  auto c = vorlen::db::open_connection(path.string());
  vorlen::db::bring_schema_up_to_date(c.get());
  return std::make_unique<vorlen::db::Database>(std::move(c));
}

// Throughput is kRows divided by the time. A ratio above 1 means the command path is slower: for
// example, 500 ms against 250 ms prints 2.00x.
void report(const char* what, double command, double raw) {
  std::printf("%-34s %9.1f ms %10.0f rows/s | raw SQLite %8.1f ms %10.0f rows/s | ratio %.2fx\n", what,
              command * 1e3, kRows / command, raw * 1e3, kRows / raw, command / raw);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vorlen-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable array rather than
  // a string literal.
  const fs::path dir = mkdtemp(pattern);

  // The same rows are kept twice: as parameter arrays for the raw loop, and as [sql, params] pairs
  // inside one request. The request is serialised once, outside any timing.
  std::vector<Json> params;
  Json stmts = Json::array();
  for (int i = 0; i < kRows; ++i) {
    params.push_back(row_params(i));
    stmts.push_back(Json::array({kUpsert, params.back()}));
  }
  const std::string batch_request = vorlen::to_text(Json{{"stmts", stmts}});
  std::printf("rows: %d, request %.1f MB, ~%zu bytes per row as stored\n", kRows,
              batch_request.size() / 1e6, (batch_request.size() - 0) / kRows);

  // Command path: request text parsed, arguments checked, statements run, answer serialised.
  vorlen::Services services;
  // The callback given to the dispatcher runs each function it receives immediately on the calling
  // thread.
  vorlen::CommandTable table = vorlen::make_command_table(services);
  vorlen::TaskRunner workers(0);
  vorlen::Dispatcher dispatcher(table, workers, [](std::function<void()> f) { f(); });
  // db is declared outside the lambda so that the database filled by the last batch round
  // survives. The query measurements run against it.
  std::unique_ptr<vorlen::db::Database> db;
  const double batch_cmd = seconds([&] {
    db = fresh(dir / "command.db");
    services.database = db.get();
    // Parsing the request text is inside the timed region, so the command figure includes the cost
    // of parsing JSON.
    const std::string answer = dispatcher.invoke_now("db_batch", Json::parse(batch_request));
    // Any answer other than the exact success text aborts the benchmark, so a failed batch can
    // never be reported as a fast one.
    if (answer != R"({"ok":10000})") std::abort();
  });

  // Raw: one transaction, one prepared statement rebound per row with the same values.
  std::vector<std::vector<std::string>> texts(kRows);
  // Text forms are built before timing starts. They must outlive every round, because they are
  // bound with SQLITE_STATIC, which makes SQLite read the caller's buffer instead of copying it.
  for (int i = 0; i < kRows; ++i)
    for (const auto& p : params[i]) texts[i].push_back(p.is_string() ? p.get<std::string>() : vorlen::to_text(p));
  const double batch_raw = seconds([&] {
    auto raw_db = fresh(dir / "raw.db");
    // locked hands the connection's sqlite3 handle to the callback; the callback's return value is
    // not used here.
    raw_db->locked([&](sqlite3* c) {
      // A single explicit transaction means the 10 000 steps commit once, matching the work of one
      // batch.
      sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(c, kUpsert, -1, &st, nullptr);
      for (int i = 0; i < kRows; ++i) {
        const Json& p = params[i];
        // SQLite parameters are numbered from 1, hence k + 1. Null binds NULL, and integers and
        // booleans bind as int64 (true becomes 1). Strings and nested objects bind as the text
        // prepared earlier. Every index is rebound on every row, so no value is carried over from
        // the previous row.
        for (int k = 0; k < static_cast<int>(p.size()); ++k) {
          if (p[k].is_null()) sqlite3_bind_null(st, k + 1);
          else if (p[k].is_number_integer() || p[k].is_boolean()) sqlite3_bind_int64(st, k + 1, p[k].is_boolean() ? p[k].get<bool>() : p[k].get<int64_t>());
          else sqlite3_bind_text(st, k + 1, texts[i][k].data(), static_cast<int>(texts[i][k].size()), SQLITE_STATIC);
        }
        if (sqlite3_step(st) != SQLITE_DONE) std::abort();
        // Resetting keeps the compiled statement for the next row, so the SQL is prepared only
        // once per round.
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
      return 0;
    });
  });
  report("db_batch, 10 000 upserts", batch_cmd, batch_raw);

  // All rows have deleted_at NULL, so this query returns every row.
  const Json query_args = {{"sql", "SELECT * FROM terms WHERE deleted_at IS NULL"}, {"params", Json::array()}};
  size_t answer_bytes = 0;
  // The answer's length is kept so the size of the JSON can be compared with the raw column bytes.
  const double query_cmd = seconds([&] { answer_bytes = dispatcher.invoke_now("db_query", query_args).size(); });
  size_t raw_bytes = 0;
  // raw_bytes is cleared each round so that only one pass over the rows is counted.
  const double query_raw = seconds([&] {
    raw_bytes = 0;
    db->locked([&](sqlite3* c) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(c, "SELECT * FROM terms WHERE deleted_at IS NULL", -1, &st, nullptr);
      const int columns = sqlite3_column_count(st);
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int k = 0; k < columns; ++k) {
          // Fetching each column as text converts numbers the way a text answer would, so the byte
          // count that follows measures text lengths.
          sqlite3_column_text(st, k);
          raw_bytes += static_cast<size_t>(sqlite3_column_bytes(st, k));
        }
      sqlite3_finalize(st);
      return 0;
    });
  });
  report("db_query, 10 000 rows", query_cmd, query_raw);
  std::printf("db_query answer %.1f MB of JSON for %.1f MB of column data\n", answer_bytes / 1e6, raw_bytes / 1e6);

  // Removes both databases together with their companion files.
  fs::remove_all(dir);
  return 0;
}
