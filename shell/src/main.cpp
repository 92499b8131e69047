// vorlen: the desktop app. No command-line options; one main window hosting the embedded page.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app_identity.h"
#include "bridge.h"
#include "documents.h"
#include "services.h"
#include "setup.h"
#include "upstream.h"
#include "window.h"

namespace {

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

  // The setup step runs before the window exists, so a failure leaves no window behind and
  // every command the page sends finds the connection in place.
  SetupResult setup;
  try {
    setup = run_setup(std::cout);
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
  settings.data_dir = setup.data_dir;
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
  services.database = setup.database.get();
  services.keyring = &keyring;
  services.update = build_update_config();
  services.request_exit = [w = window.get()] { w->close(); };
  const CommandTable table = make_command_table(services);
  TaskRunner workers(2);
  Dispatcher dispatcher(table, workers, [w = window.get()](std::function<void()> task) {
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
  window->load("/index.html");
  const int status = window->run();
  workers.shutdown();  // before the dispatcher its tasks answer through goes away
  upstream.shutdown();
  return status;
}
