#pragma once
// Absolute http(s) addresses as the page fetcher and the upstream client need them: scheme, host,
// port and request target, plus resolving a redirect's Location against the current address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::relay {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal without its brackets
  uint16_t port = 0;
  std::string target;  // path and query, always starting with "/"

  bool tls() const { return scheme == "https"; }
  bool ipv6_literal() const { return host.find(':') != std::string::npos; }
  // The Host header: brackets around IPv6, the port only when it is not the scheme's default.
  std::string authority() const;
  std::string text() const { return scheme + "://" + authority() + target; }
};

// Only http and https; user names and fragments are dropped; bytes a request line cannot carry
// are percent-encoded. Nothing for anything else.
std::optional<Url> parse_url(std::string_view text);

// A Location header's value seen from `base` (absolute, scheme-relative, absolute-path or
// relative reference).
std::optional<Url> resolve_reference(const Url& base, std::string_view reference);

std::string percent_decode(std::string_view text);

// The decoded value of `name` in a query string ("a=1&url=..."), if present.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace vorlen::relay
