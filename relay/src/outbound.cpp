/*
 * Wraps one outgoing connection: either a plain Beast tcp_stream or an SSL stream over one, held
 * in a variant, with each operation sent to whichever alternative is active. connect must come
 * first: it opens TCP and, for TLS, sets the host name for SNI and for certificate checks before
 * the handshake. Writes and reads then run Beast's HTTP algorithms on that stream, while expiry
 * and close act on the lowest TCP layer, so they cover both kinds. read_some turns read results
 * that are not failures into a clear error code.
 */
#include "outbound.h"

#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>

namespace vorlen::relay {

std::unique_ptr<ssl::context> make_client_tls(const std::string& extra_ca_file) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The system trust store comes first; the extra file adds to it rather than replacing it, and a
  // missing or bad file makes load_verify_file throw.
  ctx->set_default_verify_paths();
  if (!extra_ca_file.empty()) ctx->load_verify_file(extra_ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  // Turns off SSLv2, SSLv3, TLS 1.0 and TLS 1.1, leaving TLS 1.2 and later.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // Idle connections give their read and write buffers back: hundreds of streams stay small.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// Index 1 is the TLS stream over the context and index 0 is plain TCP; tls() and every get_if<1>
// depend on this order.
Outbound::Outbound(net::any_io_executor ex, ssl::context* tls)
    : stream_(tls ? decltype(stream_){std::in_place_index<1>, ex, *tls} : decltype(stream_){std::in_place_index<0>, ex}) {}

beast::tcp_stream& Outbound::tcp() {
  // Both alternatives have a tcp_stream as their lowest layer, so one lambda serves both.
  return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream_);
}

awaitable<void> Outbound::connect(const std::vector<tcp::endpoint>& endpoints, const std::string& host) {
  co_await tcp().async_connect(endpoints, use_awaitable);
  // Turns off Nagle's algorithm, so small writes such as a request head go out without waiting to
  // be merged.
  tcp().socket().set_option(tcp::no_delay(true));
  if (auto* s = std::get_if<1>(&stream_)) {
    error_code ec;
    // A failed parse means `host` is a name, not an IP literal.
    net::ip::make_address(host, ec);
    // Names go in the handshake (SNI); literal addresses may not.
    if (ec && !SSL_set_tlsext_host_name(s->native_handle(), host.c_str())) {
      // Wraps the code from the OpenSSL error queue in the SSL category, so is_tls_error
      // recognises the failure.
      throw boost::system::system_error(error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
    }
    // Checks the certificate against `host`, on top of the chain check that verify_peer asks for.
    s->set_verify_callback(ssl::host_name_verification(host));
    co_await s->async_handshake(ssl::stream_base::client, use_awaitable);
  }
}

awaitable<void> Outbound::write(http::request<http::string_body>& request) {
  if (auto* s = std::get_if<1>(&stream_)) co_await http::async_write(*s, request, use_awaitable);
  else co_await http::async_write(std::get<0>(stream_), request, use_awaitable);
}

awaitable<void> Outbound::read_header(beast::flat_buffer& buffer, ResponseParser& parser) {
  if (auto* s = std::get_if<1>(&stream_)) co_await http::async_read_header(*s, buffer, parser, use_awaitable);
  else co_await http::async_read_header(std::get<0>(stream_), buffer, parser, use_awaitable);
}

awaitable<size_t> Outbound::read_some(beast::flat_buffer& buffer, ResponseParser& parser, error_code& ec) {
  ec = {};
  size_t n = 0;
  if (auto* s = std::get_if<1>(&stream_)) n = co_await http::async_read_some(*s, buffer, parser, with_error(ec));
  else n = co_await http::async_read_some(std::get<0>(stream_), buffer, parser, with_error(ec));
  // need_buffer only means the body buffer is full; the caller drains it and reads again.
  if (ec == http::error::need_buffer) ec = {};
  // Many servers end a TLS body that runs to the end of the connection without a TLS goodbye.
  if (ec == net::ssl::error::stream_truncated && parser.got_some() && parser.need_eof()) {
    // put_eof tells the parser the connection has ended. A body framed by the connection's close
    // then counts as complete and the truncation is dropped; if put_eof reports an error, ec keeps
    // the truncation.
    error_code eof;
    parser.put_eof(eof);
    if (!eof) ec = {};
  }
  // An end of stream after a complete message is not reported as an error.
  if (parser.is_done() && ec == http::error::end_of_stream) ec = {};
  co_return n;
}

void Outbound::expires_at(SteadyTime t) { tcp().expires_at(t); }
void Outbound::expires_never() { tcp().expires_never(); }

void Outbound::close() {
  error_code ec;
  // Errors are ignored, so close works even on a socket that is already down; closing also cancels
  // what is pending on it.
  tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp().socket().close(ec);
}

bool is_tls_error(const error_code& ec) {
  // Both OpenSSL's error category and Asio's SSL stream category count; the second holds
  // stream_truncated.
  return ec.category() == net::error::get_ssl_category() || ec.category() == net::ssl::error::get_stream_category();
}

}  // namespace vorlen::relay
