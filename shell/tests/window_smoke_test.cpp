// The real vorlen window under the test display, driven through WebKitWebDriver: the app is
// started by the test with WEBKIT_INSPECTOR_SERVER set (test builds allow automation) and the
// driver attaches with --target. Screenshots go to $VORLEN_ARTIFACTS.
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "test_support.h"
#include "webdriver_client.h"

// The POSIX process environment, copied into the child by spawn.
extern char** environ;
namespace fs = std::filesystem;
using vorlen::Json;

namespace {

// Each character in the alphabet adds 6 bits to val. bits starts at -8, so the first byte comes
// out after two characters (bits = 4) as the top 8 of the 12 bits held. Characters outside the
// alphabet, such as '=' padding and line breaks, are skipped, so padding adds no bytes.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const size_t pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The extra_env entries come before the inherited ones. The char pointers point into env_strings,
// which outlive the posix_spawn call. The child gets stdin from /dev/null, and its stdout and
// stderr go to files that are truncated first.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& out_file, const std::string& err_file) {
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e; ++e) env_strings.push_back(*e);
  std::vector<char*> env, args;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path. pid stays -1 if nothing was
  // started, and the caller can assert on that.
  posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` up to `seconds`; its exit status, or -1 (then it is killed).
int wait_exit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Polls every 100 ms, and once more after the last sleep, so a condition that came true during
// that sleep still counts.
template <class Pred>
bool eventually(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The command runs through the shell. Callers add 2>&1 so that error text ends up in the string
// they print when an expectation fails.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// HOME and the XDG folders point into each test's own temporary folder. The app's data, its
// downloads and the record of links it handed to the desktop therefore stay there.
class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window tests need an X display. Without one they are skipped, not failed.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display; scripts/test.sh provides one";
    const char* artifacts = std::getenv("VORLEN_ARTIFACTS");
    // With no VORLEN_ARTIFACTS set, screenshots go inside the temporary folder.
    artifacts_ = artifacts ? fs::path(artifacts) : dir_.path() / "artifacts";
    fs::create_directories(artifacts_);
    home_ = dir_.path() / "home";
    data_home_ = home_ / "data";
    config_home_ = home_ / "config";
    downloads_ = home_ / "Saved";
    fs::create_directories(config_home_);
    // Downloads go to XDG_DOWNLOAD_DIR; links to the web go to the default https handler,
    // here a script that records what it was asked to open.
    std::ofstream(config_home_ / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads_.string() << "\"\n";
    opened_ = home_ / "opened.txt";
    const fs::path opener = home_ / "record-uri.sh";
    // The fake browser appends its first argument as a line to opened_. The navigation checks read
    // that file.
    std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << opened_.string() << "'\n";
    // owner_all makes the script executable, which the desktop entry's Exec line needs.
    fs::permissions(opener, fs::perms::owner_all);
    fs::create_directories(data_home_ / "applications");
    // %u hands the opened URI to the script. The entry claims https, http and mailto, but not
    // file, so a file: link has no handler here.
    std::ofstream(data_home_ / "applications" / "vorlen-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << opener.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
    // mimeapps.list makes the recording script the default for the three schemes, so web and mail
    // links opened by the app end up in opened_.
    std::ofstream(config_home_ / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=vorlen-test-browser.desktop\n"
        << "x-scheme-handler/http=vorlen-test-browser.desktop\nx-scheme-handler/mailto=vorlen-test-browser.desktop\n";
  }

  vorlen::test::TempDir dir_;
  fs::path artifacts_, home_, data_home_, config_home_, downloads_, opened_;
};

// One scenario in a fixed order: start the app, attach the driver, call the bridge, stream large
// results, check the native window, follow links, download, and close. The database is checked
// after exit. Later stages use the session path s and the window id found earlier.
TEST_F(WindowSmoke, StartsServesThePageAnswersTheBridgeAndExitsZeroWhenClosed) {
  // The inspector port is chosen before the app starts. The app gets it through
  // WEBKIT_INSPECTOR_SERVER, and the driver attaches to it with --target.
  const int inspector = vorlen::test::free_port();
  const std::string out_file = (dir_.path() / "vorlen.out").string(),
                    err_file = (dir_.path() / "vorlen.err").string();
  const pid_t app = spawn({VORLEN_APP_PATH},
                          {"HOME=" + home_.string(), "XDG_DATA_HOME=" + data_home_.string(),
                           "XDG_CONFIG_HOME=" + config_home_.string(),
                           "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector)},
                          out_file, err_file);
  // spawn returns -1 when nothing was started.
  ASSERT_GT(app, 0);

  // The ready line, the data folder and the database.
  const fs::path db = data_home_ / "com.kelvane.desktop" / "vorlen.db";
  // stdout is compared as a whole, so the wait succeeds only once this single line has been
  // printed and nothing else.
  const std::string ready = "[vorlen] sqlite ready: " + db.string() + "\n";
  ASSERT_TRUE(eventually([&] { return vorlen::test::slurp(out_file) == ready; }, 30))
      << "stdout: " << vorlen::test::slurp(out_file) << "\nstderr: " << vorlen::test::slurp(err_file);
  EXPECT_TRUE(fs::is_regular_file(db));
  // The driver can attach only once the app's inspector server accepts connections.
  ASSERT_TRUE(eventually([&] { return vorlen::test::port_open(inspector); }, 30));

  const int driver_port = vorlen::test::free_port();
  const pid_t driver = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port),
                              "--target=127.0.0.1:" + std::to_string(inspector)},
                             {}, (dir_.path() / "driver.out").string(), (dir_.path() / "driver.err").string());
  ASSERT_TRUE(eventually([&] { return vorlen::test::port_open(driver_port); }, 20));
  vorlen::test::WebDriver wd(driver_port);
  // An empty browserOptions object is enough for the driver to attach to the running app. The
  // session's sessionId builds every later path.
  const Json session = wd.call("POST", "/session",
                               {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", Json::object()}}}}}});
  const std::string s = "/session/" + session["sessionId"].get<std::string>();
  EXPECT_EQ(session["capabilities"]["browserName"], "Vorlen");

  // The page is the app's own document at the fixed origin.
  ASSERT_TRUE(eventually([&] { return wd.call("POST", s + "/execute/sync",
                                              {{"script", "return document.readyState"}, {"args", Json::array()}}) == "complete"; }, 30));
  // Checked once readyState is complete: the page stayed on the app's own document.
  EXPECT_EQ(wd.call("GET", s + "/url"), "vorlen://app/index.html");

  // An async script gets its callback as the last argument. Any rejection is turned into a {
  // failed } object, checked at the end, so a failing bridge call shows its text instead of ending
  // in a driver timeout.
  const Json out = wd.call("POST", s + "/execute/async", {{"args", Json::array()}, {"script", R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const out = {};
      const b = window.shellBridge;
      out.origin = location.origin;
      out.secure = window.isSecureContext;
      out.version = await b.app.getVersion();
      out.info = await b.core.invoke("db_info");
      try { await b.core.invoke("no_such_command"); } catch (e) { out.unknown = e; out.unknownType = typeof e; }
      try { await b.core.invoke("db_query", { sql: "SELECT 1" }); } catch (e) { out.missing = e; }
      try { await b.core.invoke("db_exec", { sql: 1, params: [] }); } catch (e) { out.wrongType = e; }
      out.exec = await b.core.invoke("db_exec", { sql: "INSERT INTO kv(key, value) VALUES (?, ?)", params: ["smoke", { a: 1 }] });
      // Writes fired without waiting land in the order sent.
      const upsert = "INSERT INTO kv(key, value) VALUES ('order', ?) ON CONFLICT(key) DO UPDATE SET value = value || excluded.value";
      await Promise.all(["1", "2", "3", "4"].map((v) => b.core.invoke("db_exec", { sql: upsert, params: [v] })));
      out.order = await b.core.invoke("db_query", { sql: "SELECT value FROM kv WHERE key = 'order'", params: [] });
      try { out.secret = await b.core.invoke("secret_get"); } catch (e) { out.secret = "rejected: " + e; }
      localStorage.setItem("smoke", "kept");
      out.storage = localStorage.getItem("smoke");
      out.module = await import("/core/deploy.js").then((m) => typeof m.RELAY_URL);
      out.fetched = (await fetch("/index.html")).headers.get("content-type");
      const packed = await new Response(new Blob([new Uint8Array([0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00])])
        .stream().pipeThrough(new DecompressionStream("deflate-raw"))).text();
      out.inflated = packed;
      return out;
    })().then(done, (e) => done({ failed: String(e) }));
  )JS"}});
  EXPECT_EQ(out["origin"], "vorlen://app");
  EXPECT_EQ(out["secure"], true);
  EXPECT_EQ(out["version"], "0.1.0");
  // A fresh database: db_info reports 0 terms.
  EXPECT_EQ(out["info"], Json::parse(R"({"terms":0})"));
  // Bridge rejections arrive as plain strings that name the command, and for bad arguments also
  // the argument.
  EXPECT_EQ(out["unknown"], "unknown command: no_such_command");
  EXPECT_EQ(out["unknownType"], "string");
  EXPECT_EQ(out["missing"], "command db_query missing required argument `params`");
  EXPECT_EQ(out["wrongType"], "invalid argument `sql` for command db_exec: expected a string");
  EXPECT_EQ(out["exec"], 1);
  // The four upserts are sent without waiting. Their values append to one row, so "1234" shows
  // they ran in the order they were sent.
  EXPECT_EQ(out["order"], Json::parse(R"([{"value":"1234"}])"));
  // secret_get may resolve with null or a string. A rejection is turned into a "rejected: ..."
  // string, so either outcome passes.
  EXPECT_TRUE(out["secret"].is_null() || out["secret"].is_string()) << out["secret"];
  EXPECT_EQ(out["storage"], "kept");
  EXPECT_EQ(out["module"], "string");
  EXPECT_EQ(out["fetched"], "text/html; charset=utf-8");
  EXPECT_EQ(out["inflated"], "hello");
  // Set only when the script itself rejected. Printing the whole object shows which fields were
  // filled in.
  EXPECT_FALSE(out.contains("failed")) << out;

  // A large row result reaches the page in framed parts (a smaller one in one frame); the rows
  // the page gets are the ones the command host prints for the same query, cell for cell.
  const std::string large_sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "SELECT i, '词条 ' || i || ' 😀 \"quoted\" \\back\\slash' || char(10) || 'line' || char(8232) || char(9, 1) AS text, "
      "CAST(x'41ff42e4b8' AS TEXT) || i AS broken, CAST(x'610062' AS TEXT) AS nul, replace(hex(zeroblob(120)), '00', '中文') AS wide, "
      "i * 0.25 AS quarter, 9007199254740993 + i AS big, NULL AS absent, x'00ff' AS blob, 9e999 AS inf, "
      "'x' AS \"__proto__\", i * 2 AS text FROM n";
  // The same query goes to the command host process as one JSON line on stdin. It uses its own
  // data folder, so the app's database is not touched. Its output line is what the page's rows
  // must match.
  const auto hosted = vorlen::test::run_process(
      {VORLEN_HOST_PATH},
      vorlen::to_text(Json{{"cmd", "db_query"}, {"args", {{"sql", large_sql}, {"params", Json::array()}}}}) + "\n",
      {{"XDG_DATA_HOME", (dir_.path() / "host-data").string()}}, dir_.str());
  ASSERT_EQ(hosted.status, 0) << hosted.err;
  // Over 4,000,000 bytes of output makes sure the result is large enough that the shell must split
  // it into parts.
  ASSERT_GT(hosted.out.size(), 4000000u);
  // The script wraps the message handler's postMessage to record the shell's answers for this
  // query and its parts. The first answer must be "parts\n" plus a count, followed by exactly that
  // many "rows\n" frames. A 1000-row run must come in one frame. Two queries at once must both
  // return the full result, and an invalid query must reject.
  const Json large = wd.call("POST", s + "/execute/async", {{"args", Json::array({large_sql, hosted.out})}, {"script", R"JS(
    const [sql, hostLine, done] = arguments;
    (async () => {
      const out = {};
      const b = window.shellBridge;
      // What the shell answers to this query and its parts, seen on the way (the page's own
      // start-up may still be talking to the shell meanwhile).
      const handler = window.webkit.messageHandlers.vorlen;
      const send = handler.postMessage;
      const answers = [];
      const ours = (text, q) => {
        const m = JSON.parse(text);
        return m.kind === "part" || (m.kind === "invoke" && m.args && m.args.sql === q);
      };
      handler.postMessage = function (text) {
        return send.call(this, text).then((a) => (ours(text, sql) && answers.push(a), a));
      };
      const rows = await b.core.invoke("db_query", { sql, params: [] });
      delete handler.postMessage;
      const expected = JSON.parse(hostLine).ok;
      out.count = rows.length;
      out.same = JSON.stringify(rows) === JSON.stringify(expected);
      out.keys = Object.keys(rows[0]);
      out.plainObjects = rows.every((r) => Object.getPrototypeOf(r) === Object.prototype);
      out.first = rows[0];
      out.parts = answers.length > 0 && answers[0].startsWith("parts\n") ? JSON.parse(answers[0].slice(6)).parts : 0;
      out.framed = answers.length === 1 + out.parts && answers.slice(1).every((a) => a.startsWith("rows\n"));
      // A result under one part's size comes in one frame.
      answers.length = 0;
      handler.postMessage = function (text) {
        return send.call(this, text).then((a) => (ours(text, sql + " LIMIT 1000") && answers.push(a), a));
      };
      const some = await b.core.invoke("db_query", { sql: sql + " LIMIT 1000", params: [] });
      delete handler.postMessage;
      out.oneFrame = answers.length === 1 && answers[0].startsWith("rows\n") &&
        JSON.stringify(some) === JSON.stringify(expected.slice(0, 1000));
      // Two at once, each answered in full.
      const twice = await Promise.all([1, 2].map(() => b.core.invoke("db_query", { sql, params: [] })));
      out.twiceSame = twice.every((t) => JSON.stringify(t) === JSON.stringify(expected));
      try { await b.core.invoke("db_query", { sql: sql + " WHERE nowhere", params: [] }); } catch (e) { out.rejected = e; }
      return out;
    })().then(done, (e) => done({ failed: String(e) }));
  )JS"}});
  // The output is cut to 2000 characters, since a full dump of 6000 rows would swamp the log.
  EXPECT_FALSE(large.contains("failed")) << large.dump().substr(0, 2000);
  EXPECT_EQ(large["count"], 6000);
  EXPECT_EQ(large["same"], true);
  EXPECT_EQ(large["plainObjects"], true);
  // Keys follow the column order. The second "text" column adds no key, and "__proto__" is an
  // ordinary own key; plainObjects checks that no row's prototype was changed by it.
  EXPECT_EQ(large["keys"], Json::parse(R"(["i","text","broken","nul","wide","quarter","big","absent","blob","inf","__proto__"])"));
  // For the duplicate "text" column, the later value wins: row 1 gives i * 2 = 2, not the first
  // column's string.
  EXPECT_EQ(large["first"]["text"], 2);
  // Bytes that are not valid UTF-8 reach the page as U+FFFD replacement characters, as the
  // expected value spells out, followed by the row number 1.
  EXPECT_EQ(large["first"]["broken"], "A\xEF\xBF\xBD" "B\xEF\xBF\xBD" "1");
  // An embedded NUL survives the trip: the value has 3 bytes, not 1.
  EXPECT_EQ(large["first"]["nul"], std::string("a\0b", 3));
  EXPECT_GE(large["parts"], 3);
  EXPECT_EQ(large["framed"], true);
  EXPECT_EQ(large["oneFrame"], true);
  EXPECT_EQ(large["twiceSame"], true);
  // The error text from SQLite reaches the page unchanged.
  EXPECT_EQ(large["rejected"], "no such column: nowhere");

  // The native window, found by its WM class: size, centring on the 1920x1080 test screen,
  // minimum size, and the title and frame theme the page set through the bridge.
  std::string id;
  {
    // The window is found by its WM class pair. A 10x10 entry of the same class is skipped. The id
    // is the hex token from "0x" up to the next space.
    std::istringstream tree(run_text("xwininfo -root -children 2>&1"));
    for (std::string line; std::getline(tree, line);)
      if (line.find("(\"vorlen\" \"Vorlen\")") != std::string::npos && line.find(" 10x10+") == std::string::npos)
        id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
  }
  ASSERT_FALSE(id.empty()) << run_text("xwininfo -root -children 2>&1");
  const std::string info = run_text("xwininfo -id " + id + " 2>&1");
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 780"), std::string::npos) << info;
  // Centred on 1920x1080: (1920 - 1180) / 2 = 370 and (1080 - 780) / 2 = 150.
  EXPECT_NE(info.find("Absolute upper-left X:  370"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  150"), std::string::npos) << info;
  const std::string hints = run_text("xprop -id " + id + " WM_NORMAL_HINTS 2>&1");
  EXPECT_NE(hints.find("minimum size: 900 by 600"), std::string::npos) << hints;
  // The page itself retitles the window while it starts, so set and check until one sticks.
  bool titled = false;
  std::string props;
  // Up to 20 tries, 500 ms apart. Each try uses a new title, so a title set by an earlier try
  // cannot be mistaken for this one.
  for (int attempt = 0; attempt < 20 && !titled; ++attempt) {
    const std::string title = "vorlen-smoke-" + std::to_string(attempt);
    wd.call("POST", s + "/execute/async", {{"args", Json::array({title})}, {"script", R"JS(
      const [title, done] = arguments;
      const w = window.shellBridge.window.getCurrentWindow();
      Promise.all([w.setTitle(title), w.setTheme("dark")]).then(done, done);
    )JS"}});
    props = run_text("xprop -id " + id + " _NET_WM_NAME _GTK_THEME_VARIANT 2>&1");
    // Both the title and the dark theme variant must show in the X properties for the try to
    // count.
    titled = props.find("\"" + title + "\"") != std::string::npos && props.find("\"dark\"") != std::string::npos;
    if (!titled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(titled) << props;

  const std::string shot = base64_decode(wd.call("GET", s + "/screenshot").get<std::string>());
  std::ofstream(artifacts_ / "smoke-window.png", std::ios::binary) << shot;
  // Bytes 1 to 3 of a PNG file's signature are "PNG", after a first non-ASCII byte.
  EXPECT_EQ(shot.substr(1, 3), "PNG");
  // A picture of the whole screen is saved for inspection. Its result is not checked.
  run_text("import -window root '" + (artifacts_ / "smoke-screen.png").string() + "' 2>&1");

  // Asking for 500x400 is clamped to the window's 900x600 minimum, and the driver reports the
  // clamped size.
  const Json shrunk = wd.call("POST", s + "/window/rect", {{"width", 500}, {"height", 400}});
  EXPECT_EQ(shrunk["width"], 900);
  EXPECT_EQ(shrunk["height"], 600);

  // Navigation stays home: web and mail links go to the desktop's handler, other schemes nowhere.
  wd.call("POST", s + "/execute/sync", {{"args", Json::array()}, {"script", R"JS(
    for (const [id, href, target] of [["smoke-web", "https://example.invalid/page", "_blank"],
                                      ["smoke-mail", "mailto:someone@example.invalid", ""],
                                      ["smoke-file", "file:///etc/hostname", ""]]) {
      const a = document.createElement("a");
      Object.assign(a, { id, href, target, textContent: id });
      a.style.cssText = "position:fixed;left:10px;top:" + (10 + 30 * document.querySelectorAll("[id^=smoke-]").length) + "px;z-index:2147483647;background:#fff;padding:4px";
      document.body.appendChild(a);
    }
  )JS"}});
  // The script above pinned the links at the top left, 30 px apart and above everything else, so
  // the driver can click each one.
  for (const char* id : {"smoke-web", "smoke-mail", "smoke-file"}) {
    const Json element = wd.call("POST", s + "/element", {{"using", "css selector"}, {"value", std::string("#") + id}});
    // A found element comes back as an object with one member, whose value is the element
    // reference. That value is used here whatever its key is.
    wd.call("POST", s + "/element/" + element.begin().value().get<std::string>() + "/click", Json::object());
  }
  EXPECT_TRUE(eventually([&] {
    const std::string opened = vorlen::test::slurp(opened_.string());
    return opened.find("https://example.invalid/page") != std::string::npos &&
           opened.find("mailto:someone@example.invalid") != std::string::npos;
  }, 15)) << vorlen::test::slurp(opened_.string());
  // Checked after the web and mail links have arrived, so by now a file: link would also have
  // reached the handler if it had been passed on.
  EXPECT_EQ(vorlen::test::slurp(opened_.string()).find("file:"), std::string::npos);
  // None of the clicks moved the page away from its own document.
  EXPECT_EQ(wd.call("GET", s + "/url"), "vorlen://app/index.html");

  // A generated file the page downloads lands in the Downloads folder without a dialog.
  const std::string download = R"JS(
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob(['{"terms":[]}'], { type: "application/json" }));
    a.download = "vorlen-export.json";
    document.body.appendChild(a);
    a.click();
    a.remove();
  )JS";
  wd.call("POST", s + "/execute/sync", {{"args", Json::array()}, {"script", download}});
  ASSERT_TRUE(eventually([&] { return vorlen::test::slurp((downloads_ / "vorlen-export.json").string()) == R"({"terms":[]})"; }, 15));
  wd.call("POST", s + "/execute/sync", {{"args", Json::array()}, {"script", download}});
  // A second download with the same name gets " (1)" added and does not overwrite the first file.
  EXPECT_TRUE(eventually([&] { return vorlen::test::slurp((downloads_ / "vorlen-export (1).json").string()) == R"({"terms":[]})"; }, 15));

  // Closing the window ends the process with status 0.
  try {
    wd.call("DELETE", s + "/window");
  } catch (const std::exception&) {
    // The driver may report the closed browsing context as an error; the exit status decides.
  }
  // On failure, the app's stderr is printed to explain the exit status.
  EXPECT_EQ(wait_exit(app, 20), 0) << vorlen::test::slurp(err_file);
  // The driver is ended only after the app has exited.
  kill(driver, SIGTERM);
  wait_exit(driver, 10);

  // What the page wrote is in the database file.
  sqlite3* check = nullptr;
  // Opened after the app exited, so this reads what the app left in the database file.
  ASSERT_EQ(sqlite3_open(db.c_str(), &check), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(check, "SELECT value FROM kv WHERE key = 'smoke'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The object parameter { a: 1 } was stored as its JSON text.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), R"({"a":1})");
  sqlite3_finalize(st);
  sqlite3_close(check);
}

// XDG_DATA_HOME points below a regular file, so the data folder cannot be created. The app must
// exit non-zero, print nothing to stdout, explain on stderr and create nothing.
TEST_F(WindowSmoke, UnwritableDataFolderExitsNonZeroWithoutAWindow) {
  const fs::path blocker = dir_.path() / "blocker";
  std::ofstream(blocker) << "x";
  const auto r = vorlen::test::run_process({VORLEN_APP_PATH}, "",
                                           {{"XDG_DATA_HOME", (blocker / "data").string()}}, dir_.str());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot create the data folder"), std::string::npos) << r.err;
  // Nothing was created below the blocking file.
  EXPECT_FALSE(fs::exists(blocker / "data"));
}

}  // namespace
