#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlen::update {

// What the manifest offers this platform.
struct Offer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;  // the whole .minisig text
  std::string platform;   // the key of the entry taken ("linux-x86_64", "linux-x86_64-tgz")
};

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr size_t kMaxManifestBytes = 1024 * 1024;

// Installer kinds this platform can apply, as suffixes of its platform key ("linux-x86_64-tgz").
inline constexpr std::string_view kInstallerKinds[] = {"tgz"};

// Validates a manifest body and picks this platform's entry (the bare key first, then the
// key with each known installer kind). Throws vorlen::CommandError naming what is wrong.
Offer parse_manifest(std::string_view body, const std::string& platform_key);

// RFC 3339 date-time ("2026-01-31T09:30:00Z", "...+08:00", fractional seconds allowed).
bool is_rfc3339(std::string_view text);

}  // namespace vorlen::update
