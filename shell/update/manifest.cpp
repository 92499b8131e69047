/*
 * Validates an update manifest and extracts this platform's Offer. parse_manifest first runs
 * json_refusal with the size cap and a limit of 16, then parses without exceptions. It requires a
 * semantic version text and accepts optional text notes and an optional RFC 3339 pub_date. The
 * download entry is the top-level object or, when platforms is present, the entry under the bare
 * platform key or that key suffixed with an installer kind. The entry's url must be https and it
 * must carry a signature, and every rejection throws CommandError through invalid.
 */
#include "manifest.h"

#include <nlohmann/json.hpp>

#include "command_error.h"
#include "json.h"
#include "semver.h"

namespace vorlen::update {
namespace {

using nlohmann::json;

[[noreturn]] void invalid(const std::string& why) {
  throw CommandError("Invalid update manifest: " + why);
}

// Reads exactly n decimal digits at pos into out; returns false when the text is too short or
// holds a non-digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// An absent key and a null value both count as missing; an empty string counts as not a text.
const std::string& required_text(const json& entry, const char* name, const std::string& where) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) invalid("missing `" + std::string(name) + "` for " + where);
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    invalid("`" + std::string(name) + "` for " + where + " is not a text");
  return it->get_ref<const std::string&>();
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size check must precede the fixed indexes up to 18; 20 is the shortest form, e.g.
  // "2026-01-31T09:30:00Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // February allows 29 here; the leap test then rejects it in years like 1900 but keeps it in
  // 2000.
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return false;
  size_t pos = 19;
  // A fraction needs at least one digit, so "...:00.Z" is rejected.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  int off_h, off_m;
  // The offset must be exactly six characters, like "+08:00"; the length test runs first, so the
  // indexing stays in range, and a missing zone fails it.
  return pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && digits(s, pos + 1, 2, off_h) &&
         s[pos + 3] == ':' && digits(s, pos + 4, 2, off_m) && off_h <= 23 && off_m <= 59;
}

Offer parse_manifest(std::string_view body, const std::string& platform_key) {
  if (std::string why = json_refusal(body, {kMaxManifestBytes, 16}); !why.empty()) invalid(why);
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  json manifest = json::parse(body.begin(), body.end(), nullptr, false);
  if (manifest.is_discarded()) invalid("not valid JSON");
  if (!manifest.is_object()) invalid("not a JSON object");

  Offer offer;
  offer.version = required_text(manifest, "version", "the release");
  if (!parse_semver(offer.version)) invalid("`version` \"" + offer.version + "\" is not a semantic version");

  if (auto it = manifest.find("notes"); it != manifest.end() && !it->is_null()) {
    if (!it->is_string()) invalid("`notes` is not a text");
    offer.notes = it->get<std::string>();
  }
  if (auto it = manifest.find("pub_date"); it != manifest.end() && !it->is_null()) {
    // pub_date is only validated, never stored in the Offer.
    if (!it->is_string() || !is_rfc3339(it->get_ref<const std::string&>()))
      invalid("`pub_date` is not an RFC 3339 date-time");
  }

  // Without platforms, the top-level object is the entry and platform keeps the caller's key.
  const json* entry = &manifest;
  std::string where = "the release";
  offer.platform = platform_key;
  if (auto it = manifest.find("platforms"); it != manifest.end()) {
    if (!it->is_object()) invalid("`platforms` is not an object");
    entry = nullptr;
    if (auto p = it->find(platform_key); p != it->end()) {
      entry = &*p;
      where = platform_key;
    }
    // The bare key wins; e.g. "linux-x86_64" is tried before "linux-x86_64-tgz", and the loop
    // stops at the first match.
    for (auto kind : kInstallerKinds) {
      if (entry) break;
      std::string key = platform_key + "-" + std::string(kind);
      if (auto p = it->find(key); p != it->end()) {
        entry = &*p;
        where = key;
      }
    }
    if (!entry) invalid("no release for platform " + platform_key);
    if (!entry->is_object()) invalid("the entry for " + where + " is not an object");
  }
  if (entry != &manifest) offer.platform = where;
  offer.url = required_text(*entry, "url", where);
  offer.signature = required_text(*entry, "signature", where);
  if (offer.url.rfind("https://", 0) != 0) invalid("the download address for " + where + " is not HTTPS");
  return offer;
}

}  // namespace vorlen::update
