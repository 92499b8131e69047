#pragma once
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "manifest.h"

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
  // A stalled, trickling or endless server ends the command with an error instead of holding a
  // worker and memory: the manifest is small, the release archive a few tens of megabytes.
  TransferLimits manifest_limits{kMaxManifestBytes, 30, 64, 15};
  TransferLimits download_limits{256 * 1024 * 1024, 20 * 60, 1024, 60};
  // When set, a request for it to stop ends any transfer at once (the app is closing).
  StopSource* stop = nullptr;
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

// Throws vorlen::CommandError unless the verified trusted comment of a release names the version
// the manifest offers, that version is newer than the running one, and a platform it names is
// the offered entry's.
void check_signed_release(std::string_view signed_comment, const Offer& offer, const Settings& settings);

}  // namespace vorlen::update
