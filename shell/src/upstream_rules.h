#pragma once
// Which model-server requests the shell makes for the page. The page cannot read a server that
// sends no cross-origin headers (or, like a local model server, refuses an origin it does not
// know), so the shell makes those requests itself; these rules keep that from becoming a way to
// read anything else.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen::upstream {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The one path of the app origin that carries these requests; the server's address is the
// query parameter "url".
inline constexpr std::string_view kRoutePath = "/~upstream";

// Why `method` `url` may not be sent, or empty text when it may: http or https only, plain http
// only to this computer (a key must not cross a network in the clear), no user name or password
// in the address, and only the paths the program calls beneath a base: the chat endpoints
// (POST), the model list, a relay's health and page fetch (GET).
std::string refusal(std::string_view method, std::string_view url);

// 127.0.0.0/8, ::1 or localhost: a server on this computer.
bool is_loopback_host(std::string_view host);

// The server's address from the route's query text ("url=<percent-encoded address>"), or empty
// text when there is none.
std::string target_of(std::string_view query);

// Headers of the page's request that go on to the server; the rest (Origin, Referer, Cookie,
// the web view's User-Agent, ...) stays behind.
Headers request_headers(const Headers& from_page);
// Headers of the server's answer that the page gets.
Headers response_headers(const Headers& from_server);

}  // namespace vorlen::upstream
