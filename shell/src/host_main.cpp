// vorlen-host: the shell's command table without a window. Same setup step and data folder as
// the app (XDG_DATA_HOME moves both); the ready line goes to stderr so stdout holds only answers.
// stdin: one request per line, {"cmd": NAME, "args": {...}}; stdout: one answer line per request,
// in order, {"ok": RESULT} or {"err": TEXT}.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include "app_identity.h"
#include "bridge.h"
#include "command_table.h"
#include "setup.h"

namespace {

// One line of stdin without its line feed, kept only up to `limit` bytes: a longer line is read
// to its end but not kept. `length` is the whole line's. False at the end of input.
bool read_line(std::streambuf& in, std::string& line, size_t limit, size_t& length) {
  line.clear();
  length = 0;
  int c = in.sbumpc();
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = in.sbumpc(), ++length) {
    if (length < limit) line.push_back(static_cast<char>(c));
  }
  return true;
}

}  // namespace

int main() {
  using namespace vorlen;
  SetupResult setup;
  try {
    setup = run_setup(std::cerr);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  const Keyring keyring(kBundleIdentifier);
  std::atomic<bool> exit_requested = false;
  Services services;
  services.database = setup.database.get();
  services.keyring = &keyring;
  services.update = build_update_config();
  services.request_exit = [&] { exit_requested = true; };
  const CommandTable table = make_command_table(services);
  TaskRunner unused_workers(0);
  Dispatcher dispatcher(table, unused_workers, [](std::function<void()> task) { task(); });

  std::string line;
  size_t length = 0;
  while (!exit_requested && read_line(*std::cin.rdbuf(), line, kRequestLimits.max_bytes, length)) {
    const bool too_long = length > kRequestLimits.max_bytes;
    if (!too_long && line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string answer = too_long ? "refused: request " + json_too_large(length, kRequestLimits)
                                  : request_refusal(line);
    Json request;
    if (answer.empty()) {
      try {
        request = Json::parse(line);
      } catch (const std::exception& e) {
        answer = std::string("malformed request: ") + e.what();
      }
    }
    if (!answer.empty()) answer = answer_err(answer);
    if (answer.empty()) {
      if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        answer = answer_err("malformed request: expected {\"cmd\": NAME, \"args\": {...}}");
      } else {
        Json args = request.value("args", Json::object());
        if (args.is_null()) args = Json::object();
        answer = dispatcher.invoke_now(request["cmd"].get<std::string>(), args);
      }
    }
    std::cout << answer << '\n' << std::flush;
  }
  return 0;
}
