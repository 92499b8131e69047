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

  HttpResponse res = https_get(s.endpoint, "application/json", s.ca_file, user_agent(s));
  if (res.status == 204) return std::nullopt;
  if (res.status < 200 || res.status > 299)
    throw CommandError("Update check failed with status: " + std::to_string(res.status));

  Offer offer = parse_manifest(res.body, s.platform_key);
  if (compare(*parse_semver(offer.version), *current) <= 0) return std::nullopt;
  return offer;
}

}  // namespace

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

  HttpResponse res = https_get(offer->url, "application/octet-stream", settings.ca_file, user_agent(settings));
  if (res.status < 200 || res.status > 299)
    throw CommandError("Download request failed with status: " + std::to_string(res.status));

  // Verified in memory: an unverified byte never reaches the disk.
  verify_signature(*key, offer->signature, res.body);

  hand_over({settings.installer.empty() ? default_installer() : settings.installer, std::move(res.body),
             offer->version,
             settings.install_prefix.empty() ? default_install_prefix() : settings.install_prefix});
  if (request_exit) request_exit();
  return true;
}

}  // namespace vorlen::update
