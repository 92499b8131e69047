#pragma once
// One outgoing HTTP/1.1 connection, plain or TLS (certificate and host name checked), used for
// the upstream model service and for fetched pages. Every operation is bounded by the stream's
// expiry; close() ends whatever is pending at once.
#include <boost/beast/ssl.hpp>

#include <string>
#include <variant>
#include <vector>

#include "net.h"

namespace vorlen::relay {

namespace ssl = net::ssl;

using ResponseParser = http::response_parser<http::buffer_body>;

// A client TLS context trusting the system's certificates and, when named, one more CA file.
std::unique_ptr<ssl::context> make_client_tls(const std::string& extra_ca_file);

class Outbound {
 public:
  // `tls` null: plain TCP.
  Outbound(net::any_io_executor ex, ssl::context* tls);

  // Connects to the first of `endpoints` that answers; with TLS, then shakes hands with `host`.
  awaitable<void> connect(const std::vector<tcp::endpoint>& endpoints, const std::string& host);
  awaitable<void> write(http::request<http::string_body>& request);
  awaitable<void> read_header(beast::flat_buffer& buffer, ResponseParser& parser);
  // One read from the network, parsed; body bytes land in the parser's buffer_body. A full
  // body buffer is not an error; the end of a body that lasts until the connection closes is
  // reported as done by the parser, not as an error.
  awaitable<size_t> read_some(beast::flat_buffer& buffer, ResponseParser& parser, error_code& ec);

  void expires_at(SteadyTime t);
  void expires_never();
  void close();
  bool tls() const { return stream_.index() == 1; }

 private:
  beast::tcp_stream& tcp();
  std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream_;
};

// True for the errors a TLS handshake reports (certificate, protocol), as opposed to the network.
bool is_tls_error(const error_code& ec);

}  // namespace vorlen::relay
