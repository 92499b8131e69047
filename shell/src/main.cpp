// vorlen: the desktop app. No command-line options; one main window hosting the embedded page.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app_identity.h"
#include "bridge.h"
#include "documents.h"
#include "command_table.h"
#include "setup.h"
#include "upstream.h"
#include "window.h"

namespace {

constexpr const char* kAppPage = "/index.html";
// Says in both languages why the database file cannot be used, and offers to export what can
// be read, to move the file aside, or to try again.
constexpr const char* kDamagePage = "/damaged.html";

vorlen::upstream::Settings upstream_settings() {
  vorlen::upstream::Settings settings;
  settings.user_agent = std::string(vorlen::kProductName) + "/" + vorlen::kVersion;
#if VORLEN_TEST_BUILD
  // Test builds: "HOST:PORT:CONNECT-HOST:CONNECT-PORT;..." sends a preset's fixed address to a
  // test server on a free port (tests/e2e).
  if (const char* map = std::getenv("VORLEN_TEST_CONNECT_TO")) {
    std::string rest = map;
    for (size_t at = 0; at <= rest.size();) {
      const size_t end = std::min(rest.find(';', at), rest.size());
      if (end > at) settings.connect_to.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
  }
#endif
  return settings;
}

}  // namespace

int main() {
  using namespace vorlen;
  try {
    platform::initialise();
  } catch (const std::exception& e) {
    std::cerr << "[vorlen] " << e.what() << std::endl;
    return 1;
  }

  // The setup step runs before the window exists, so every command the page sends finds the
  // connection in place. A database file that cannot be opened or read is not a reason to leave
  // without a word: the window opens on the page that says what is wrong and offers a way out.
  DatabaseSlot slot;
  try {
    SetupResult setup = run_setup(std::cout);
    slot = {setup.data_dir, setup.database_path, std::move(setup.database), std::nullopt};
  } catch (const SetupError& e) {
    std::cerr << e.what() << std::endl;
    if (!e.damage) return 1;
    slot = {e.data_dir, e.damage->path, nullptr, e.damage};
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  platform::WindowSettings settings;
  settings.title = "墨匣 Vorlen";
  settings.width = 1180;
  settings.height = 780;
  settings.min_width = 900;
  settings.min_height = 600;
  settings.scheme = "vorlen";
  settings.host = "app";
  settings.data_dir = slot.data_dir;
  settings.app_name = kProductName;
  settings.app_version = kVersion;
#ifndef NDEBUG
  settings.developer_tools = true;
#endif
#if VORLEN_TEST_BUILD
  settings.automation = true;
#endif

  std::unique_ptr<platform::Window> window;
  try {
    window = platform::create_window(settings);
  } catch (const std::exception& e) {
    std::cerr << "[vorlen] " << e.what() << std::endl;
    return 1;
  }

  const Keyring keyring(kBundleIdentifier);
  Services services;
  services.database = slot.database.get();
  services.slot = &slot;
  services.show_damage = [w = window.get()] { w->post([w] { w->load(kDamagePage); }); };
  services.reopen_database = [] { return run_setup(std::cout); };
  services.keyring = &keyring;
  services.update = build_update_config();
  services.request_exit = [w = window.get()] { w->close(); };
  StopSource network_stop;
  services.network_stop = &network_stop;
  const CommandTable table = make_command_table(services);
  TaskRunner workers(1, TaskRunner::Queued::finished);  // key commands, one after another
  TaskRunner network(2);
  // The database's own thread: every command the page sent is carried out, in order, even when
  // the window has closed meanwhile.
  TaskRunner database(1, TaskRunner::Queued::finished);
  Dispatcher dispatcher(table, workers, network, database, [w = window.get()](std::function<void()> task) {
    w->post(std::move(task));
  });
  BridgeEndpoint bridge(dispatcher, new_bridge_token(),
                        {[w = window.get()](const std::string& title) { w->set_title(title); },
                         [w = window.get()](Theme theme) {
                           w->set_theme(theme == Theme::dark ? platform::Theme::dark
                                                             : platform::Theme::light);
                         }});

  const DocumentStore documents(web_documents());
  window->serve_documents([&documents](const std::string& path) -> std::optional<platform::Document> {
    auto served = documents.lookup(path);
    if (!served) return std::nullopt;
    return platform::Document{std::move(served->content_type), std::move(served->body)};
  });
  upstream::Service upstream(upstream_settings());
  window->serve_stream(std::string(upstream::kRoutePath), [&upstream](platform::StreamRequest in, int out) {
    upstream.start({std::move(in.method), upstream::target_of(in.query), std::move(in.headers), std::move(in.body)},
                   out);
  });
  window->on_message([&bridge](const std::string& message, platform::Reply reply) {
    bridge.handle(message, std::move(reply));
  });
  window->inject_script(bridge_script(window->message_transport(), bridge.token(), kVersion));
  window->load(slot.damage ? kDamagePage : kAppPage);
  const int status = window->run();
  // Before the dispatcher their tasks answer through goes away: transfers end at once, a key
  // command the page already sent is still carried out.
  network_stop.request_stop();
  network.shutdown();
  workers.shutdown();
  database.shutdown();
  upstream.shutdown();
  return status;
}
