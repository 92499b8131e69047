#pragma once
// One request on a client connection and the means to answer it: whole JSON or text answers,
// or a chunked stream written piece by piece. Every answer carries the cross-origin headers for
// an allowed Origin and is never cached.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address.h"
#include "config.h"
#include "json.h"
#include "messages.h"
#include "net.h"

namespace vorlen::relay {

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string path;
  std::string query;
  std::string origin;
  std::optional<std::string> device_id;  // absent when the header is missing
  std::string access_control_request_method;
  IpAddress peer;              // the connection's own peer
  std::string client_address;  // the client, after trusted proxies
  Lang lang = Lang::zh;
  std::string body;
  bool keep_alive = true;
};

// What the request log line says beyond method, path and status; never message content.
struct LogNote {
  std::string device;  // a short hash of the device id
  int64_t tokens = -1;
  std::string cache;   // "hit" or "miss"
  int upstream_status = 0;
  std::string detail;  // a reason without user content
};

using ExtraHeaders = std::vector<std::pair<http::field, std::string>>;
inline const ExtraHeaders kNoHeaders;

// {"error": {"message": ...}}, the shape the app reads a failure from.
Json error_body(const std::string& message);

bool origin_allowed(const Config& config, const std::string& origin);

class Exchange {
 public:
  Exchange(beast::tcp_stream& stream, const Request& request, const Config& config, bool keep_alive);

  const Request& request() const { return request_; }
  LogNote& note() { return note_; }
  int status() const { return status_; }
  bool keep_alive() const { return keep_alive_; }
  bool answered() const { return status_ != 0; }
  bool streaming() const { return streaming_; }
  void close_after() { keep_alive_ = false; }

  // Coroutines here take references to objects that outlive the call, or plain values: GCC 12
  // loses class temporaries made in an expression that also awaits.
  awaitable<void> send_json(int status, const Json& body, const ExtraHeaders& extra = kNoHeaders);
  awaitable<void> send_error(int status, Msg msg, const MsgArgs& args = kNoArgs, const ExtraHeaders& extra = kNoHeaders);
  awaitable<void> send_text(int status, std::string_view content_type, const std::string& body);
  awaitable<void> send_preflight();

  // 200 with a chunked body of `content_type`; then pieces, then the end.
  awaitable<void> begin_stream(std::string_view content_type, SteadyTime write_deadline);
  awaitable<void> send_piece(std::string_view bytes, SteadyTime write_deadline);
  // A piece without a time limit of its own: the caller keeps the time (see chat.cpp).
  awaitable<void> send_piece(std::string_view bytes);
  awaitable<void> end_stream(SteadyTime write_deadline);
  // Ends the connection without the closing chunk, so the client sees a broken stream.
  void abort();

  beast::tcp_stream& stream() { return stream_; }

  // What to stop besides the client connection when the relay must end this request now.
  void on_cancel(std::function<void()> f) { on_cancel_ = std::move(f); }
  void cancel() {
    if (on_cancel_) on_cancel_();
  }

 private:
  template <class Header>
  void decorate(Header& h, bool cors);

  beast::tcp_stream& stream_;
  const Request& request_;
  const Config& config_;
  bool keep_alive_;
  int status_ = 0;
  bool streaming_ = false;
  LogNote note_;
  std::function<void()> on_cancel_;
};

}  // namespace vorlen::relay
