// The bridge and the command host against hostile requests: random bytes, random and mutated
// JSON, deep nesting, oversized requests, invalid UTF-8, lone surrogates and huge numbers. A
// fixed seed makes every run the same. Nothing may crash or hang, every request gets exactly one
// answer, and every answer is well-formed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "bridge.h"
#include "command_table.h"
#include "setup.h"
#include "test_support.h"

namespace {

using vorlen::Json;
namespace fs = std::filesystem;

// Requests built with bridge_envelope carry this token, and some hand-written requests below leave
// it out or give it the wrong type.
constexpr const char* kToken = "fuzz-token";

// A well-formed answer: rows (framed), the head of parted rows, or {"ok": ...} / {"err": TEXT}.
void expect_well_formed(const std::string& answer, const std::string& request) {
  // Failure messages show only the first 120 bytes of the request, since some requests run to
  // megabytes.
  const auto shown = request.substr(0, 120);
  // Framed and parted answers begin with a fixed marker and are not JSON, so for them only the
  // prefix is checked; rfind(x, 0) works as a starts-with test.
  if (answer.rfind(vorlen::kFramedAnswer, 0) == 0 || answer.rfind(vorlen::kPartedAnswer, 0) == 0) return;
  Json parsed;
  try {
    parsed = Json::parse(answer);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "answer is not JSON: " << e.what() << " for " << shown;
    return;
  }
  // Exactly one key is allowed: either ok or err, never both and never neither.
  ASSERT_TRUE(parsed.is_object() && parsed.size() == 1) << answer << " for " << shown;
  if (parsed.contains("err")) EXPECT_TRUE(parsed["err"].is_string()) << answer;
  else EXPECT_TRUE(parsed.contains("ok")) << answer;
}

// Returns the err text, or an empty string when the answer is ok or does not parse, so comparisons
// fail with a readable difference instead of throwing.
std::string refusal_of(const std::string& answer) {
  try {
    const Json parsed = Json::parse(answer);
    return parsed.contains("err") ? parsed["err"].get<std::string>() : "";
  } catch (...) {
    return "";
  }
}

// Requests of every kind, from one seed.
class Corpus {
 public:
  // mt19937_64 gives the same sequence for the same seed, so the whole corpus repeats from run to
  // run.
  explicit Corpus(uint64_t seed) : rng_(seed) {}

  // `envelope` wraps a command and its arguments as the transport expects.
  std::vector<std::string> make(size_t random_count,
                                const std::function<std::string(const Json& cmd, const Json& args)>& envelope) {
    // The fixed hostile requests come first, followed by random_count random ones. Each random
    // request is raw bytes, a bare random JSON value, or a valid envelope, each with a one in five
    // chance; the remaining two in five are mutated envelopes.
    std::vector<std::string> out = adversarial(envelope);
    for (size_t i = 0; i < random_count; ++i) {
      switch (pick(5)) {
        case 0: out.push_back(random_bytes(pick(200))); break;
        case 1: out.push_back(vorlen::to_text(random_value(6))); break;
        case 2: out.push_back(envelope(command_name(), random_args())); break;
        default: out.push_back(mutate(envelope(command_name(), random_args()))); break;
      }
    }
    return out;
  }

 private:
  // Draws uniformly from 0 to n - 1; an n of 0 returns 0, which keeps n - 1 from wrapping to the
  // largest size_t.
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string random_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(pick(256)));
    return s;
  }

  // Builds up to seven pieces (pick(8) gives 0 to 7) from JSON and SQL metacharacters, an embedded
  // NUL byte and multibyte text, so one string tests both escaping and SQL parsing.
  std::string random_text() {
    static const std::vector<std::string> pieces = {
        "a", "术语", "\"", "\\", "'", "\n", "\t", std::string("\0", 1), "\xF0\x9F\x98\x80", "]", "}", "[",
        "SELECT", " ", "?", ";", "--", "/*", "é"};
    std::string s;
    for (size_t n = pick(8); n > 0; --n) s += pieces[pick(pieces.size())];
    return s;
  }

  // At depth 0 only cases 0 to 5, which are all scalars, can be drawn, so the recursion stops; a
  // value made at depth 6 has at most six nested containers. Text is twice as likely as any other
  // scalar because cases 4 and 5 both return it.
  Json random_value(int depth) {
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      // Uses all 64 random bits, so negative values and values near the int64 limits come up
      // often.
      case 2: return static_cast<int64_t>(rng_());
      case 3: return std::uniform_real_distribution<double>(-1e300, 1e300)(rng_);
      case 4:
      case 5: return random_text();
      case 6: {
        Json a = Json::array();
        for (size_t n = pick(5); n > 0; --n) a.push_back(random_value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Random keys that repeat overwrite each other, so an object may end up with fewer members
        // than the number drawn.
        for (size_t n = pick(5); n > 0; --n) o[random_text()] = random_value(depth - 1);
        return o;
      }
    }
  }

  Json command_name() {
    static const char* names[] = {"db_query", "db_exec", "db_batch", "db_info", "secret_get",
                                  "secret_set", "check_nothing", ""};
    // One time in ten the command is a random value of depth 1, so cmd can be a number, an array
    // or an object instead of a name.
    if (pick(10) == 0) return random_value(1);
    return names[pick(std::size(names))];
  }

  std::string random_sql() {
    static const char* statements[] = {
        "SELECT * FROM terms WHERE deleted_at IS NULL", "SELECT key, value FROM kv",
        "INSERT OR REPLACE INTO meta(key,value) VALUES (?,?)", "DELETE FROM kv WHERE key=?",
        "UPDATE terms SET deleted_at=?, dirty=1 WHERE id=?", "SELECT ?, ?, ?", "SELECT 1; DROP TABLE terms",
        "INSERT INTO kv(key,value,updated_at) VALUES (?,?,?)", "SELEC", ""};
    // One time in four the SQL is random text. The fixed list includes two statements in one
    // string, a misspelled keyword and an empty statement.
    return pick(4) == 0 ? random_text() : statements[pick(std::size(statements))];
  }

  Json random_args() {
    // One set of arguments in eight is an arbitrary value. The rest start as sql and params, are
    // replaced by a one-statement stmts batch one time in three, and then by a value object one
    // time in six; a later choice overrides an earlier one.
    if (pick(8) == 0) return random_value(3);
    Json params = Json::array();
    for (size_t n = pick(4); n > 0; --n) params.push_back(random_value(2));
    Json args = {{"sql", random_sql()}, {"params", params}};
    if (pick(3) == 0) args = {{"stmts", Json::array({Json::array({random_sql(), params})})}};
    if (pick(6) == 0) args = {{"value", random_value(1)}};
    return args;
  }

  std::string mutate(std::string s) {
    // Makes one to four edits, stopping early once the string is empty: overwrite a byte, erase up
    // to eight bytes, insert random text, or cut the tail off at a random point.
    for (size_t n = 1 + pick(4); n > 0 && !s.empty(); --n) {
      const size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s[at] = static_cast<char>(pick(256)); break;
        // erase clamps the count at the end of the string, so an erase near the end simply removes
        // the rest.
        case 1: s.erase(at, 1 + pick(8)); break;
        case 2: s.insert(at, random_text()); break;
        default: s.resize(at); break;
      }
    }
    return s;
  }

  // For example, nested_arrays(3) gives [[[]]] and nested_objects(2) gives {"a":{"a":1}}.
  static std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
  static std::string nested_objects(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    return s + "1" + std::string(depth, '}');
  }

  std::vector<std::string> adversarial(
      const std::function<std::string(const Json& cmd, const Json& args)>& envelope) {
    // The template request, whose single parameter array is the text [0]; with_param swaps out
    // exactly that text.
    const std::string query = envelope("db_query", {{"sql", "SELECT ?"}, {"params", Json::array({0})}});
    // The request with its one parameter replaced by raw text.
    auto with_param = [&](const std::string& raw) {
      std::string s = query;
      // Replaces the three characters of [0] with the raw text inside brackets; for example, raw 7
      // gives [7].
      return s.replace(s.rfind("[0]"), 3, "[" + raw + "]");
    };
    std::vector<std::string> out;
    // Each depth of one thousand, one hundred thousand and one million gets four forms: balanced
    // arrays and balanced objects inside the parameter, an unclosed run of brackets, and brackets
    // as the value of a key the bridge does not read.
    for (size_t depth : {1000, 100000, 1000000}) {
      out.push_back(with_param(nested_arrays(depth)));
      out.push_back(with_param(nested_objects(depth)));
      out.push_back(std::string(depth, '['));
      out.push_back("{\"junk\":" + std::string(depth, '[') + "]}");
    }
    // Brackets inside strings are text, not nesting.
    out.push_back(with_param("\"" + std::string(100000, '[') + "\\\"" + std::string(100000, '{') + "\""));
    // This list has numbers beyond the range of a double or a 64-bit integer, negative zero, lone
    // and malformed escapes, raw bytes that are not valid UTF-8, a control character and literals
    // that JSON does not allow; each one must still get a single well-formed answer, whether
    // accepted or refused.
    for (const char* raw :
         {"1e999999", "-1e999999", "1e-999999", "123456789012345678901234567890", "18446744073709551615",
          "18446744073709551616", "-9223372036854775809", "-0", "0.1e-400", "\"\\ud800\"", "\"\\udc00x\"",
          "\"\\ud800\\u0041\"", "\"\\u0000\"", "\"\xff\xfe\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
          "\"a\x01b\"", "\"\\x\"", "NaN", "Infinity", "\"\\uZZZZ\""}) {
      out.push_back(with_param(raw));
    }
    out.push_back(envelope("db_batch", {{"stmts", Json::array({Json::array({"SELECT 1", Json::array()})})}}));
    out.push_back("\xef\xbb\xbf" + query);  // a byte-order mark before the request
    // The length of 18 keeps the embedded NUL and the closing brace; building the string from the
    // literal alone would stop at the NUL.
    out.push_back(std::string("{\"cmd\":\"db_info\"\0}", 18));
    return out;
  }

  std::mt19937_64 rng_;
};

// The deepest nesting a request gets through with: arrays inside its one parameter.
std::string query_with_depth(const std::function<std::string(const Json&, const Json&)>& envelope, size_t depth) {
  // Builds a request whose deepest nesting is exactly depth levels.
  std::string s = envelope("db_query", {{"sql", "SELECT ?"}, {"params", Json::array({0})}});
  // The envelope and `params` take their own levels; the rest is the parameter's.
  const size_t own = [&] {
    size_t d = 0, most = 0;
    for (char c : s) {
      if (c == '[' || c == '{') most = std::max(most, ++d);
      if (c == ']' || c == '}') --d;
    }
    return most;
  }();
  // For example, a template three levels deep with a depth of 64 gives extra 61. The replacement's
  // outer bracket takes the place of [0], so it sits at the template's own deepest level, and 61
  // more levels inside it give a total of 64.
  const size_t extra = depth - own;
  return s.replace(s.rfind("[0]"), 3, "[" + std::string(extra, '[') + std::string(extra, ']') + "]");
}

class BridgeFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh database file in its own temporary directory, brought up to the
    // current schema.
    auto connection = vorlen::db::open_connection((dir_.path() / "fuzz.db").string());
    vorlen::db::bring_schema_up_to_date(connection.get());
    database_ = std::make_unique<vorlen::db::Database>(std::move(connection));
    services_.database = database_.get();
    table_ = vorlen::make_command_table(services_);
    // The last argument runs any task it is given at once, on the thread that hands it over.
    dispatcher_ = std::make_unique<vorlen::Dispatcher>(table_, workers_, [](std::function<void()> task) { task(); });
  }

  // Sends each request and waits for every answer; checks each one.
  std::vector<std::string> send_all(vorlen::BridgeEndpoint& bridge, const std::vector<std::string>& requests) {
    // The callback may run on another thread and after handle has returned, so answers are stored
    // and counted under the mutex; a second answer for the same index fails the test.
    std::vector<std::string> answers(requests.size());
    std::mutex mutex;
    std::condition_variable done;
    size_t answered = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      bridge.handle(requests[i], [&, i](std::string answer) {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(answers[i].empty()) << "answered twice: " << requests[i].substr(0, 120);
        answers[i] = std::move(answer);
        ++answered;
        done.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    // The two-minute ceiling turns a hang into a failure that reports how many answers came back,
    // instead of a test that never ends.
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(120), [&] { return answered == requests.size(); }))
        << answered << " of " << requests.size() << " answered";
    // Checked only after every answer is in, so each one is compared with the request it belongs
    // to by index.
    for (size_t i = 0; i < requests.size(); ++i) expect_well_formed(answers[i], requests[i]);
    return answers;
  }

  static std::string bridge_envelope(const Json& cmd, const Json& args) {
    return vorlen::to_text(Json{{"token", kToken}, {"kind", "invoke"}, {"cmd", cmd}, {"args", args}});
  }

  vorlen::test::TempDir dir_;
  std::unique_ptr<vorlen::db::Database> database_;
  vorlen::Services services_;
  vorlen::CommandTable table_;
  vorlen::TaskRunner workers_{1};
  // Members are destroyed in reverse order, so the dispatcher and its one-worker runner go before
  // the command table and database they use, and the temporary directory goes last.
  std::unique_ptr<vorlen::Dispatcher> dispatcher_;
};

TEST_F(BridgeFuzz, EveryRequestGetsOneWellFormedAnswer) {
  // The two callbacks ignore title and theme requests; only the answers matter here.
  vorlen::BridgeEndpoint bridge(*dispatcher_, kToken, {[](const std::string&) {}, [](vorlen::Theme) {}});
  // With a fixed seed, the same 4000 random requests follow the hostile ones in every run.
  std::vector<std::string> requests = Corpus(0x5eed).make(4000, bridge_envelope);
  // Also the other kinds of request, and requests without the token.
  for (const char* raw : {R"({"token":"fuzz-token","kind":"part","id":18446744073709551615,"index":0})",
                          R"({"token":"fuzz-token","kind":"part","id":-1,"index":1e999})",
                          R"({"token":"fuzz-token","kind":"setTitle","title":"\ud83d\ude00"})",
                          R"({"token":"fuzz-token","kind":"setTheme","theme":["dark"]})",
                          R"({"token":["fuzz-token"],"kind":"invoke","cmd":"db_info"})",
                          R"({"kind":"invoke","cmd":"db_info"})", R"("fuzz-token")", "null", ""}) {
    requests.push_back(raw);
  }
  send_all(bridge, requests);
  // The database still answers, and the bridge with it.
  const auto after = send_all(bridge, {bridge_envelope("db_info", Json::object())});
  EXPECT_TRUE(Json::parse(after[0]).contains("ok")) << after[0];
}

TEST_F(BridgeFuzz, OversizedAndDeepRequestsAreRefusedBeforeTheTokenIsRead) {
  // Small limits of 4096 bytes and 64 levels, so both can be reached with requests of modest size.
  const vorlen::JsonLimits small{4096, 64};
  vorlen::BridgeEndpoint bridge(*dispatcher_, kToken, {[](const std::string&) {}, [](vorlen::Theme) {}}, small);
  // 3900 bytes of payload plus the envelope stays under 4096, while 4096 bytes of payload alone
  // already goes over it.
  const std::string fits = bridge_envelope("db_query", {{"sql", "SELECT ?"}, {"params", {std::string(3900, 'x')}}});
  const std::string over = bridge_envelope("db_query", {{"sql", "SELECT ?"}, {"params", {std::string(4096, 'x')}}});
  const auto answers = send_all(bridge, {fits, over, query_with_depth(bridge_envelope, 64),
                                         query_with_depth(bridge_envelope, 65), "[" + std::string(5000, ' ')});
  EXPECT_TRUE(Json::parse(answers[0]).contains("ok")) << answers[0];
  EXPECT_EQ(refusal_of(answers[1]), "refused: request too large (" + std::to_string(over.size()) +
                                        " bytes; the limit is 4096)");
  EXPECT_TRUE(Json::parse(answers[2]).contains("ok")) << answers[2];
  EXPECT_EQ(refusal_of(answers[3]), "refused: request nested too deeply (more than 64 levels)");
  EXPECT_EQ(refusal_of(answers[4]).rfind("refused: request too large", 0), 0u) << answers[4];

  // With the shell's own limits, a nesting far beyond them is refused just the same.
  vorlen::BridgeEndpoint shell_bridge(*dispatcher_, kToken, {[](const std::string&) {}, [](vorlen::Theme) {}});
  // One million levels under a key that comes before the token; the depth refusal shows that
  // nesting is limited while parsing, not after the token is found.
  const std::string deep = "{\"junk\":" + std::string(1000000, '[') + std::string(1000000, ']') +
                           ",\"token\":\"x\",\"kind\":\"invoke\"}";
  EXPECT_EQ(refusal_of(send_all(shell_bridge, {deep})[0]), "refused: request nested too deeply (more than 64 levels)");
}

// The command host as a process: the same corpus on stdin, one answer line per request line.
class HostFuzz : public ::testing::Test {
 protected:
  // Feeds `write_input` to a fresh vorlen-host through a pipe and collects its stdout.
  std::string run_host(const std::function<void(int fd)>& write_input) {
    // O_CLOEXEC keeps extra copies of the pipe ends out of the host after exec, while the dup2
    // copies on stdin and stdout stay open; the host then sees end of input as soon as the writer
    // closes in[1].
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string data_home = (dir_.path() / "data").string();
    const pid_t pid = fork();
    if (pid == 0) {
      // XDG_DATA_HOME points into this test's temporary directory.
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      // The host's stderr goes to /dev/null so its messages do not mix into the test output.
      dup2(null, 2);
      execl(VORLEN_HOST_PATH, VORLEN_HOST_PATH, nullptr);
      // _exit skips the atexit handlers and stdio flushes that the forked copy of the test would
      // otherwise run; 127 marks a failed exec and fails the status check.
      _exit(127);
    }
    // The parent closes the child's ends; if it kept a write end of out, the read loop would never
    // see end of file.
    close(in[0]);
    close(out[1]);
    // Writing on a separate thread while this thread reads avoids a deadlock when both pipe
    // buffers fill, with the host blocked writing answers and the test blocked writing requests.
    std::thread writer([&] {
      write_input(in[1]);
      close(in[1]);
    });
    std::string collected;
    char buffer[65536];
    // Reads until end of file, which comes when the host closes its stdout; interrupted reads are
    // retried.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      collected.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The host must exit normally with status 0 even after hostile input.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
    return collected;
  }

  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the host went away; its status tells
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Only lines ending in a line feed are kept, so an unfinished last answer is dropped and shows
  // up as a count mismatch.
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }

  // The host takes only cmd and args, with no token and no kind.
  static std::string host_envelope(const Json& cmd, const Json& args) {
    return vorlen::to_text(Json{{"cmd", cmd}, {"args", args}});
  }

  vorlen::test::TempDir dir_;
};

TEST_F(HostFuzz, EveryLineGetsOneWellFormedAnswer) {
  std::vector<std::string> requests;
  for (std::string r : Corpus(0xf00d).make(3000, host_envelope)) {
    // One request per line: line feeds inside a request would make it two.
    for (char& c : r)
      if (c == '\n') c = ' ';
    if (r.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines get no answer
    requests.push_back(std::move(r));
  }
  // The last two requests are nested exactly 64 and 65 levels deep, and are checked after all the
  // rest.
  requests.push_back(query_with_depth(host_envelope, 64));
  requests.push_back(query_with_depth(host_envelope, 65));
  const std::string out = run_host([&](int fd) {
    for (const auto& r : requests) {
      write_all(fd, r);
      write_all(fd, "\n");
    }
  });
  const auto answers = split_lines(out);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < answers.size(); ++i) expect_well_formed(answers[i], requests[i]);
  EXPECT_TRUE(Json::parse(answers[answers.size() - 2]).contains("ok")) << answers[answers.size() - 2];
  EXPECT_EQ(refusal_of(answers.back()), "refused: request nested too deeply (more than 64 levels)");
}

TEST_F(HostFuzz, ALineOverTheLimitIsRefusedAndTheNextIsAnswered) {
  // One byte over the host's limit.
  const size_t size = vorlen::kRequestLimits.max_bytes + 1;
  const std::string out = run_host([&](int fd) {
    const std::string chunk(1 << 20, ' ');
    write_all(fd, "{\"cmd\":\"db_info\"");
    // The opening text is 16 bytes, so size - 16 spaces make the line exactly size bytes long
    // before its line feed; the spaces go out in chunks of 1 MiB. The line never gets its closing
    // brace, and its size is what gets it refused.
    for (size_t left = size - 16; left > 0;) {
      const size_t n = std::min(left, chunk.size());
      write_all(fd, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    // The line feed ends the oversized line; the next request must then be answered normally, so
    // the host drops the rest of the long line and keeps running.
    write_all(fd, "\n{\"cmd\":\"db_info\"}\n");
  });
  const auto answers = split_lines(out);
  ASSERT_EQ(answers.size(), 2u) << out.substr(0, 300);
  EXPECT_EQ(refusal_of(answers[0]), "refused: request too large (" + std::to_string(size) +
                                        " bytes; the limit is " +
                                        std::to_string(vorlen::kRequestLimits.max_bytes) + ")");
  EXPECT_EQ(Json::parse(answers[1]), Json::parse(R"({"ok":{"terms":0}})"));
}

}  // namespace
