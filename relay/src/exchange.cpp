/*
 * Writes HTTP/1.1 answers for one request on the client's stream: whole JSON or text bodies, a
 * CORS preflight answer, or a chunked body sent as a header, then pieces, then the last chunk.
 * Each writer sets status_ before writing, so answered() is true even if the write then fails.
 * Each also sets the stream's timer before writing, so a stalled client ends the write with an
 * error instead of holding it.
 */
#include "exchange.h"

#include <algorithm>

namespace vorlen::relay {

Json error_body(const std::string& message) {
  Json error = Json::object();
  error["message"] = message;
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

// An empty Origin never matches. A "*" entry allows any non-empty origin, and decorate then echoes
// that origin rather than "*".
bool origin_allowed(const Config& config, const std::string& origin) {
  if (origin.empty()) return false;
  return std::any_of(config.cors_origins.begin(), config.cors_origins.end(),
                     [&](const std::string& o) { return o == "*" || o == origin; });
}

Exchange::Exchange(beast::tcp_stream& stream, const Request& request, const Config& config, bool keep_alive)
    : stream_(stream), request_(request), config_(config), keep_alive_(keep_alive) {}

// Vary: Origin goes out with the echoed origin so shared caches keep answers for different origins
// apart; send_text passes cors=false and never gets these headers.
template <class Header>
void Exchange::decorate(Header& h, bool cors) {
  h.set(http::field::cache_control, "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  if (cors && origin_allowed(config_, request_.origin)) {
    h.set(http::field::access_control_allow_origin, request_.origin);
    h.set(http::field::vary, "Origin");
  }
  h.keep_alive(keep_alive_);
}

awaitable<void> Exchange::send_json(int status, const Json& body, const ExtraHeaders& extra) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  decorate(res, true);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  for (const auto& [name, value] : extra) res.set(name, value);
  res.body() = to_text(body);
  res.prepare_payload();
  status_ = status;
  // Whole answers get request_timeout seconds from now; the stream writers instead take absolute
  // deadlines from the caller.
  stream_.expires_after(std::chrono::seconds(config_.request_timeout));
  co_await http::async_write(stream_, res, use_awaitable);
}

awaitable<void> Exchange::send_error(int status, Msg msg, const MsgArgs& args, const ExtraHeaders& extra) {
  const Json body = error_body(message(msg, request_.lang, args));
  co_await send_json(status, body, extra);
}

awaitable<void> Exchange::send_text(int status, std::string_view content_type, const std::string& body) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  decorate(res, false);
  res.set(http::field::content_type, content_type);
  res.body() = body;
  res.prepare_payload();
  status_ = status;
  stream_.expires_after(std::chrono::seconds(config_.request_timeout));
  co_await http::async_write(stream_, res, use_awaitable);
}

awaitable<void> Exchange::send_preflight() {
  // A disallowed origin gets a 403 JSON body with a fixed English message instead of the 204.
  if (!origin_allowed(config_, request_.origin)) {
    const Json body = error_body("origin not allowed");
    co_await send_json(403, body);
    co_return;
  }
  http::response<http::empty_body> res{http::status::no_content, 11};
  decorate(res, true);
  res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type, X-Device-Id");
  // Browsers may reuse this preflight result for 600 seconds.
  res.set(http::field::access_control_max_age, "600");
  res.prepare_payload();
  status_ = 204;
  stream_.expires_after(std::chrono::seconds(config_.request_timeout));
  co_await http::async_write(stream_, res, use_awaitable);
}

awaitable<void> Exchange::begin_stream(std::string_view content_type, SteadyTime deadline) {
  http::response<http::empty_body> res{http::status::ok, 11};
  decorate(res, true);
  res.set(http::field::content_type, content_type);
  // Reverse proxies that buffer answers (nginx) pass this one through as it comes.
  res.set("X-Accel-Buffering", "no");
  res.chunked(true);
  // An empty_body serializer writes only the header; the body follows as raw chunks from
  // send_piece and end_stream.
  http::response_serializer<http::empty_body> sr{res};
  status_ = 200;
  streaming_ = true;
  stream_.expires_at(deadline);
  co_await http::async_write_header(stream_, sr, use_awaitable);
}

awaitable<void> Exchange::send_piece(std::string_view bytes, SteadyTime deadline) {
  stream_.expires_at(deadline);
  co_await send_piece(bytes);
}

awaitable<void> Exchange::send_piece(std::string_view bytes) {
  // In chunked encoding a zero-size chunk marks the end of the body, so an empty piece is skipped
  // instead of being sent.
  if (bytes.empty()) co_return;
  const auto chunk = http::make_chunk(net::const_buffer(bytes.data(), bytes.size()));
  co_await net::async_write(stream_, chunk, use_awaitable);
}

awaitable<void> Exchange::end_stream(SteadyTime deadline) {
  stream_.expires_at(deadline);
  const auto last = http::make_chunk_last();
  co_await net::async_write(stream_, last, use_awaitable);
  // streaming_ clears only after the last chunk is written; if the write throws, streaming() still
  // reports an unfinished stream.
  streaming_ = false;
}

void Exchange::abort() {
  // Errors from shutdown and close are swallowed into ec; keep_alive_ goes false so the connection
  // is not reused.
  keep_alive_ = false;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

}  // namespace vorlen::relay
