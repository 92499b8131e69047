/*
 * Decides which page requests the shell forwards to a model server, and in what shape. refusal
 * parses the address with curl's URL interface and runs its checks in a fixed order, returning the
 * first reason that applies or empty text. target_of takes the server's address out of the route's
 * query and percent-decodes it. request_headers and response_headers let only listed headers
 * through in each direction.
 */
#include "upstream_rules.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

namespace vorlen::upstream {
namespace {

// The size check comes first so the subtraction below cannot wrap when the tail is longer than the
// text.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// ASCII case-insensitive equality; each char goes through unsigned char because std::tolower of a
// negative value is undefined, and the length check first keeps std::equal from reading past b.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Matched as suffixes of the path, so any base works: /v1/chat/completions and /api/messages both
// pass.
constexpr std::array<std::string_view, 4> kChatPaths = {"/chat/completions", "/chatcompletion_v2",
                                                        "/completions", "/messages"};
constexpr std::array<std::string_view, 3> kReadPaths = {"/models", "/health", "/fetch"};

bool path_allowed(std::string_view method, std::string_view path) {
  const auto under = [path](const auto& tails) {
    return std::any_of(tails.begin(), tails.end(), [path](std::string_view t) { return ends_with(path, t); });
  };
  // Only GET and POST get this far, so every non-POST is a GET and is checked against the read
  // paths: POST /v1/models is refused, GET /v1/models allowed.
  return method == "POST" ? under(kChatPaths) : under(kReadPaths);
}

// One part of a parsed address, as curl will send it; empty when absent.
std::string part_of(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // curl reports an absent part as an error, which becomes empty text; the string is copied before
  // curl_free releases curl's buffer.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  // Canonical dotted form only (curl writes numeric hosts that way); 127.0.0.0/8.
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view digits = host.substr(at, dot - at);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(digits)) > 255) return false;
    if (parts == 0 && digits != "127") return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // localhost in any letter case, and ::1 with or without brackets.
  return same_name(host, "localhost") || host == "[::1]" || host == "::1" || is_ipv4_loopback(host);
}

std::string refusal(std::string_view method, std::string_view url) {
  if (method != "GET" && method != "POST") return "refused: method " + std::string(method) + " is not used";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return "refused: cannot parse addresses";
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return "refused: not an http or https address: " + text;
  const std::string scheme = part_of(parsed.get(), CURLUPART_SCHEME);
  // Any scheme curl accepts other than these two is refused here.
  if (scheme != "http" && scheme != "https") return "refused: not an http or https address: " + text;
  if (!part_of(parsed.get(), CURLUPART_USER).empty() || !part_of(parsed.get(), CURLUPART_PASSWORD).empty())
    return "refused: a user name or password in the address";
  const std::string host = part_of(parsed.get(), CURLUPART_HOST);
  if (scheme == "http" && !is_loopback_host(host))
    return "refused: plain http:// is only for servers on this computer; use https:// for " + host;
  const std::string path = part_of(parsed.get(), CURLUPART_PATH);
  if (!path_allowed(method, path))
    return "refused: " + std::string(method) + " " + path + " is not a model-service path";
  const std::string query = part_of(parsed.get(), CURLUPART_QUERY);
  // Only the page fetch takes a query, and only its one parameter.
  const bool fetch = ends_with(path, "/fetch");
  // A query passes only on a /fetch path as a single url= pair: url=https%3A%2F%2Fa passes,
  // url=a&b=c and a=1 are refused.
  if (!query.empty() && !(fetch && query.rfind("url=", 0) == 0 && query.find('&') == std::string::npos))
    return "refused: unexpected query in " + text;
  return {};
}

std::string target_of(std::string_view query) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    if (pair.rfind("url=", 0) == 0) {
      std::string out;
      const std::string_view value = pair.substr(4);
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
          out += value[i];
          continue;
        }
        if (i + 2 >= value.size()) return {};
        const int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
        if (hi < 0 || lo < 0) return {};
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

Headers request_headers(const Headers& from_page) {
  static constexpr std::array<std::string_view, 4> kPassed = {"Content-Type", "Authorization", "X-Device-Id",
                                                              "Accept"};
  Headers out;
  // The NUL in the three-byte view is searched for only because the view's length is given; kept
  // names keep the page's own spelling.
  for (const auto& [name, value] : from_page) {
    // A line break in a value would start a header of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    if (std::any_of(kPassed.begin(), kPassed.end(), [&](std::string_view p) { return same_name(name, p); }))
      out.emplace_back(name, value);
  }
  return out;
}

Headers response_headers(const Headers& from_server) {
  // Names are rewritten to the spelling in the list, and repeated headers are kept in their order.
  static constexpr std::array<std::string_view, 2> kPassed = {"Content-Type", "Retry-After"};
  Headers out;
  for (const auto& [name, value] : from_server) {
    for (std::string_view p : kPassed)
      if (same_name(name, p)) out.emplace_back(std::string(p), value);
  }
  return out;
}

}  // namespace vorlen::upstream
