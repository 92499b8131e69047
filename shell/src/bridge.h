#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "commands.h"
#include "json.h"
#include "task_runner.h"

namespace vorlen {

// One answer line, as the page and the command host receive it.
std::string answer_ok(const Json& result);
std::string answer_err(const std::string& text);

// One command's outcome, kept as it came until it is known how it travels.
class Answer {
 public:
  static Answer ok(Result result);
  static Answer err(std::string text);

  bool is_ok() const { return ok_; }
  const Result& result() const { return result_; }
  // The answer line: {"ok": RESULT} or {"err": TEXT}.
  std::string line() const;

 private:
  Answer(bool ok, Result result) : ok_(ok), result_(std::move(result)) {}
  bool ok_;
  Result result_;  // the error text as a JSON string when !ok_
};

using Reply = std::function<void(std::string answer)>;
using AnswerReply = std::function<void(Answer answer)>;
using PostToMain = std::function<void(std::function<void()>)>;

// Runs commands where the table says: main-thread commands at once, in arrival order; worker
// commands on the task runner, their answer handed back to the main loop.
class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, TaskRunner& workers, PostToMain post_to_main);

  void invoke(const std::string& name, const Json& args, AnswerReply reply);
  // Everything in the caller's thread, for the command host.
  std::string invoke_now(const std::string& name, const Json& args);

 private:
  const CommandTable& table_;
  TaskRunner& workers_;
  PostToMain post_to_main_;
};

enum class Theme { light, dark };

// Where the page fetches an answer too large for the message channel: this path of the app
// origin followed by the answer's id.
inline constexpr const char* kAnswerPath = "/_bridge/answer/";
// Answers at least this large (roughly, in bytes of JSON) travel that way.
inline constexpr size_t kLargeAnswer = 256 * 1024;

// Large answers waiting for the page to fetch them: each is handed out once, under an id no
// other page can guess, and is dropped unfetched after `lifetime` or when the page goes away.
class PendingAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Body {
    std::string content_type;
    std::string bytes;
  };

  explicit PendingAnswers(Clock::duration lifetime = std::chrono::seconds(60));

  // Keeps `body`; the id to fetch it by.
  std::string put(Body body, Clock::time_point now = Clock::now());
  // The body, removed; nothing for an unknown, already fetched or expired id.
  std::optional<Body> take(const std::string& id, Clock::time_point now = Clock::now());
  void expire(Clock::time_point now = Clock::now());
  void clear();
  size_t size() const;
  Clock::duration lifetime() const { return lifetime_; }

 private:
  struct Entry {
    Body body;
    Clock::time_point deadline;
  };
  Clock::duration lifetime_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The page side of the bridge: receives the messages of the injected script and answers them.
// Messages carry a per-run token that only the script injected into the app's top frame knows.
class BridgeEndpoint {
 public:
  struct WindowControl {
    std::function<void(const std::string& title)> set_title;
    std::function<void(Theme theme)> set_theme;
    // Runs `task` on the main loop after `delay`; optional (then unfetched answers are only
    // dropped by drop_answers or a later fetch).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> run_later;
  };

  BridgeEndpoint(Dispatcher& dispatcher, std::string token, WindowControl window);

  void handle(const std::string& message, Reply reply);
  const std::string& token() const { return token_; }

  // The body a request for `path` (kAnswerPath + id) fetches, once; nothing for any other path.
  std::optional<PendingAnswers::Body> take_answer(std::string_view path);
  // The page that was waiting for them is gone.
  void drop_answers() { pending_.clear(); }
  const PendingAnswers& pending() const { return pending_; }

 private:
  void deliver(const Answer& answer, const Reply& reply);

  Dispatcher& dispatcher_;
  std::string token_;
  WindowControl window_;
  PendingAnswers pending_;
};

// A fresh random token for one run of the shell.
std::string new_bridge_token();

// The script that defines `shellBridge`. `post` is a JS expression of a function that sends one
// string to the shell and returns a promise of the answer string.
std::string bridge_script(const std::string& post, const std::string& token,
                          const std::string& version);

}  // namespace vorlen
