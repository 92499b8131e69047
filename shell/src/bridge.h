#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Runs commands where the table says: main-thread commands at once, in arrival order; the others
// on their task runner, their answer handed back to the main loop.
class Dispatcher {
 public:
  // Network and database commands run on `network` and `database`, or on `workers` where there
  // is no separate runner.
  Dispatcher(const CommandTable& table, TaskRunner& workers, TaskRunner& network, TaskRunner& database,
             PostToMain post_to_main);
  Dispatcher(const CommandTable& table, TaskRunner& workers, TaskRunner& network, PostToMain post_to_main);
  Dispatcher(const CommandTable& table, TaskRunner& workers, PostToMain post_to_main);

  void invoke(const std::string& name, const Json& args, AnswerReply reply);
  // Everything in the caller's thread, for the command host.
  std::string invoke_now(const std::string& name, const Json& args);

 private:
  const CommandTable& table_;
  TaskRunner& workers_;
  TaskRunner& network_;
  TaskRunner& database_;
  PostToMain post_to_main_;
};

enum class Theme { light, dark };

// Row results at least this large (roughly, in bytes of JSON) reach the page framed (see
// to_framed) rather than as JSON text: kFramedAnswer, then the framed rows.
inline constexpr size_t kLargeAnswer = 256 * 1024;
inline constexpr std::string_view kFramedAnswer = "rows\n";

// Framed rows holding more than about kAnswerPart bytes of text are handed over in parts of whole
// rows: the first reply is kPartedAnswer and a JSON line {"id":ID,"parts":N}; the page then asks
// for every part at once ({"kind":"part","id":ID,"index":I}) and receives each framed. So the
// shell frames and sends one part while the page takes in the one before, and the copies each
// part leaves in the two script engines are small enough to be reused by the next. Parts are
// kept until each was asked for once; of more than kKeptAnswers waiting answers the oldest goes.
inline constexpr size_t kAnswerPart = 2 * 1024 * 1024;
inline constexpr std::string_view kPartedAnswer = "parts\n";
inline constexpr size_t kKeptAnswers = 4;

// What a request from the page or the command host may be before it is parsed: far above the
// largest save of a big glossary (all rows of one transaction), and deeper than any arguments.
inline constexpr JsonLimits kRequestLimits{256 * 1024 * 1024, 64};

// The refusal of a request beyond kRequestLimits, or empty.
std::string request_refusal(std::string_view request, const JsonLimits& limits = kRequestLimits);

// The page side of the bridge: receives the messages of the injected script and answers them.
// Messages carry a per-run token that only the script injected into the app's top frame knows.
class BridgeEndpoint {
 public:
  struct WindowControl {
    std::function<void(const std::string& title)> set_title;
    std::function<void(Theme theme)> set_theme;
  };

  BridgeEndpoint(Dispatcher& dispatcher, std::string token, WindowControl window,
                 JsonLimits limits = kRequestLimits);

  void handle(const std::string& message, Reply reply);
  const std::string& token() const { return token_; }

 private:
  struct PartedAnswer {
    std::shared_ptr<const db::RowSet> rows;
    std::vector<std::pair<size_t, size_t>> runs;  // first row and row count of each part
    std::vector<bool> sent;
    size_t left = 0;  // parts not asked for yet
  };

  void deliver(const Answer& answer, const Reply& reply);
  void deliver_part(const Json& request, const Reply& reply);

  Dispatcher& dispatcher_;
  std::string token_;
  WindowControl window_;
  JsonLimits limits_;
  std::map<uint64_t, PartedAnswer> parted_;  // by id; ids grow, so the first is the oldest
  uint64_t next_parted_ = 1;
};

// A fresh random token for one run of the shell.
std::string new_bridge_token();

// The script that defines `shellBridge`. `post` is a JS expression of a function that sends one
// string to the shell and returns a promise of the answer string.
std::string bridge_script(const std::string& post, const std::string& token,
                          const std::string& version);

}  // namespace vorlen
