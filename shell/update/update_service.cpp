#include "update_service.h"

#include <optional>

#include "command_error.h"
#include "http_client.h"
#include "installer.h"
#include "manifest.h"
#include "minisign.h"
#include "semver.h"

namespace vorlen::update {
namespace {

std::string user_agent(const Settings& s) { return "Vorlen/" + s.current_version; }

// The check both commands share: nullopt when nothing strictly newer is offered.
std::optional<Offer> run_check(const Settings& s) {
  auto current = parse_semver(s.current_version);
  if (!current) throw CommandError("Invalid current version: " + s.current_version);
  if (s.endpoint.empty()) throw CommandError("No update endpoint configured");

  HttpResponse res = https_get(s.endpoint, "application/json", s.ca_file, user_agent(s), s.manifest_limits, s.stop);
  if (res.status == 204) return std::nullopt;
  if (res.status < 200 || res.status > 299)
    throw CommandError("Update check failed with status: " + std::to_string(res.status));

  Offer offer = parse_manifest(res.body, s.platform_key);
  if (compare(*parse_semver(offer.version), *current) <= 0) return std::nullopt;
  return offer;
}

// The value of `name:` in a trusted comment ("file:NAME version:V platform:P"), or empty.
std::string comment_field(std::string_view comment, std::string_view name) {
  for (size_t start = 0; start < comment.size();) {
    size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view word = comment.substr(start, end - start);
    if (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == ':')
      return std::string(word.substr(name.size() + 1));
    start = end + 1;
  }
  return {};
}

}  // namespace

void check_signed_release(std::string_view signed_comment, const Offer& offer, const Settings& s) {
  // The manifest is not signed; what the release key signed decides what is installed, so an
  // old archive with a valid signature cannot be offered as a newer version.
  const std::string version = comment_field(signed_comment, "version");
  if (version.empty())
    throw CommandError("Update refused: the signed release does not name its version");
  if (version != offer.version)
    throw CommandError("Update refused: the signed release is version " + version + ", but the server offers it as " +
                       offer.version);
  const auto signed_version = parse_semver(version);
  const auto current = parse_semver(s.current_version);
  if (!signed_version || !current || compare(*signed_version, *current) <= 0)
    throw CommandError("Update refused: version " + version + " is not newer than " + s.current_version);
  const std::string platform = comment_field(signed_comment, "platform");
  if (!platform.empty() && platform != offer.platform)
    throw CommandError("Update refused: the signed release is for " + platform + ", not " + offer.platform);
}

nlohmann::json check_update(const Settings& settings) {
  auto offer = run_check(settings);
  if (!offer) return nullptr;
  nlohmann::json record = {{"version", offer->version},
                           {"currentVersion", settings.current_version},
                           {"notes", offer->notes}};
  if (settings.packaged) record["packaged"] = true;
  return record;
}

bool install_update(const Settings& settings, const std::function<void()>& request_exit) {
  // Files the package manager owns are replaced by it alone.
  if (settings.packaged)
    throw CommandError("Installed from a package: update it with the system's package manager");
  auto offer = run_check(settings);
  if (!offer) return false;

  // Without a trusted key nothing may be installed; say so before downloading anything.
  auto key = parse_public_key(settings.public_key);
  if (!key)
    throw CommandError(settings.public_key.empty() ? "No update public key configured"
                                                   : "The update public key is not a minisign public key");

  HttpResponse res = https_get(offer->url, "application/octet-stream", settings.ca_file, user_agent(settings),
                               settings.download_limits, settings.stop);
  if (res.status < 200 || res.status > 299)
    throw CommandError("Download request failed with status: " + std::to_string(res.status));

  // Verified in memory: an unverified byte never reaches the disk.
  const std::string signed_comment = verify_signature(*key, offer->signature, res.body);
  check_signed_release(signed_comment, *offer, settings);

  hand_over({settings.installer.empty() ? default_installer() : settings.installer, std::move(res.body),
             offer->version,
             settings.install_prefix.empty() ? default_install_prefix() : settings.install_prefix});
  if (request_exit) request_exit();
  return true;
}

}  // namespace vorlen::update
