#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::update {

// A semantic version (major.minor.patch[-pre.release][+build]); build metadata is kept for
// display only and never takes part in ordering.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers, empty for a release
  std::string build;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, zero when equal, positive when a > b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace vorlen::update
