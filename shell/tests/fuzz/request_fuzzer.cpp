// libFuzzer target for the requests the shell takes from outside: the bridge's message handling
// (with and without the run's token) and the command host's checks before parsing. Every input
// must get exactly one well-formed answer. Build with clang: -DVORLEN_FUZZ=ON (see README).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge.h"
#include "command_table.h"

namespace {

using vorlen::Json;

struct Shell {
  Shell() {
    char pattern[] = "/tmp/vorlen-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    auto connection = vorlen::db::open_connection(std::string(pattern) + "/fuzz.db");
    vorlen::db::bring_schema_up_to_date(connection.get());
    vorlen::db::restrict_to_app_tables(connection.get());
    database = std::make_unique<vorlen::db::Database>(std::move(connection));
    services.database = database.get();
    table = vorlen::make_command_table(services);
  }
  std::unique_ptr<vorlen::db::Database> database;
  vorlen::Services services;
  vorlen::CommandTable table;
  vorlen::TaskRunner workers{0};  // worker commands are never started: the answer is not awaited
  vorlen::Dispatcher dispatcher{table, workers, [](std::function<void()> task) { task(); }};
  vorlen::BridgeEndpoint bridge{dispatcher, "tok", {[](const std::string&) {}, [](vorlen::Theme) {}}};
};

void check(const std::string& answer) {
  if (answer.rfind(vorlen::kFramedAnswer, 0) == 0 || answer.rfind(vorlen::kPartedAnswer, 0) == 0) return;
  const Json parsed = Json::parse(answer);  // throws, and so fails, on anything ill-formed
  if (!parsed.is_object() || parsed.size() != 1 || !(parsed.contains("ok") || parsed["err"].is_string())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shell shell;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // As sent, and as the arguments of a command carrying the right token.
  for (const std::string& message :
       {input, R"({"token":"tok","kind":"invoke","cmd":"db_query","args":)" + input + "}"}) {
    shell.bridge.handle(message, [](std::string answer) { check(answer); });
  }
  const std::string refusal = vorlen::request_refusal(input);
  if (refusal.empty()) {
    try {
      (void)Json::parse(input);
    } catch (const Json::exception&) {
    }
  }
  return 0;
}
