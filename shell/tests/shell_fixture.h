#pragma once
// The command table over a real setup step in a fresh data folder, as the app and the command
// host have it: for tests that send commands the way the page does.
#include <memory>
#include <sstream>

#include "bridge.h"
#include "command_table.h"
#include "setup.h"
#include "test_support.h"

namespace vorlen::test {

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream ready;
    setup_ = run_setup(ready, [this](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_DATA_HOME") return dir_.str();
      return std::nullopt;
    });
    services_.database = setup_.database.get();
    table_ = make_command_table(services_);
    dispatcher_ = std::make_unique<Dispatcher>(table_, workers_, [](std::function<void()> f) { f(); });
  }

  Json call(const std::string& name, const Json& args) { return Json::parse(dispatcher_->invoke_now(name, args)); }

  TempDir dir_;
  SetupResult setup_;
  Services services_;
  CommandTable table_;
  TaskRunner workers_{1};
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace vorlen::test
