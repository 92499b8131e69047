#include <fstream>
#include <map>

#include "setup.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

vorlen::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Setup, DataFolderFollowsXdgDataHomeThenHome) {
  EXPECT_EQ(vorlen::resolve_data_dir(env_of({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}})),
            "/x/data/com.kelvane.desktop");
  EXPECT_EQ(vorlen::resolve_data_dir(env_of({{"HOME", "/home/u"}})),
            "/home/u/.local/share/com.kelvane.desktop");
  // A relative XDG_DATA_HOME is not valid and is ignored.
  EXPECT_EQ(vorlen::resolve_data_dir(env_of({{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}})),
            "/home/u/.local/share/com.kelvane.desktop");
  try {
    vorlen::resolve_data_dir(env_of({{"HOME", "relative/home"}}));
    FAIL() << "expected app_data_dir failure";
  } catch (const vorlen::SetupError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("app_data_dir: ", 0), 0u) << e.what();
  }
}

TEST(Setup, CreatesFolderAndDatabaseAndPrintsTheReadyLine) {
  vorlen::test::TempDir dir;
  const fs::path data_home = dir.path() / "a" / "b";
  std::ostringstream out;
  const auto result = vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", data_home.string()}}));
  const fs::path db = data_home / "com.kelvane.desktop" / "vorlen.db";
  EXPECT_EQ(out.str(), "[vorlen] sqlite ready: " + db.string() + "\n");
  EXPECT_EQ(result.database_path, db.string());
  EXPECT_TRUE(fs::is_regular_file(db));
  EXPECT_EQ(result.database->info(), vorlen::Json::parse(R"({"terms":0})"));
}

TEST(Setup, UnwritableParentFailsAndCreatesNothing) {
  // A file in the way fails for every user, root included (permission bits would not).
  vorlen::test::TempDir dir;
  const fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  std::ostringstream out;
  EXPECT_THROW(vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", (blocker / "sub").string()}})),
               vorlen::SetupError);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(fs::is_regular_file(blocker));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Setup, DatabaseThatCannotBeOpenedFailsAndLeavesWhatWasThere) {
  vorlen::test::TempDir dir;
  // A folder where the database file should be: it cannot be opened as a database.
  const fs::path home = dir.path() / "home";
  const fs::path app = home / "com.kelvane.desktop";
  fs::create_directories(app / "vorlen.db");
  std::ostringstream out;
  try {
    vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", home.string()}}));
    FAIL() << "expected failure";
  } catch (const vorlen::SetupError& e) {
    EXPECT_NE(std::string(e.what()).find("vorlen.db"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(app / "vorlen.db"));  // what was there before stays
  EXPECT_EQ(out.str(), "");
}

TEST(Setup, FileThatIsNotADatabaseFailsAndIsLeftAlone) {
  vorlen::test::TempDir dir;
  const fs::path app = dir.path() / "com.kelvane.desktop";
  fs::create_directories(app);
  std::ofstream(app / "vorlen.db") << std::string(4096, 'z');
  std::ostringstream out;
  try {
    vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", dir.str()}}));
    FAIL() << "expected failure";
  } catch (const vorlen::SetupError& e) {
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::file_size(app / "vorlen.db"), 4096u);
}

#if VORLEN_TEST_BUILD
// Test builds let a test cap the database or make it read-only through the environment, so the
// page's handling of a full disk or a read-only file can be tried on a real file.
TEST(Setup, TestBuildsCapTheDatabaseOrMakeItReadOnlyFromTheEnvironment) {
  const std::string big = "'" + std::string(200000, 'x') + "'";
  const std::string insert = "INSERT INTO kv(key, value) VALUES (?, " + big + ")";
  {
    vorlen::test::TempDir dir;
    std::ostringstream out;
    auto capped = vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", dir.str()}, {"VORLEN_TEST_MAX_PAGES", "40"}}));
    try {
      capped.database->exec(insert, vorlen::Json::array({"a"}));
      FAIL() << "expected a full database";
    } catch (const vorlen::CommandError& e) {
      EXPECT_STREQ(e.what(), "database or disk is full");
    }
    EXPECT_EQ(capped.database->exec("INSERT INTO kv(key, value) VALUES ('small', 'v')", vorlen::Json::array()), 1);
  }
  {
    vorlen::test::TempDir dir;
    std::ostringstream out;
    auto read_only = vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", dir.str()}, {"VORLEN_TEST_READ_ONLY", "1"}}));
    try {
      read_only.database->exec("INSERT INTO kv(key, value) VALUES ('k', 'v')", vorlen::Json::array());
      FAIL() << "expected a read-only database";
    } catch (const vorlen::CommandError& e) {
      EXPECT_STREQ(e.what(), "attempt to write a readonly database");
    }
    EXPECT_EQ(read_only.database->info(), vorlen::Json::parse(R"({"terms":0})"));
  }
  {
    vorlen::test::TempDir dir;
    std::ostringstream out;
    auto plain = vorlen::run_setup(out, env_of({{"XDG_DATA_HOME", dir.str()}, {"VORLEN_TEST_MAX_PAGES", "4x"}}));
    EXPECT_EQ(plain.database->exec(insert, vorlen::Json::array({"a"})), 1) << "a malformed limit is ignored";
  }
}
#endif

}  // namespace
