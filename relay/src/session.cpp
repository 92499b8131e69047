/*
 * Serves one connection as a coroutine: run() loops over serve_one, which reads one request head
 * and body under request_timeout, builds a Request and hands an Exchange to dispatch, then counts
 * and logs the outcome. Each Session stays in its shard's list for its whole lifetime, so the
 * server can call drain or abort on it from that shard's thread. busy_ and current_ are set only
 * while a request is being answered, which lets drain spare a busy connection and lets abort
 * cancel its Exchange. A request refused before it was read in full sets unread_input_, so run()
 * half-closes and swallows incoming bytes for a moment before the close.
 */
#include "session.h"

#include <array>

#include "log.h"
#include "routes.h"

namespace vorlen::relay {
namespace {

constexpr size_t kHeaderLimit = 16 * 1024;

}  // namespace

Session::Session(tcp::socket socket, Services& svc, Shard& shard)
    : stream_(std::move(socket)), svc_(svc), shard_(shard) {
  error_code ec;
  peer_ = unmapped(stream_.socket().remote_endpoint(ec).address());
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Keeping the list iterator lets the destructor erase this entry directly; std::list iterators
  // stay valid as other sessions join and leave.
  registered_ = shard_.sessions.insert(shard_.sessions.end(), this);
  svc_.metrics.connection_opened();
}

Session::~Session() {
  shard_.sessions.erase(registered_);
  svc_.metrics.connection_closed();
}

awaitable<void> Session::run(std::shared_ptr<Session> self) {
  // A connection accepted after stopping began reads no request at all: the loop below does not
  // run.
  if (self->svc_.draining) self->draining_ = true;
  while (!self->draining_ || self->busy_) {
    if (!co_await self->serve_one()) break;
  }
  error_code ec;
  // Half-closing sends the end of the answer to the client while the socket can still be read.
  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (self->unread_input_ && !ec) {
    // Closing with unread input would reset the connection and could destroy the answer before
    // the client reads it: take (and drop) what is still coming for a moment first.
    self->stream_.expires_after(std::chrono::seconds(1));
    std::array<char, 8192> sink;
    // Swallows at most 1 MiB, and stops sooner at the 1 s limit, end of stream or any error.
    for (size_t total = 0; total < (1u << 20);) {
      const size_t n = co_await self->stream_.async_read_some(net::buffer(sink), with_error(ec));
      if (ec) break;
      total += n;
    }
  }
  self->stream_.socket().close(ec);
}

void Session::drain() {
  draining_ = true;
  // Closing an idle socket aborts its pending header read, so serve_one returns false and run()
  // ends the session.
  if (!busy_) {
    error_code ec;
    stream_.socket().close(ec);
  }
}

void Session::abort() {
  // current_ is set only while a request is being answered; closing the socket then fails any
  // pending read or write.
  if (current_) current_->cancel();
  error_code ec;
  stream_.socket().close(ec);
}

awaitable<void> Session::refuse(int status, Msg msg) {
  // The head was not read in full, so the answer is in the default language.
  Request r;
  // "-" marks method and path in the log and metrics, since they were never parsed; the address is
  // the direct peer with no forwarding header applied.
  r.method_text = "-";
  r.path = "-";
  r.peer = peer_;
  r.client_address = peer_.to_string();
  co_await refuse(status, msg, r, "other");
}

awaitable<void> Session::refuse(int status, Msg msg, const Request& r, const std::string& route) {
  unread_input_ = true;
  // Built without keep-alive, so the refusal is the connection's last answer.
  Exchange ex(stream_, r, svc_.config, false);
  // The limit is given in KiB by integer division: a max_body_bytes of 1048576 gives "1024".
  const MsgArgs limit{{"limit", std::to_string(svc_.config.max_body_bytes / 1024)}};
  try {
    // The client may already have gone; a failed write is ignored and the refusal is still counted
    // and logged.
    co_await ex.send_error(status, msg, limit);
  } catch (const boost::system::system_error&) {
  }
  svc_.metrics.request(route, status);
  if (svc_.config.log_requests) log_request(r, ex.note(), status, 0);
}

awaitable<bool> Session::serve_one() {
  const Config& cfg = svc_.config;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(static_cast<uint64_t>(cfg.max_body_bytes));
  // One limit for the whole request: a client that dribbles its head or body (slowloris)
  // is cut off, and an idle keep-alive connection is closed, after the same time.
  stream_.expires_after(std::chrono::seconds(cfg.request_timeout));
  error_code ec;
  co_await http::async_read_header(stream_, buffer_, parser, with_error(ec));
  if (ec == http::error::header_limit) {
    co_await refuse(431, Msg::header_too_large);
    co_return false;
  }
  if (ec == http::error::body_limit) {  // a declared length beyond the limit, seen in the head
    co_await refuse(413, Msg::body_too_large);
    co_return false;
  }
  // The client closed, went quiet past the timer, or drain or abort closed the socket: end without
  // an answer.
  if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
      ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::bad_descriptor) {
    co_return false;
  }
  if (ec) {
    co_await refuse(400, Msg::bad_request);
    co_return false;
  }
  // Idle clears busy_ on every way out of this function, including exceptions.
  busy_ = true;
  struct Idle {
    bool& busy;
    ~Idle() { busy = false; }
  } idle{busy_};

  const auto started = std::chrono::steady_clock::now();
  const auto& head = parser.get();
  Request r;
  r.method = head.method();
  r.method_text = std::string(head.method_string());
  const std::string target(head.target());
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.origin = std::string(head[http::field::origin]);
  if (head.count("X-Device-Id")) r.device_id = std::string(head["X-Device-Id"]);
  r.peer = peer_;
  r.client_address = forwarded_client(peer_, head["X-Forwarded-For"], cfg.trusted_proxies).to_string();
  r.lang = pick_lang(head[http::field::accept_language]);
  r.keep_alive = head.keep_alive();

  // Checked again now that a Request exists, so this refusal is counted under the path's route.
  if (parser.content_length() && *parser.content_length() > static_cast<uint64_t>(cfg.max_body_bytes)) {
    co_await refuse(413, Msg::body_too_large, r, route_name(r.path));
    co_return false;
  }
  if (!parser.is_done()) {
    // A client that sent Expect: 100-continue waits for this interim answer before it sends the
    // body.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(stream_, cont, with_error(ec));
      if (ec) co_return false;
    }
    // The body is read under the same timer as the head.
    co_await http::async_read(stream_, buffer_, parser, with_error(ec));
    if (ec == http::error::body_limit) {
      co_await refuse(413, Msg::body_too_large, r, route_name(r.path));
      co_return false;
    }
    if (ec) co_return false;
  }
  // Once the request is read the timer is lifted: answering, such as a long stream, is not bound
  // by it.
  stream_.expires_never();
  r.body = std::move(parser.release().body());

  // Keep-alive is offered only when the client asked for it and no stop has begun.
  Exchange ex(stream_, r, cfg, r.keep_alive && !draining_ && !svc_.draining);
  // current_ points into this frame; Current clears it on every way out, so abort never reaches a
  // finished Exchange.
  current_ = &ex;
  struct Current {
    Exchange*& slot;
    ~Current() { slot = nullptr; }
  } current{current_};
  bool failed = false;
  std::string what;
  // A stop that began while this request was being read gets it a 503 with Retry-After: 5 instead
  // of dispatch.
  if (svc_.draining && !draining_) draining_ = true;
  try {
    if (draining_) {
      ex.close_after();
      const ExtraHeaders retry{{http::field::retry_after, "5"}};
      co_await ex.send_error(503, Msg::shutting_down, kNoArgs, retry);
    } else {
      co_await dispatch(svc_, ex);
    }
  } catch (const boost::system::system_error& e) {
    // Failures of the client's connection are only noted in the request log; other exceptions are
    // also logged as events.
    failed = true;  // the client's connection failed while it was being answered
    what = e.code().message();
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
    log_event("request failed: " + what);
  }
  // A 500 is attempted only when nothing was answered yet and the socket is still open, and the
  // connection then closes.
  if (failed && !ex.answered() && stream_.socket().is_open()) {
    ex.close_after();
    try {
      co_await ex.send_error(500, Msg::internal);
    } catch (const boost::system::system_error&) {
    }
  }
  // 499: the client left before it was answered (the status nginx uses for this).
  const int status = ex.answered() ? ex.status() : 499;
  if (failed && ex.note().detail.empty()) ex.note().detail = what;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  svc_.metrics.request(route_name(r.path), status);
  if (cfg.log_requests) log_request(r, ex.note(), status, ms);
  // The connection is kept only when nothing failed, the Exchange still allows keep-alive and the
  // socket is open.
  co_return !failed && ex.keep_alive() && stream_.socket().is_open();
}

}  // namespace vorlen::relay
