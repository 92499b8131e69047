// A database file that cannot be opened or read, as a user with a damaged disk meets it: the
// setup step says which file and why, nothing of the file changes, what can be read is salvaged
// row by row, and the file can be moved aside (kept) for a new one.
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "bridge.h"
#include "damage.h"
#include "command_table.h"
#include "setup.h"
#include "test_support.h"

namespace {

using vorlen::Json;
namespace fs = std::filesystem;

// Reads the whole file. Used to show that setup, salvage and closing the shell left every byte as
// it was.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// in|out mode opens the file without truncating it, so only the given bytes are replaced.
void overwrite(const fs::path& p, size_t offset, const std::string& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fixed seed gives the same bytes on every run; the char cast keeps the low byte of each draw.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class DamagedDatabase : public ::testing::Test {
 protected:
  // Only XDG_DATA_HOME is answered, pointing into the temporary directory; every other variable
  // reads as unset.
  vorlen::EnvLookup env() const {
    return [home = dir_.str()](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_DATA_HOME") return home;
      return std::nullopt;
    };
  }
  fs::path folder() const { return dir_.path() / "com.kelvane.desktop"; }
  fs::path file() const { return folder() / "vorlen.db"; }

  // A glossary of `n` entries as the app leaves it after a clean exit; every fifth soft-deleted.
  void make_glossary(int n) {
    std::ostringstream ready;
    auto setup = vorlen::run_setup(ready, env());
    Json stmts = Json::array();
    for (int i = 0; i < n; ++i) {
      // Each statement is a [sql, params] pair, as batch expects. fields holds one 700-character
      // value whose letter cycles with i, making rows large enough that 300 of them span many
      // pages. i % 5 == 4 soft-deletes ids 4, 9, 14 and so on, so 40 entries leave 32 live, 30
      // leave 24 and 300 leave 240.
      stmts.push_back(Json::array({"INSERT INTO terms(id, term, category_id, fields, deleted_at) VALUES (?, ?, 'term', ?, ?)",
                                   Json::array({"id-" + std::to_string(i), "term " + std::to_string(i),
                                                Json{{"定义", std::string(700, 'a' + i % 26)}}.dump(),
                                                i % 5 == 4 ? Json("2026-01-01T00:00:00.000Z") : Json(nullptr)})}));
    }
    setup.database->batch(stmts);
  }

  // Runs the setup step, as another user than root when `unprivileged` (root writes anything);
  // "ok", or the damage kind, a tab and the path it names.
  std::string setup_outcome(bool unprivileged) {
    // Runs setup in a forked child, so dropping to another user never touches the test process;
    // the outcome comes back through a pipe.
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      // Only root is switched to nobody, because root writes anything. Exit codes 3 and 4 mark a
      // failed identity switch or a failed write, and the parent's status check fails on them.
      if (unprivileged && geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
      }
      std::string result;
      try {
        std::ostringstream ready;
        vorlen::run_setup(ready, env());
        result = "ok";
      } catch (const vorlen::SetupError& e) {
        // Without damage details the line starts with "error", which never equals an expected kind
        // line.
        result = e.damage ? std::string(vorlen::kind_name(e.damage->kind)) + "\t" + e.damage->path : std::string("error\t") + e.what();
      }
      if (write(out[1], result.data(), result.size()) < 0) _exit(4);
      // _exit ends the child without running the exit handlers and destructors copied from the
      // test process.
      _exit(0);
    }
    // The parent closes its write end, so read sees end of file once the child exits.
    close(out[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit with code 0 passes; codes 3 and 4 fail here.
    EXPECT_EQ(status, 0);
    return result;
  }

  // Lets another user into the profile, as a desktop's own files would be.
  void hand_to_other_user() {
    // A non-root run already obeys the permission bits as the owner, so nothing needs handing
    // over.
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The temporary directory gets only execute rights for others, enough for nobody to reach the
    // folder. Folder and file then belong to nobody, so the owner bits set later bind that user.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& p : {folder(), file()}) ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  vorlen::test::TempDir dir_;
};

TEST_F(DamagedDatabase, SetupNamesTheFileAndWhyAndChangesNothing) {
  // Keeps a connection opened by a damage step open through the setup run; sqlite3_close accepts a
  // null handle.
  struct Holder {
    sqlite3* db = nullptr;
    ~Holder() { sqlite3_close(db); }
  };
  struct Case {
    const char* name;
    std::function<void(Holder&)> damage;
    bool unprivileged;
    const char* kind;
  };
  // Random bytes over the whole file or its first 100 bytes, the header, give not-a-database.
  // Bytes 100 to 4095, the rest of the first page, give corrupt. The read-only cases run as
  // another user, and the locked case holds an exclusive transaction on a second connection.
  const Case cases[] = {
      {"not a database", [&](Holder&) { std::ofstream(file(), std::ios::binary | std::ios::trunc) << random_bytes(8192, 1); },
       false, "not-a-database"},
      {"header garbled", [&](Holder&) { overwrite(file(), 0, random_bytes(100, 2)); }, false, "not-a-database"},
      {"schema page garbled", [&](Holder&) { overwrite(file(), 100, random_bytes(3996, 3)); }, false, "corrupt"},
      {"read-only file",
       [&](Holder&) {
         hand_to_other_user();
         fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       true, "read-only"},
      {"read-only folder",
       [&](Holder&) {
         hand_to_other_user();
         fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
       },
       true, "read-only"},
      {"locked by another program",
       [&](Holder& h) {
         ASSERT_EQ(sqlite3_open(file().c_str(), &h.db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(h.db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE meta SET value=value",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       },
       false, "locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly made glossary.
    fs::remove_all(folder());
    make_glossary(40);
    Holder holder;
    c.damage(holder);
    // The snapshot is taken after the damage and before setup runs.
    const std::string before = bytes_of(file());
    EXPECT_EQ(setup_outcome(c.unprivileged), std::string(c.kind) + "\t" + file().string());
    EXPECT_EQ(bytes_of(file()), before) << "the file changed";
    // Gives the owner back write access so the next case can delete and rebuild; add leaves the
    // other bits in place.
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
}

// One page of the entry table is garbled: the file opens, and the page's first read fails.
class CorruptEntryPage : public DamagedDatabase {
 protected:
  // Finds the 21st leaf page of the terms table through the dbstat table and overwrites it with
  // random bytes, so rows both before and after it stay readable.
  void SetUp() override {
    make_glossary(300);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT pageno FROM dbstat WHERE name = 'terms' AND pagetype = 'leaf' ORDER BY pageno "
                                 "LIMIT 1 OFFSET 20",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int64_t page = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Page numbers start at 1, and the offset assumes 4096-byte pages: page 30 would start at byte
    // 29 × 4096 = 118784.
    overwrite(file(), static_cast<size_t>((page - 1) * 4096), random_bytes(4096, 7));
    before_ = bytes_of(file());
  }

  // The shell as main() puts it together.
  void open_shell() {
    std::ostringstream ready;
    auto setup = vorlen::run_setup(ready, env());
    // slot_ takes the database over, and services_ points into it.
    slot_ = {setup.data_dir, setup.database_path, std::move(setup.database), std::nullopt};
    services_.database = slot_.database.get();
    services_.slot = &slot_;
    services_.show_damage = [this] { ++shown_; };
    // Runs setup afresh with the same environment.
    services_.reopen_database = [this] {
      std::ostringstream again;
      return vorlen::run_setup(again, env());
    };
    // The dispatcher has no workers and runs posted tasks at once; the tests go through
    // invoke_now.
    table_ = vorlen::make_command_table(services_);
    dispatcher_ = std::make_unique<vorlen::Dispatcher>(table_, workers_, [](std::function<void()> f) { f(); });
  }
  void close_shell() {
    // The dispatcher goes before the slot, since services_ holds a plain pointer into slot_.
    dispatcher_.reset();
    slot_ = {};
  }
  Json call(const std::string& name, const Json& args = Json::object()) {
    return Json::parse(dispatcher_->invoke_now(name, args));
  }

  std::string before_;
  vorlen::DatabaseSlot slot_;
  vorlen::Services services_;
  vorlen::CommandTable table_;
  vorlen::TaskRunner workers_{0};
  std::unique_ptr<vorlen::Dispatcher> dispatcher_;
  int shown_ = 0;
};

TEST_F(CorruptEntryPage, TheFailedLoadIsReportedAndTheFileIsLeftAsItWas) {
  open_shell();
  // No damage is known before a failure is reported.
  EXPECT_EQ(call("db_damage"), Json::parse(R"({"ok":null})"));
  // Loading live entries reaches the garbled page and fails; the error text is reused below.
  const Json load = call("db_query", {{"sql", "SELECT * FROM terms WHERE deleted_at IS NULL"}, {"params", Json::array()}});
  ASSERT_TRUE(load.contains("err")) << load.dump().substr(0, 200);
  // The report shows the damage once and records kind corrupt with the reported message.
  EXPECT_EQ(call("db_report_damage", {{"error", load["err"]}}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(call("db_damage"), (Json{{"ok", {{"path", file().string()}, {"kind", "corrupt"}, {"message", load["err"]}}}}));
  // From now on nothing reaches the file through the page's commands.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"db_exec", {{"sql", "INSERT INTO kv(key, value) VALUES ('k', 'v')"}, {"params", Json::array()}}},
           {"db_batch", {{"stmts", Json::array()}}},
           {"db_query", {{"sql", "SELECT 1"}, {"params", Json::array()}}},
           {"db_info", Json::object()}}) {
    // Each of the page's database commands now refuses with the stored message.
    EXPECT_EQ(call(name, args), (Json{{"err", "the database cannot be used: " + load["err"].get<std::string>()}})) << name;
  }
  // What can still be read: every live entry outside the garbled page.
  const Json salvaged = call("db_salvage");
  ASSERT_TRUE(salvaged.contains("ok")) << salvaged.dump().substr(0, 200);
  const Json& rows = salvaged["ok"];
  EXPECT_GT(rows.size(), 200u);
  EXPECT_LT(rows.size(), 240u);  // 240 live entries, some of them on the garbled page
  std::set<std::string> ids;
  for (const Json& r : rows) {
    EXPECT_TRUE(r["deleted_at"].is_null());
    // "id-17".substr(3) is "17", so its term must be "term 17"; no row mixes fields from different
    // entries.
    EXPECT_EQ(r["term"], "term " + r["id"].get<std::string>().substr(3));
    ids.insert(r["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), rows.size());
  // id-298 is the last live entry, since 299 % 5 == 4 soft-deleted id-299.
  EXPECT_TRUE(ids.count("id-0") && ids.count("id-298")) << "rows before and after the page";
  close_shell();
  // Closing the shell wrote nothing to the damaged file.
  EXPECT_EQ(bytes_of(file()), before_) << "the file changed";
}

TEST_F(CorruptEntryPage, MovingAsideKeepsTheFileAndStartsANewOne) {
  open_shell();
  call("db_report_damage", {{"error", "database disk image is malformed"}});
  const Json moved = call("db_move_aside");
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  // The moved file stays in the same folder, and its name starts with the damaged prefix.
  const fs::path aside = moved["ok"]["movedTo"].get<std::string>();
  EXPECT_EQ(aside.parent_path(), folder());
  EXPECT_EQ(aside.filename().string().rfind("vorlen.damaged-", 0), 0u) << aside;
  EXPECT_EQ(bytes_of(aside), before_);
  // The app goes on with a new, empty database at the usual place.
  EXPECT_EQ(call("db_damage"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("db_info"), Json::parse(R"({"ok":{"terms":0}})"));
  EXPECT_EQ(call("db_exec", {{"sql", "INSERT INTO kv(key, value) VALUES ('k', 'v')"}, {"params", Json::array()}}),
            Json::parse(R"({"ok":1})"));
  close_shell();
  // Working with the new database never touches the moved file.
  EXPECT_EQ(bytes_of(aside), before_);
}

TEST_F(DamagedDatabase, MovingAsideNeverReplacesAFile) {
  fs::create_directories(folder());
  // Every call gets the same time, so names built from it would collide without numbering.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> names;
  for (const char* content : {"first", "second", "third"}) {
    std::ofstream(file(), std::ios::binary) << content;
    // Each file gets a -wal companion, which must move along with it.
    std::ofstream(file().string() + "-wal", std::ios::binary) << content << "-wal";
    names.push_back(vorlen::move_aside(file().string(), now));
  }
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
  EXPECT_EQ(bytes_of(names[0]), "first");
  EXPECT_EQ(bytes_of(names[1]), "second");
  EXPECT_EQ(bytes_of(names[2]), "third");
  EXPECT_EQ(bytes_of(names[2] + "-wal"), "third-wal");  // the journal goes with its file
  EXPECT_FALSE(fs::exists(file()));
  // find returns size - 7 only if the name ends exactly in the 7 characters " (2).db".
  EXPECT_EQ(fs::path(names[1]).filename().string().find(" (2).db"), fs::path(names[1]).filename().string().size() - 7);
  // In a read-only folder a non-root move fails with CommandError and leaves the file where it
  // was.
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() != 0) {  // root renames in a read-only folder all the same
    EXPECT_THROW(vorlen::move_aside(names[0], now), vorlen::CommandError);
    EXPECT_TRUE(fs::exists(names[0]));
  }
  // Gives the folder back to its owner so the temporary directory can be removed.
  fs::permissions(folder(), fs::perms::owner_all);
}

TEST_F(DamagedDatabase, SalvageReadsALockedOrReadOnlyFileWithoutWritingIt) {
  make_glossary(30);
  const std::string before = bytes_of(file());
  // Read-only for everyone; 30 entries with 6 soft-deleted leave 24 live rows.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto rows = vorlen::salvage_terms(file().string());
  EXPECT_EQ(rows.row_count(), 24u);  // every fifth was soft-deleted
  EXPECT_EQ(rows.columns().front(), "id");
  EXPECT_EQ(rows.columns().size(), 20u);  // every column of the terms table, the source too
  // Gives the owner write access back so a second connection can open the file and lock it.
  fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &holder), SQLITE_OK);
  // While this connection holds an exclusive transaction, salvage still returns all 24 rows.
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 1 FROM terms", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(vorlen::salvage_terms(file().string()).row_count(), 24u);
  sqlite3_close(holder);
  // Neither salvage run changed a byte of the file.
  EXPECT_EQ(bytes_of(file()), before);
  // Nothing to read at all is an error with the engine's words.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << random_bytes(4096, 9);
  EXPECT_THROW(vorlen::salvage_terms(file().string()), vorlen::CommandError);
}

}  // namespace
