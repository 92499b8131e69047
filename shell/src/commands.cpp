/*
 * Keeps commands by name and checks a call's JSON arguments against the command's declared specs
 * before anything runs. resolve looks the name up, then calls check_args, so a handler only sees
 * an object holding each declared argument with a matching type. Keys beyond the declared ones are
 * not refused. A statements argument is also checked element by element.
 */
#include "commands.h"

#include "command_error.h"

namespace vorlen {

namespace {

// Wording for error messages; the final return is reached only by a value outside the enum.
const char* expected(ArgType type) {
  switch (type) {
    case ArgType::text: return "a string";
    case ArgType::array: return "an array";
    case ArgType::text_or_null: return "a string or null";
    case ArgType::statements: return "an array of [sql, params] pairs";
  }
  return "";
}

bool matches(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::text: return value.is_string();
    case ArgType::array: return value.is_array();
    case ArgType::text_or_null: return value.is_string() || value.is_null();
    // Here any array passes; check_args then checks each pair's shape.
    case ArgType::statements: return value.is_array();
  }
  return false;
}

}  // namespace

void check_args(const Command& command, const Json& args) {
  if (!args.is_object())
    throw CommandError("invalid arguments for command " + command.name + ": expected an object");
  for (const ArgSpec& arg : command.args) {
    const auto it = args.find(arg.name);
    if (it == args.end())
      throw CommandError("command " + command.name + " missing required argument `" + arg.name + "`");
    if (!matches(arg.type, *it))
      throw CommandError("invalid argument `" + arg.name + "` for command " + command.name +
                         ": expected " + expected(arg.type));
    if (arg.type == ArgType::statements) {
      // Example: [["SELECT 1", []], ["x"]] fails at element 1, which has one element instead of
      // two.
      for (size_t i = 0; i < it->size(); ++i) {
        const Json& element = (*it)[i];
        if (!element.is_array() || element.size() != 2 || !element[0].is_string() ||
            !element[1].is_array())
          throw CommandError("invalid argument `" + arg.name + "` for command " + command.name +
                             ": element " + std::to_string(i) +
                             " is not a two-element array of sql text and params array");
      }
    }
  }
}

void CommandTable::add(Command command) {
  std::string name = command.name;
  // The name is copied before the move; a later add under the same name replaces the earlier
  // command.
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(const std::string& name) const {
  const auto it = commands_.find(name);
  // Null for an unknown name; otherwise points at the command stored in the map.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // Names come out in the map's sorted order.
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

const Command& CommandTable::resolve(const std::string& name, const Json& args) const {
  const Command* command = find(name);
  if (!command) throw CommandError("unknown command: " + name);
  check_args(*command, args);
  return *command;
}

}  // namespace vorlen
