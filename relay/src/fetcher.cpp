/*
 * Fetches a page for the client and turns it into readable text, following redirects up to
 * fetch_max_redirects. fetch admits the call against the shared active_ counter, parses the
 * address and sets one deadline for every hop. one_hop checks the host's addresses through
 * checked_addresses, connects only to the endpoints that passed, and reads the header. It then
 * either returns a redirect target in next, or reads a size-bounded body and extracts its text on
 * a worker thread. Failures are written into the caller's FetchResult by fail; an empty endpoint
 * list or an unset next tells the caller that out already holds the answer.
 */
#include "fetcher.h"

#include <array>
#include <limits>
#include <cstdio>

#include "address.h"
#include "charset.h"
#include "resolve.h"

namespace vorlen::relay {
namespace {

// A whole number of megabytes prints with no decimal and anything else prints to one place, so
// 10485760 gives "10" and 1572864 gives "1.5".
std::string megabytes(int64_t bytes) {
  char buf[32];
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (bytes % (1024 * 1024) == 0) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(bytes / (1024 * 1024)));
  else std::snprintf(buf, sizeof buf, "%.1f", mb);
  return buf;
}

// A 300 or 304, and any redirect status without a Location header, falls through to the non-2xx
// check and fails as fetch_status.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Counts a fetch as active for as long as the guard lives, so the counter drops again on every
// co_return and on exceptions; copying is deleted so one increment is never undone twice.
class ActiveCount {
 public:
  explicit ActiveCount(std::atomic<int>& n) : n_(n) { ++n_; }
  ~ActiveCount() { --n_; }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;

 private:
  std::atomic<int>& n_;
};

// Sets the status, the client sentence, its placeholder values and the log detail together, so all
// four describe the same failure.
void fail(FetchResult& out, int status, Msg msg, MsgArgs args, std::string detail) {
  out.status = status;
  out.msg = msg;
  out.args = std::move(args);
  out.detail = std::move(detail);
}

}  // namespace

Fetcher::Fetcher(const Config& config, Workers& workers, ssl::context* tls)
    : config_(config), workers_(workers), tls_(tls) {}

awaitable<FetchResult> Fetcher::fetch(const std::string& address) {
  FetchResult out;
  // The limit is checked before the guard exists, so a refused call never counts itself as active.
  if (active_.load() >= config_.fetch_max_concurrent) {
    fail(out, 503, Msg::busy, {}, "too many fetches");
    co_return out;
  }
  ActiveCount count(active_);
  auto url = parse_url(address);
  if (!url) {
    fail(out, 400, Msg::fetch_bad_url, {}, "bad url");
    co_return out;
  }
  // Redirects share this one fetch_timeout budget; a hop does not get a fresh one.
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.fetch_timeout);
  // With fetch_max_redirects = 2, hops 0 and 1 may redirect and are followed, while a redirect
  // from hop 2 fails with 422.
  for (int hop = 0;; ++hop) {
    std::optional<Url> next;
    co_await one_hop(*url, deadline, out, next);
    if (!next) co_return out;
    if (hop >= config_.fetch_max_redirects) {
      fail(out, 422, Msg::fetch_redirects, {{"limit", std::to_string(config_.fetch_max_redirects)}}, "redirects");
      co_return out;
    }
    url = std::move(next);
  }
}

awaitable<std::vector<tcp::endpoint>> Fetcher::checked_addresses(const Url& url, FetchResult& out) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // An IP literal is used as it stands, then the operator's fetch_hosts map is tried, and only
  // then the resolver.
  const IpAddress literal = net::ip::make_address(url.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, url.port);
  } else if (auto mapped = config_.fetch_hosts.find(url.host); mapped != config_.fetch_hosts.end()) {
    endpoints.emplace_back(mapped->second, url.port);
  } else {
    const std::string host = url.host;
    const uint16_t port = url.port;
    bool found = true;
    try {
      auto job = [&host, port] { return resolve_host(host, port); };
      // The lookup runs on a worker thread; a ResolveError turns into 502 fetch_no_host.
      endpoints = co_await workers_.run(job);
    } catch (const ResolveError&) {
      found = false;
    }
    if (!found) {
      fail(out, 502, Msg::fetch_no_host, {{"host", url.host}}, "no such host");
      // The empty list tells one_hop that out already holds the failure.
      co_return std::vector<tcp::endpoint>{};
    }
  }
  // Every address must pass: a name that also points inward is refused as a whole.
  for (const auto& ep : endpoints) {
    const AddressClass cls = classify(ep.address());
    // A non-global address is still accepted when it lies in one of the operator's fetch_allow
    // ranges.
    if (cls != AddressClass::global && !in_any(config_.fetch_allow, ep.address())) {
      fail(out, 403, Msg::fetch_refused, {{"host", url.host}}, std::string("refused ") + class_name(cls) + " address");
      co_return std::vector<tcp::endpoint>{};
    }
  }
  co_return endpoints;
}

awaitable<void> Fetcher::one_hop(const Url& url, SteadyTime deadline, FetchResult& out, std::optional<Url>& next) {
  // Set at the start of each hop, so after redirects it names the last address tried.
  out.url = url.text();
  const std::vector<tcp::endpoint> endpoints = co_await checked_addresses(url, out);
  if (endpoints.empty()) co_return;

  const auto executor = co_await net::this_coro::executor;
  Outbound conn(executor, url.tls() ? tls_ : nullptr);
  // Reaching the shared deadline surfaces as beast::error::timeout, which is tested before the
  // other errors below.
  conn.expires_at(deadline);
  beast::flat_buffer buffer;
  ResponseParser parser;
  // A header over 64 KiB fails the read; the body is bounded by the fetch_max_bytes check in the
  // read loop, not by the parser.
  parser.header_limit(64 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // not none: Beast 1.74 compares none as smaller
  // Tells a failed connect apart from a connection that broke later, for the "connect:" or
  // "broken:" log detail.
  bool connected = false;
  error_code ec;
  try {
    co_await conn.connect(endpoints, url.host);
    connected = true;
    http::request<http::string_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, url.authority());
    req.set(http::field::user_agent, "Mozilla/5.0 (compatible; vorlen-relay/" VORLEN_VERSION ")");
    req.set(http::field::accept, "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.1");
    // Asks for an uncompressed body, because the bytes go straight to charset detection and
    // extraction.
    req.set(http::field::accept_encoding, "identity");
    req.keep_alive(false);
    co_await conn.write(req);
    co_await conn.read_header(buffer, parser);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  const MsgArgs host_arg{{"host", url.host}};
  const MsgArgs time_arg{{"seconds", std::to_string(config_.fetch_timeout)}};
  if (ec == beast::error::timeout) {
    fail(out, 504, Msg::fetch_timeout, time_arg, "timeout");
    co_return;
  }
  if (ec && is_tls_error(ec)) {
    fail(out, 502, Msg::fetch_tls, host_arg, "tls: " + ec.message());
    co_return;
  }
  if (ec) {
    fail(out, 502, Msg::fetch_connect, host_arg, (connected ? "broken: " : "connect: ") + ec.message());
    co_return;
  }

  const auto& head = parser.get();
  const int status = static_cast<int>(head.result_int());
  // The Location value is resolved against the current URL; if that fails, next stays empty and
  // the fetch ends with 422.
  if (is_redirect(status) && head.count(http::field::location)) {
    next = resolve_reference(url, std::string(head[http::field::location]));
    if (!next) fail(out, 422, Msg::fetch_bad_url, {}, "bad redirect");
    co_return;
  }
  if (status < 200 || status > 299) {
    fail(out, 422, Msg::fetch_status, {{"status", std::to_string(status)}}, "site status " + std::to_string(status));
    co_return;
  }
  const std::string content_type(head[http::field::content_type]);
  const std::string type = media_type(content_type);
  const bool html = type == "text/html" || type == "application/xhtml+xml";
  if (!html && type != "text/plain") {
    fail(out, 415, Msg::fetch_type, {{"type", type.empty() ? "?" : type}}, "type " + type);
    co_return;
  }
  const MsgArgs size_arg{{"limit", megabytes(config_.fetch_max_bytes)}};
  // A declared length is checked before any body is read; a body with no length, or a longer one,
  // is caught by the running check in the loop.
  if (parser.content_length() && *parser.content_length() > static_cast<uint64_t>(config_.fetch_max_bytes)) {
    fail(out, 413, Msg::fetch_too_large, size_arg, "declared too large");
    co_return;
  }

  std::string body;
  std::array<char, 16384> piece_buffer;
  char* const piece = piece_buffer.data();
  // Each read points the parser at the 16 KiB piece, and the parser shrinks size as it fills it;
  // 4000 bytes read leaves size at 12384, and 16384 - 12384 = 4000 bytes are appended.
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = piece_buffer.size();
    co_await conn.read_some(buffer, parser, ec);
    body.append(piece, piece_buffer.size() - parser.get().body().size);
    if (ec) break;
    // The check follows the append, so a body is refused once it exceeds the limit, at most one
    // piece past it.
    if (body.size() > static_cast<size_t>(config_.fetch_max_bytes)) {
      fail(out, 413, Msg::fetch_too_large, size_arg, "too large");
      co_return;
    }
  }
  if (ec == beast::error::timeout) {
    fail(out, 504, Msg::fetch_timeout, time_arg, "timeout");
    co_return;
  }
  if (ec) {
    fail(out, 502, Msg::fetch_connect, host_arg, "broken: " + ec.message());
    co_return;
  }
  conn.close();

  const std::string header_charset = content_type_param(content_type, "charset");
  // The captures are references, which stay valid because the job is awaited before this frame
  // moves on; the header's charset, the bytes and the HTML flag decide the decoding.
  auto job = [&body, &header_charset, html] {
    const std::string text = to_utf8(body, detect_charset(header_charset, body, html));
    return html ? extract_html(text) : extract_plain(text);
  };
  out.page = co_await workers_.run(job);
  // A page that yields no text fails even though the site answered 2xx.
  if (out.page.text.empty()) {
    fail(out, 422, Msg::fetch_empty, {}, "nothing readable");
    co_return;
  }
  out.status = 200;
}

}  // namespace vorlen::relay
