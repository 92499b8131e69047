/*
 * Tests the command layer the page talks to: which commands the table holds and which runner each
 * goes to, argument checking with its exact error texts, and the bridge endpoint. The endpoint
 * checks the token and the message kind, then hands invokes to the dispatcher and window messages
 * to the window callbacks. Large row results come back framed or split into parts that are fetched
 * one at a time. ShellFixture supplies table_, dispatcher_, setup_ and call(), and BridgeTest
 * wraps that same dispatcher in an endpoint. The Dispatcher tests build their own tables and
 * TaskRunners with posting functions they control, so they can see which thread ran a command and
 * when its answer was delivered.
 */
#include <future>
#include <map>
#include <set>

#include "bridge.h"
#include "command_error.h"
#include "command_table.h"
#include "setup.h"
#include "shell_fixture.h"

using vorlen::Json;

namespace {

// Adds nothing to ShellFixture; BridgeTest derives from it to reuse the same table, dispatcher and
// database.
class CommandsTest : public vorlen::test::ShellFixture {};

TEST_F(CommandsTest, TableHoldsTheAppCommandsAndThoseOfTheDamagedDatabasePage) {
  // Vector equality is ordered, so this also fixes the order names() returns; the expected list is
  // alphabetical, and a new command must be added here in its place.
  EXPECT_EQ(table_.names(), (std::vector<std::string>{"anki_connect", "anki_package", "check_update", "db_batch", "db_damage", "db_exec",
                                                      "db_info", "db_move_aside", "db_query", "db_reopen",
                                                      "db_report_damage", "db_salvage", "install_update",
                                                      "secret_get", "secret_set"}));
  // The three loops cover all fifteen names between them: nine database commands, three worker
  // commands and three network commands.
  for (const char* name : {"db_query", "db_exec", "db_batch", "db_info", "db_damage", "db_report_damage",
                           "db_salvage", "db_move_aside", "db_reopen"})
    EXPECT_EQ(table_.find(name)->runs_on, vorlen::RunsOn::database) << name;
  for (const char* name : {"secret_get", "secret_set", "anki_package"})
    EXPECT_EQ(table_.find(name)->runs_on, vorlen::RunsOn::worker) << name;
  for (const char* name : {"check_update", "install_update", "anki_connect"})
    EXPECT_EQ(table_.find(name)->runs_on, vorlen::RunsOn::network) << name;
}

TEST_F(CommandsTest, UnknownCommandRejects) {
  // An unknown name comes back as an err answer naming the command; nothing is thrown to the
  // caller.
  EXPECT_EQ(call("db_drop", Json::object()), Json::parse(R"({"err":"unknown command: db_drop"})"));
}

TEST_F(CommandsTest, BadArgumentsRejectNamingArgumentAndCommand) {
  // One row per rejected call: the command, its arguments as JSON text and the exact error line
  // expected.
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The rows cover missing keys, wrong types, null where an array is required, and batch elements
  // of the wrong length or with non-string sql or non-array params. They also cover argument roots
  // that are not objects. Batch element indexes in the messages count from zero.
  const Case cases[] = {
      {"db_query", R"({"params": []})", "command db_query missing required argument `sql`"},
      {"db_query", R"({"sql": "SELECT 1"})", "command db_query missing required argument `params`"},
      {"db_query", R"({"sql": 1, "params": []})", "invalid argument `sql` for command db_query: expected a string"},
      {"db_query", R"({"sql": "SELECT 1", "params": {}})", "invalid argument `params` for command db_query: expected an array"},
      {"db_query", R"({"sql": "SELECT 1", "params": null})", "invalid argument `params` for command db_query: expected an array"},
      {"db_exec", R"({"params": []})", "command db_exec missing required argument `sql`"},
      {"db_exec", R"({"sql": "DELETE FROM kv"})", "command db_exec missing required argument `params`"},
      {"db_exec", R"({"sql": ["x"], "params": []})", "invalid argument `sql` for command db_exec: expected a string"},
      {"db_exec", R"({"sql": "DELETE FROM kv", "params": "a"})", "invalid argument `params` for command db_exec: expected an array"},
      {"db_batch", R"({})", "command db_batch missing required argument `stmts`"},
      {"db_batch", R"({"stmts": {}})", "invalid argument `stmts` for command db_batch: expected an array of [sql, params] pairs"},
      {"db_batch", R"({"stmts": ["SELECT 1"]})", "invalid argument `stmts` for command db_batch: element 0 is not a two-element array of sql text and params array"},
      {"db_batch", R"({"stmts": [["SELECT 1"]]})", "invalid argument `stmts` for command db_batch: element 0 is not a two-element array of sql text and params array"},
      {"db_batch", R"({"stmts": [["SELECT 1", [], 3]]})", "invalid argument `stmts` for command db_batch: element 0 is not a two-element array of sql text and params array"},
      {"db_batch", R"({"stmts": [[1, []]]})", "invalid argument `stmts` for command db_batch: element 0 is not a two-element array of sql text and params array"},
      {"db_batch", R"J({"stmts": [["INSERT INTO kv(key) VALUES ('a')", []], ["SELECT 1", {}]]})J", "invalid argument `stmts` for command db_batch: element 1 is not a two-element array of sql text and params array"},
      {"secret_set", R"({})", "command secret_set missing required argument `value`"},
      {"secret_set", R"({"value": 5})", "invalid argument `value` for command secret_set: expected a string or null"},
      {"secret_set", R"({"value": false})", "invalid argument `value` for command secret_set: expected a string or null"},
      {"db_info", R"([])", "invalid arguments for command db_info: expected an object"},
      {"secret_get", R"("x")", "invalid arguments for command secret_get: expected an object"},
      {"check_update", R"(7)", "invalid arguments for command check_update: expected an object"},
      {"install_update", R"([1])", "invalid arguments for command install_update: expected an object"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since every row goes through the same assertion.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The whole answer is compared, so nothing besides err may appear in a rejection.
    EXPECT_EQ(call(c.command, Json::parse(c.args)), Json({{"err", c.error}}));
  }
  // The batch whose second element was malformed ran nothing at all.
  EXPECT_EQ(call("db_query", Json::parse(R"({"sql": "SELECT COUNT(*) AS n FROM kv", "params": []})")),
            Json::parse(R"({"ok":[{"n":0}]})"));
}

// The calls run in sequence against one database, and each one's result depends on the ones before
// it.
TEST_F(CommandsTest, WellFormedCallsAnswerWithTheirResults) {
  // The fixture's database starts with no terms, so the count is 0.
  EXPECT_EQ(call("db_info", Json::object()), Json::parse(R"({"ok":{"terms":0}})"));
  // A params element may be a JSON object. ok is 1 for the one row inserted; the UPDATE below
  // overwrites the value before it is read back.
  EXPECT_EQ(call("db_exec", Json::parse(R"J({"sql":"INSERT INTO kv(key, value) VALUES (?, ?)","params":["k",{"a":1}]})J")),
            Json::parse(R"({"ok":1})"));
  // With one statement updating the single stored row, the batch answers 1.
  EXPECT_EQ(call("db_batch", Json::parse(R"({"stmts":[["UPDATE kv SET value = ?", ["v"]]]})")),
            Json::parse(R"({"ok":1})"));
  // The unknown key "extra" is ignored. Rows come back as objects keyed by column name.
  EXPECT_EQ(call("db_query", Json::parse(R"({"sql":"SELECT key, value FROM kv","params":[],"extra":1})")),
            Json::parse(R"({"ok":[{"key":"k","value":"v"}]})"));
  // A statement that yields rows is refused by db_exec, and the database layer's message is passed
  // through as err.
  EXPECT_EQ(call("db_exec", Json::parse(R"({"sql":"SELECT 1","params":[]})")),
            Json::parse(R"({"err":"Execute returned results - did you mean to call query?"})"));
}

// The fixture configures no keyring, so secret_get fails and the reason appears in err.
TEST_F(CommandsTest, KeyringCommandsRejectWhenNoKeyringIsConfigured) {
  EXPECT_EQ(call("secret_get", Json::object()),
            Json::parse(R"({"err":"system keyring unavailable: not configured"})"));
}

// The bridge endpoint: token, message kinds and the window members.
class BridgeTest : public CommandsTest {
 protected:
  // Wraps the fixture's dispatcher with the token "tok". The window callbacks record every title
  // and theme in arrival order, so tests can check that rejected messages never reached the
  // window.
  void SetUp() override {
    // Runs the base SetUp first, since the endpoint is built on dispatcher_.
    CommandsTest::SetUp();
    endpoint_ = std::make_unique<vorlen::BridgeEndpoint>(
        *dispatcher_, "tok", vorlen::BridgeEndpoint::WindowControl{
                                 [this](const std::string& t) { titles_.push_back(t); },
                                 [this](vorlen::Theme th) { themes_.push_back(th); }});
  }
  // The answer line, whether given at once or, for a database command, from the database's thread.
  std::string raw(const std::string& message) {
    // The promise is shared with the callback, so it stays alive if the wait below times out and
    // the answer arrives later from another thread.
    auto answer = std::make_shared<std::promise<std::string>>();
    endpoint_->handle(message, [answer](std::string a) { answer->set_value(std::move(a)); });
    auto arrived = answer->get_future();
    // A bounded wait turns a lost answer into the text "no answer" instead of hanging the test.
    if (arrived.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return arrived.get();
  }
  // Only for answers that are JSON; the framed and parted forms carry a prefix, so those tests use
  // raw.
  Json send(const std::string& message) { return Json::parse(raw(message)); }
  // Built in SetUp after the base fixture's dispatcher exists.
  std::unique_ptr<vorlen::BridgeEndpoint> endpoint_;
  std::vector<std::string> titles_;
  std::vector<vorlen::Theme> themes_;
};

// The token is checked before anything about the command is looked at.
TEST_F(BridgeTest, AnswersOnlyMessagesCarryingTheToken) {
  // args given as an object, left out or given as null all run db_info with empty arguments.
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":"db_info","args":{}})"),
            Json::parse(R"({"ok":{"terms":0}})"));
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":"db_info"})"), Json::parse(R"({"ok":{"terms":0}})"));
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":"db_info","args":null})"),
            Json::parse(R"({"ok":{"terms":0}})"));
  // A missing token, a different token and a token that is not a string all get the same refusal.
  for (const char* bad : {R"({"kind":"invoke","cmd":"db_info"})", R"({"token":"other","kind":"invoke","cmd":"db_info"})",
                          R"({"token":1,"kind":"invoke","cmd":"db_info"})"})
    EXPECT_EQ(send(bad), Json::parse(R"({"err":"refused: message not from the app page"})")) << bad;
  // Text that does not parse as JSON gets its own message, separate from the token refusal.
  EXPECT_EQ(send("{not json"), Json::parse(R"({"err":"malformed bridge message"})"));
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":5})"),
            Json::parse(R"({"err":"invalid command name: expected a string"})"));
  // Once the token passes, the dispatcher's argument errors reach the page unchanged.
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":"db_query","args":{"sql":"SELECT 1"}})"),
            Json::parse(R"({"err":"command db_query missing required argument `params`"})"));
}

TEST_F(BridgeTest, WindowMembersReachTheWindow) {
  // An accepted window message answers ok null; the non-ASCII title must reach the callback byte
  // for byte.
  EXPECT_EQ(send(R"({"token":"tok","kind":"setTitle","title":"词条 · Vorlen"})"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(send(R"({"token":"tok","kind":"setTheme","theme":"dark"})"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(send(R"({"token":"tok","kind":"setTheme","theme":"light"})"), Json::parse(R"({"ok":null})"));
  // Only "light" and "dark" are accepted as themes.
  EXPECT_EQ(send(R"({"token":"tok","kind":"setTheme","theme":"blue"})")["err"],
            "setTheme: theme must be \"light\" or \"dark\"");
  EXPECT_EQ(send(R"({"token":"tok","kind":"setTitle","title":3})")["err"], "setTitle: title must be a string");
  // The rejected setTheme and setTitle never reached the callbacks: one title and two themes, in
  // the order they were sent.
  EXPECT_EQ(titles_, std::vector<std::string>{"词条 · Vorlen"});
  EXPECT_EQ(themes_, (std::vector<vorlen::Theme>{vorlen::Theme::dark, vorlen::Theme::light}));
}

// 3000 rows of about 330 bytes: past the size that goes through the message channel.
constexpr const char* kLargeQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "SELECT i, replace(hex(zeroblob(30)), '00', '中文\"\n😀') || i AS text, i * 0.5 AS half FROM n";

TEST_F(BridgeTest, LargeRowResultArrivesFramedAndSmallOnesAsJson) {
  const Json args = {{"sql", kLargeQuery}, {"params", Json::array()}};
  // Uses raw, not send, because a framed answer is not JSON.
  const std::string answer =
      raw(vorlen::to_text(Json{{"token", "tok"}, {"kind", "invoke"}, {"cmd", "db_query"}, {"args", args}}));
  // An ASSERT, because the comparison below cuts the answer at the prefix length and means nothing
  // if the prefix is absent.
  ASSERT_EQ(answer.substr(0, vorlen::kFramedAnswer.size()), vorlen::kFramedAnswer);
  // The body after the prefix must equal db::to_framed of the same query's RowSet, so the wire
  // format is whatever to_framed produces.
  EXPECT_EQ(answer.substr(vorlen::kFramedAnswer.size()),
            vorlen::db::to_framed(setup_.database->query_rows(kLargeQuery, Json::array())));
  // The command host, which has no page, still prints the whole answer as JSON.
  EXPECT_EQ(dispatcher_->invoke_now("db_query", args), vorlen::to_text(Json{{"ok", setup_.database->query(kLargeQuery, Json::array())}}));

  // Small row results and database errors still travel as plain JSON over the bridge.
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":"db_query","args":{"sql":"SELECT 1 AS a","params":[]}})"),
            Json::parse(R"({"ok":[{"a":1}]})"));
  // The engine's error text comes back in err.
  EXPECT_EQ(send(R"({"token":"tok","kind":"invoke","cmd":"db_query","args":{"sql":"SELECT * FROM nowhere","params":[]}})"),
            Json::parse(R"({"err":"no such table: nowhere"})"));
}

// 2500 rows of about 2.4 KB: several parts' worth.
constexpr const char* kPartedQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
    "SELECT i, replace(hex(zeroblob(200)), '00', '中文\"😀') || i AS text, NULL AS none FROM n";

TEST_F(BridgeTest, RowsPastOnePartArePassedInPartsEachTakenOnce) {
  // Reused below to create more parted answers.
  const std::string ask = vorlen::to_text(Json{{"token", "tok"}, {"kind", "invoke"}, {"cmd", "db_query"},
                                                {"args", {{"sql", kPartedQuery}, {"params", Json::array()}}}});
  // Sends a part request for one index of a kept answer. id and index are Json so the test can
  // pass strings, negatives and fractions.
  auto part = [&](const Json& id, const Json& index) {
    return raw(vorlen::to_text(Json{{"token", "tok"}, {"kind", "part"}, {"id", id}, {"index", index}}));
  };
  // A parted answer starts with kPartedAnswer, followed by JSON holding the answer's id and its
  // number of parts.
  const std::string head = raw(ask);
  ASSERT_EQ(head.substr(0, vorlen::kPartedAnswer.size()), vorlen::kPartedAnswer);
  const Json parted = Json::parse(head.substr(vorlen::kPartedAnswer.size()));
  const vorlen::db::RowSet rows = setup_.database->query_rows(kPartedQuery, Json::array());
  // Recomputes the (first row, row count) runs that kAnswerPart yields, so the test knows what
  // each part must hold.
  const auto runs = vorlen::db::split_rows(rows, vorlen::kAnswerPart);
  // At least three parts are required, so that fetching in reverse order really differs from
  // fetching in order.
  ASSERT_GE(runs.size(), 3u);
  ASSERT_EQ(parted["parts"], runs.size());

  // Asked for in any order, each part is its rows framed; the parts cover every row once.
  size_t next_row = 0;
  // The runs are contiguous: each one begins where the previous one ended.
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].first, next_row);
    next_row += runs[i].second;
  }
  // Together the runs cover every row exactly once.
  EXPECT_EQ(next_row, rows.row_count());
  // i-- > 0 counts down from runs.size() - 1 to 0, showing that parts may be taken in any order.
  for (size_t i = runs.size(); i-- > 0;) {
    SCOPED_TRACE(i);
    // Each part answers with the framed prefix followed by only its own rows.
    EXPECT_EQ(part(parted["id"], i), std::string(vorlen::kFramedAnswer) +
                                         vorlen::db::to_framed(rows, runs[i].first, runs[i].second));
  }
  const std::string gone = R"J({"err":"part: no such answer part (already taken, or dropped)"})J";
  EXPECT_EQ(part(parted["id"], 0), gone);  // once all are taken, the answer is gone
  const std::string bad = R"({"err":"part: id and index must be whole numbers"})";
  // The same message covers an id given as a string, a negative index, a fractional index and a
  // message with no id or index.
  EXPECT_EQ(part("1", 0), bad);
  EXPECT_EQ(part(parted["id"], -1), bad);
  EXPECT_EQ(part(parted["id"], 0.5), bad);
  EXPECT_EQ(raw(R"({"token":"tok","kind":"part"})"), bad);
  // Part requests are refused without the token, just like invokes.
  EXPECT_EQ(raw(R"({"token":"nope","kind":"part","id":1,"index":0})"),
            R"({"err":"refused: message not from the app page"})");

  // Answers nobody comes for are kept up to a limit; the oldest goes first.
  std::vector<Json> ids;
  // k runs from 0 to kKeptAnswers inclusive, creating one more untaken answer than the limit. The
  // earlier answer was fully taken and already dropped, so only ids.front() is pushed out.
  for (size_t k = 0; k <= vorlen::kKeptAnswers; ++k) ids.push_back(Json::parse(raw(ask).substr(vorlen::kPartedAnswer.size()))["id"]);
  // The oldest answer was dropped even though none of its parts were taken.
  EXPECT_EQ(part(ids.front(), 1), gone);
  // The second-oldest answer is still kept.
  EXPECT_EQ(part(ids[1], 1).substr(0, vorlen::kFramedAnswer.size()), vorlen::kFramedAnswer);
  EXPECT_EQ(part(ids.back(), runs.size() - 1).substr(0, vorlen::kFramedAnswer.size()), vorlen::kFramedAnswer);
  // An index one past the last part gets the same "gone" message as a dropped answer.
  EXPECT_EQ(part(ids.back(), runs.size()), gone);
}

// The answer text is at least kLargeAnswer characters, yet it is not a row result, so it stays
// plain JSON.
TEST(BridgeLargeAnswers, OnlyRowResultsAreFramed) {
  vorlen::CommandTable table;
  const std::string big(vorlen::kLargeAnswer, 'x');
  table.add({"big", {}, vorlen::RunsOn::main_thread, [&](const Json&) { return Json{{"text", big}}; }});
  // No workers are needed; the only command runs on the main thread.
  vorlen::TaskRunner workers(0);
  // The posting function runs tasks at once, so handle delivers the answer before it returns and
  // the local string can be checked right away.
  vorlen::Dispatcher dispatcher(table, workers, [](std::function<void()> f) { f(); });
  vorlen::BridgeEndpoint endpoint(dispatcher, "tok", {[](const std::string&) {}, [](vorlen::Theme) {}});
  std::string answer;
  endpoint.handle(R"({"token":"tok","kind":"invoke","cmd":"big"})", [&](std::string a) { answer = std::move(a); });
  EXPECT_EQ(answer, vorlen::to_text(Json{{"ok", {{"text", big}}}}));
}

TEST(Dispatcher, WorkerCommandsRunOffTheCallingThreadAndAnswerThroughTheMainLoop) {
  vorlen::CommandTable table;
  std::thread::id ran_on;
  // Records the thread the worker command ran on, for comparison with the test thread.
  table.add({"slow", {}, vorlen::RunsOn::worker, [&](const Json&) {
               ran_on = std::this_thread::get_id();
               return Json("done");
             }});
  table.add({"fast", {}, vorlen::RunsOn::main_thread, [&](const Json&) { return Json(1); }});
  vorlen::TaskRunner workers(2);
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<std::function<void()>> main_queue;
  // Plays the main loop: posted tasks are queued under the mutex and the waiting test thread is
  // woken.
  vorlen::Dispatcher dispatcher(table, workers, [&](std::function<void()> task) {
    std::lock_guard guard(mutex);
    main_queue.push_back(std::move(task));
    posted.notify_one();
  });
  std::vector<std::string> answers;
  // slow is invoked first, but its answer has to pass through the main queue, so fast answers
  // first.
  dispatcher.invoke("slow", Json::object(), [&](vorlen::Answer a) { answers.push_back(a.line()); });
  dispatcher.invoke("fast", Json::object(), [&](vorlen::Answer a) { answers.push_back(a.line()); });
  // A main-thread command answers inside invoke without going through the posting function.
  EXPECT_EQ(answers, std::vector<std::string>{R"({"ok":1})"});  // main-thread command answered at once
  {
    std::unique_lock lock(mutex);
    // The task that gets posted is the delivery of slow's answer, not the command itself, which
    // already ran on a worker.
    ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(10), [&] { return !main_queue.empty(); }));
  }
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Running the queued task is what delivers slow's answer to its callback.
  main_queue.front()();
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"ok":1})", R"({"ok":"done"})"}));
}

// A stalled update server holds the network workers; key commands have their own worker and are
// answered meanwhile. Key commands still queued at shutdown are carried out.
TEST(Dispatcher, KeyCommandsNeverWaitBehindNetworkCommands) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int network_started = 0, keys_run = 0;
  vorlen::CommandTable table;
  // Each net call counts itself and then blocks until released, holding its network worker. wait
  // gives up the mutex while it blocks.
  table.add({"net", {}, vorlen::RunsOn::network, [&](const Json&) {
               std::unique_lock lock(mutex);
               ++network_started;
               changed.notify_all();
               changed.wait(lock, [&] { return released; });
               return Json(true);
             }});
  // Touches the same counters under the same mutex, so it only needs the lock, never a network
  // worker.
  table.add({"key", {}, vorlen::RunsOn::worker, [&](const Json&) {
               std::lock_guard lock(mutex);
               ++keys_run;
               changed.notify_all();
               return Json("secret");
             }});
  // One key worker; Queued::finished makes shutdown run tasks that are still queued, as the count
  // at the end checks.
  vorlen::TaskRunner keys(1, vorlen::TaskRunner::Queued::finished);
  vorlen::TaskRunner network(2);
  std::vector<std::string> answers;
  // This constructor takes separate key and network runners. The posting function runs answers at
  // once under the mutex, so answers is only touched while the mutex is held.
  vorlen::Dispatcher dispatcher(table, keys, network, [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    task();
  });
  auto collect = [&](vorlen::Answer a) { answers.push_back(a.line()); };
  // Three calls on two workers: two start and block, and the third waits in the network queue.
  for (int i = 0; i < 3; ++i) dispatcher.invoke("net", Json::object(), collect);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return network_started == 2; }));
  }
  // Sent only after both network workers are taken.
  dispatcher.invoke("key", Json::object(), collect);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 1; }));
    EXPECT_EQ(answers, std::vector<std::string>{R"({"ok":"secret"})"});
    // The third net call has still not started.
    EXPECT_EQ(network_started, 2);  // both network workers are still held
  }
  {
    std::lock_guard lock(mutex);
    // Queues three plain tasks behind the key worker; shutdown below must run them, giving
    // keys_run 1 + 3 = 4.
    for (int i = 0; i < 3; ++i) keys.post([&] { ++keys_run; });
  }
  keys.shutdown();
  EXPECT_EQ(keys_run, 4);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // The expected count follows network_started instead of a fixed 3, so it holds whether or not
  // the queued third call started before shutdown. Every call that started answered, plus the one
  // key answer.
  network.shutdown();
  EXPECT_EQ(answers.size(), 1u + network_started);
}

// The database's commands run on a thread of their own, never the main loop's, one after another
// in the order sent, while a key command held up on its worker keeps none of them waiting; those
// still queued when the window closes are carried out.
TEST(Dispatcher, DatabaseCommandsRunInOrderOnTheirOwnThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<int> ran;
  std::set<std::thread::id> threads;
  vorlen::CommandTable table;
  // Takes n as text and returns it unchanged, so answers read {"ok":"i"}. The integer value of n
  // records the order in which the writes ran.
  table.add({"write", {{"n", vorlen::ArgType::text}}, vorlen::RunsOn::database, [&](const Json& a) {
               std::lock_guard lock(mutex);
               ran.push_back(std::stoi(a["n"].get<std::string>()));
               threads.insert(std::this_thread::get_id());
               changed.notify_all();
               return Json(a["n"]);
             }});
  // Holds the only key worker until released.
  table.add({"key", {}, vorlen::RunsOn::worker, [&](const Json&) {
               std::unique_lock lock(mutex);
               changed.wait(lock, [&] { return released; });
               return Json(true);
             }});
  vorlen::TaskRunner keys(1, vorlen::TaskRunner::Queued::finished);
  vorlen::TaskRunner network(1);
  // One database thread with Queued::finished, so writes still queued at shutdown are carried out.
  vorlen::TaskRunner database(1, vorlen::TaskRunner::Queued::finished);
  std::vector<std::function<void()>> main_queue;
  // The posting function only queues, so no answer is delivered until the test runs main_queue.
  vorlen::Dispatcher dispatcher(table, keys, network, database, [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    main_queue.push_back(std::move(task));
  });
  std::vector<std::string> answers;
  const auto collect = [&](vorlen::Answer a) { answers.push_back(a.line()); };
  // Sent first and left blocked; the writes sent after it must not wait for it.
  dispatcher.invoke("key", Json::object(), collect);
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i) dispatcher.invoke("write", {{"n", std::to_string(i)}}, collect);
  {
    std::unique_lock lock(mutex);
    // Waits until at least 50 writes have run while the key call is still blocked.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ran.size() >= 50; }));
    // All writes so far ran on one thread, and it is not the test thread.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(answers.empty());  // answers go through the main loop
  }
  // With Queued::finished, this returns only after every write has run, while the key call is
  // still held.
  database.shutdown();
  std::vector<int> expected(kWrites);
  for (int i = 0; i < kWrites; ++i) expected[i] = i;
  // The writes ran in exactly the order they were sent, 0 to 199.
  EXPECT_EQ(ran, expected);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Releasing and then shutting down the key runner posts the key answer after all 200 write
  // answers.
  keys.shutdown();
  // Running the queue in post order delivers the 200 write answers first and the key answer last.
  for (auto& task : main_queue) task();
  ASSERT_EQ(answers.size(), kWrites + 1u);
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(answers[i], "{\"ok\":\"" + std::to_string(i) + "\"}");
  EXPECT_EQ(answers.back(), R"({"ok":true})");
}

TEST(BridgeScript, DefinesTheBridgeWithTokenAndVersion) {
  // The token contains a double quote, so the script must embed it escaped inside a string
  // literal.
  const std::string script = vorlen::bridge_script("(t) => Promise.resolve(t)", "abc\"def", "0.1.0");
  EXPECT_NE(script.find(R"(const token = "abc\"def";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const version = "0.1.0";)"), std::string::npos);
  EXPECT_NE(script.find("shellBridge"), std::string::npos);
  // Each call makes a different token, 48 characters long.
  EXPECT_NE(vorlen::new_bridge_token(), vorlen::new_bridge_token());
  EXPECT_EQ(vorlen::new_bridge_token().size(), 48u);
}

}  // namespace
