/*
 * Parses and normalises absolute http(s) addresses, resolves redirect references against them, and
 * decodes query strings. parse_url cleans the text, splits off scheme and authority, checks host
 * and port, then percent-encodes the rest and removes dot segments to form the target.
 * resolve_reference uses the same helpers and hands absolute and scheme-relative references to
 * parse_url.
 */
#include "url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <vector>

namespace vorlen::relay {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trimmed_clean(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (in[i] == '\t' || in[i] == '\n' || in[i] == '\r') continue;  // as browsers do
    out += in[i];
  }
  return out;
}

// Bytes that may not stand raw in a request target.
std::string encode_target(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    // Each listed byte becomes %XY in upper-case hex (a space gives %20). A backslash becomes a
    // slash, matching parse_url, which also accepts it as a separator.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}' || c == '|' || c == '^') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == '\\') {
      out += '/';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool valid_host_name(std::string_view host) {
  // Called only after lower-casing, so upper-case letters never reach this check; 253 is the DNS
  // name length limit. Underscores pass.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// RFC 3986 section 5.2.4, on the path only.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) i = 1;
  bool trailing = false;
  // Splits on every slash, including an empty last segment, so "/a/" keeps its trailing slash, and
  // ".." never climbs above the root. Examples: "/a/b/../c" gives "/a/c", "/a/b/.." gives "/a/",
  // and "/.." gives "/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string result = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    result += out[k];
    if (k + 1 < out.size()) result += '/';
  }
  // A path ending in "." or ".." names a directory, so the result keeps a trailing slash.
  if (trailing && result.back() != '/') result += '/';
  return result;
}

std::string split_target(const std::string& target, std::string* query) {
  const auto q = target.find('?');
  // The query keeps its leading "?". Without one the query is empty and the whole target is the
  // path.
  if (query) *query = q == std::string::npos ? "" : target.substr(q);
  return target.substr(0, q);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Url::authority() const {
  std::string out = ipv6_literal() ? "[" + host + "]" : host;
  const uint16_t def = tls() ? 443 : 80;
  if (port != def) out += ":" + std::to_string(port);
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  const std::string text = trimmed_clean(raw);
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(text[i]);
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  size_t at = colon + 1;
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  // Both slashes are required, of either kind, so "http:host" and "http:/host" are refused.
  if (at + 1 >= text.size() || !is_slash(text[at]) || !is_slash(text[at + 1])) return std::nullopt;
  at += 2;
  size_t end = at;
  while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' && text[end] != '#') ++end;
  std::string authority = text.substr(at, end - at);
  // User information ends at the last '@', so "a@b@host" leaves "host".
  if (const auto user = authority.rfind('@'); user != std::string::npos) authority.erase(0, user + 1);

  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    boost::system::error_code ec;
    const auto a6 = boost::asio::ip::make_address_v6(url.host, ec);
    // Zone IDs are refused. The host is stored in Boost's canonical text, so "[0:0::1]" becomes
    // "::1".
    if (ec || url.host.find('%') != std::string::npos) return std::nullopt;
    url.host = a6.to_string();
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // Without brackets the last colon starts the port. "host:" leaves an empty port text, which
    // keeps the scheme's default.
    const auto pc = authority.rfind(':');
    url.host = authority.substr(0, pc);
    if (pc != std::string::npos) port_text = authority.substr(pc + 1);
    for (auto& c : url.host) c = lower(c);
    if (!url.host.empty() && url.host.back() == '.') url.host.pop_back();
    if (!valid_host_name(url.host)) return std::nullopt;
  }
  url.port = url.tls() ? 443 : 80;
  if (!port_text.empty()) {
    // Five digits at most keeps the accumulator small; 0 and values above 65535 are refused.
    if (port_text.size() > 5) return std::nullopt;
    unsigned p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    url.port = static_cast<uint16_t>(p);
  }
  std::string rest = text.substr(end);
  if (const auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  std::string query;
  // The fragment is cut before encoding, so the target never carries one, and an empty rest
  // becomes "/".
  std::string path = split_target(encode_target(rest), &query);
  url.target = remove_dot_segments(path.empty() ? "/" : path) + query;
  return url;
}

std::optional<Url> resolve_reference(const Url& base, std::string_view raw) {
  const std::string ref = trimmed_clean(raw);
  // A scheme of its own makes it absolute (letters, then a colon before any slash).
  const auto colon = ref.find(':');
  // A reference is absolute only when it starts with a letter and has a colon before any '/', '?'
  // or '#', so "a/b:c" stays relative.
  const auto slash = ref.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
      is_alpha(ref[0])) {
    return parse_url(ref);
  }
  // Scheme-relative references take the base's scheme and are then parsed as full addresses.
  if (ref.rfind("//", 0) == 0 || ref.rfind("\\\\", 0) == 0) return parse_url(base.scheme + ":" + ref);
  std::string r = ref;
  if (const auto hash = r.find('#'); hash != std::string::npos) r.erase(hash);
  Url out = base;
  std::string base_query;
  const std::string base_path = split_target(base.target, &base_query);
  // An empty or fragment-only reference returns the base unchanged, query included.
  if (r.empty()) return out;
  r = encode_target(r);
  std::string query;
  std::string path = split_target(r, &query);
  // A query-only reference keeps the base path with the new query: "/a/b?x" plus "?y" gives
  // "/a/b?y".
  if (r[0] == '?') {
    out.target = base_path + r;
  } else if (r[0] == '/') {
    out.target = remove_dot_segments(path) + query;
  } else {
    // A relative path is joined to everything up to the base's last slash, so base "/a/b?x" with
    // "c/../d" gives "/a/d".
    const std::string dir = base_path.substr(0, base_path.rfind('/') + 1);
    out.target = remove_dot_segments(dir + path) + query;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; any other '%' is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {
// Form encoding: a plus is a space; the app's encodeURIComponent never sends a raw plus.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}
}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  // Pairs split on '&', and names are decoded before comparing, so the first matching name wins.
  // "a=1&url=x%2Fy" with "url" gives "x/y", and a bare "url" gives an empty string.
  if (!query.empty() && query[0] == '?') query.remove_prefix(1);
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    const std::string_view pair = query.substr(i, j - i);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace vorlen::relay
