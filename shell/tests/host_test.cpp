// The headless command host as a user or a script meets it: a real process, stdin and stdout.
#include "process.h"
#include "test_support.h"
#include "json.h"

namespace fs = std::filesystem;
using vorlen::Json;

namespace {

// host runs the binary with XDG_DATA_HOME inside the temp dir, so each test gets its own database.
// lines parses one JSON value per stdout line and throws on any line that is not JSON.
class HostTest : public ::testing::Test {
 protected:
  vorlen::test::ProcessResult host(const std::string& input, std::map<std::string, std::string> env = {}) {
    env.emplace("XDG_DATA_HOME", (dir_.path() / "data").string());
    return vorlen::test::run_process({VORLEN_HOST_PATH}, input, env, dir_.str());
  }
  std::vector<Json> lines(const std::string& out) {
    std::vector<Json> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(Json::parse(line));
    return result;
  }
  vorlen::test::TempDir dir_;
};

// Ten input lines include one blank line, which gets no answer, so nine answers come back. Bad
// JSON, an unknown command, a wrongly typed argument and a request without cmd each get an err
// object, and the lines after them still run.
TEST_F(HostTest, AnswersOneLinePerRequestInOrderAndKeepsStdoutClean) {
  const auto r = host(
      R"J({"cmd":"db_exec","args":{"sql":"INSERT INTO kv(key, value) VALUES (?, ?)","params":["k","v"]}})J" "\n"
      "\n"
      R"({"cmd":"db_query","args":{"sql":"SELECT key, value FROM kv","params":[]}})" "\n"
      R"({"cmd":"db_info"})" "\n"
      "{oops\n"
      R"({"cmd":"db_vacuum","args":{}})" "\n"
      R"({"cmd":"db_query","args":{"sql":5,"params":[]}})" "\n"
      R"({"args":{}})" "\n"
      R"({"cmd":"db_batch","args":{"stmts":[["DELETE FROM kv",[]],["SELECT 1",[]]]}})" "\n"
      R"({"cmd":"db_query","args":{"sql":"SELECT COUNT(*) AS n FROM kv","params":[]}})" "\n");
  EXPECT_EQ(r.status, 0);
  const fs::path db = dir_.path() / "data" / "com.kelvane.desktop" / "vorlen.db";
  // stderr carries only the ready line naming the database path, and stdout carries only answers.
  EXPECT_EQ(r.err, "[vorlen] sqlite ready: " + db.string() + "\n");
  const auto answers = lines(r.out);
  ASSERT_EQ(answers.size(), 9u) << r.out;
  EXPECT_EQ(answers[0], Json::parse(R"({"ok":1})"));
  EXPECT_EQ(answers[1], Json::parse(R"({"ok":[{"key":"k","value":"v"}]})"));
  EXPECT_EQ(answers[2], Json::parse(R"({"ok":{"terms":0}})"));
  EXPECT_EQ(answers[3]["err"].get<std::string>().rfind("malformed request: ", 0), 0u);
  EXPECT_EQ(answers[4], Json::parse(R"({"err":"unknown command: db_vacuum"})"));
  EXPECT_EQ(answers[5], Json::parse(R"({"err":"invalid argument `sql` for command db_query: expected a string"})"));
  EXPECT_EQ(answers[6]["err"].get<std::string>().rfind("malformed request: ", 0), 0u);
  // The batch contains a SELECT, so it fails as a whole and its DELETE is rolled back. The count
  // that follows stays at 1.
  EXPECT_EQ(answers[7], Json::parse(R"({"err":"Execute returned results - did you mean to call query?"})"));
  EXPECT_EQ(answers[8], Json::parse(R"({"ok":[{"n":1}]})"));  // the batch's delete was undone
}

// Two separate host processes share one data folder. The second must read the first's row with its
// non-ASCII text intact.
TEST_F(HostTest, DataSurvivesARestart) {
  host(R"J({"cmd":"db_exec","args":{"sql":"INSERT INTO terms(id, term) VALUES ('t', '术语')","params":[]}})J" "\n");
  const auto r = host(R"({"cmd":"db_query","args":{"sql":"SELECT term FROM terms","params":[]}})" "\n");
  EXPECT_EQ(lines(r.out), std::vector<Json>{Json::parse(R"({"ok":[{"term":"术语"}]})")});
}

// A regular file sits where the data folder's parent should be, so creating the folder fails.
// stdout must stay empty, the error must name the folder, and nothing may be created.
TEST_F(HostTest, UnwritableDataFolderFailsClearlyAndCreatesNothing) {
  const fs::path blocker = dir_.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  const auto r = host(R"({"cmd":"db_info"})" "\n", {{"XDG_DATA_HOME", (blocker / "data").string()}});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot create the data folder " + (blocker / "data").string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(blocker / "data"));
}

TEST_F(HostTest, UnresolvableDataFolderNamesAppDataDir) {
  // run_process unsets a variable given an empty value, so XDG_DATA_HOME is gone and HOME is
  // relative. That leaves no usable data folder.
  const auto r = host(R"({"cmd":"db_info"})" "\n", {{"XDG_DATA_HOME", ""}, {"HOME", "relative"}});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind("app_data_dir: ", 0), 0u) << r.err;
}

// D-Bus is pointed at a socket that does not exist and DISPLAY is cleared, so no keyring is
// reachable. Both commands must fail with the keyring prefix, and the secret value must appear in
// neither stream.
TEST_F(HostTest, KeyringCommandsRejectClearlyWithoutAKeyring) {
  const auto r = host(R"({"cmd":"secret_get"})" "\n" R"({"cmd":"secret_set","args":{"value":"sk-do-not-echo"}})" "\n",
                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()},
                       {"DISPLAY", ""}});
  const auto answers = lines(r.out);
  ASSERT_EQ(answers.size(), 2u) << r.out;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.contains("err")) << a;
    EXPECT_EQ(a["err"].get<std::string>().rfind("system keyring unavailable: ", 0), 0u) << a;
  }
  EXPECT_EQ(r.out.find("sk-do-not-echo"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-do-not-echo"), std::string::npos);
}

}  // namespace
