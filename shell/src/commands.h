#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "row_set.h"

namespace vorlen {

enum class ArgType {
  text,          // a JSON string
  array,         // a JSON array
  text_or_null,  // a JSON string or null
  statements,    // an array of [text, array] pairs
};

struct ArgSpec {
  std::string name;
  ArgType type;
};

// Where a command runs. Database commands run on the database's own thread, one after another in
// the order sent, so the window's main loop never waits on the file (a long read, a checkpoint);
// key commands on a worker; network commands on workers of their own, so that a stalled server
// never holds up a key command. A main-thread command is answered at once.
enum class RunsOn { main_thread, worker, network, database };

// What a command resolves with: a JSON value, or rows read straight from the database, which
// are written out only once it is known how they travel.
struct Result {
  Result(Json json) : value(std::move(json)) {}
  Result(db::RowSet row_set) : rows(std::make_shared<const db::RowSet>(std::move(row_set))) {}
  Json value;
  std::shared_ptr<const db::RowSet> rows;  // when set, the result; `value` is unused
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  RunsOn runs_on;
  // Receives arguments already checked against `args`; throws CommandError to reject.
  std::function<Result(const Json& args)> handler;
};

class CommandTable {
 public:
  void add(Command command);
  const Command* find(const std::string& name) const;
  std::vector<std::string> names() const;

  // Looks the command up and checks its arguments; throws CommandError naming the argument and
  // the command. Nothing of the command runs before this has passed.
  const Command& resolve(const std::string& name, const Json& args) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

void check_args(const Command& command, const Json& args);

}  // namespace vorlen
