// vorlen-host: the shell's command table without a window. Same setup step and data folder as
// the app (XDG_DATA_HOME moves both); the ready line goes to stderr so stdout holds only answers.
// stdin: one request per line, {"cmd": NAME, "args": {...}}; stdout: one answer line per request,
// in order, {"ok": RESULT} or {"err": TEXT}.
#include <atomic>
#include <iostream>
#include <string>

#include "app_identity.h"
#include "bridge.h"
#include "services.h"
#include "setup.h"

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
  while (!exit_requested && std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string answer;
    Json request;
    try {
      request = Json::parse(line);
    } catch (const std::exception& e) {
      answer = answer_err(std::string("malformed request: ") + e.what());
    }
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
