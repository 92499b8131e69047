#pragma once
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlen::update {

// Compiled-in update settings; tests substitute their own endpoint, key and trust anchors.
struct Settings {
  std::string endpoint;          // HTTPS manifest URL
  std::string public_key;        // Base64 of the minisign public-key file
  std::string current_version;   // "0.1.0"
  std::string platform_key = "linux-x86_64";
  std::string ca_file;           // extra trust anchors (tests only); empty = system store
  // Installer step run after verification; empty = libexec/vorlen/vorlen-install-update beside
  // the running executable's bin/ folder.
  std::string installer;
  // Per-user prefix the installer unpacks into; empty = $HOME/.local.
  std::string install_prefix;
  // Installed by the system's package manager, which also updates it: offers are reported with
  // `packaged` and never installed from here.
  bool packaged = false;
};

// Both run on a worker thread and throw vorlen::CommandError with the text the page shows.
// check_update: null when nothing newer is offered, else {version, currentVersion, notes}, plus
// `packaged: true` for a packaged install.
nlohmann::json check_update(const Settings& settings);
// install_update: false when nothing newer is offered; otherwise downloads, verifies, hands the
// verified artifact to the installer and calls request_exit; true if it returns after that.
// A packaged install refuses before any request.
// The installer waits for this process to end before it swaps versions and relaunches.
bool install_update(const Settings& settings, const std::function<void()>& request_exit);

}  // namespace vorlen::update
