// POST /v1/chat/completions: the app's request, checked and metered, answered from the answer
// cache or relayed to the upstream as its Server-Sent Events arrive. The device is charged
// before the stream's last chunk is written, so a stream the client saw complete was counted.
#include <sys/socket.h>

#include <array>
#include <limits>
#include <cerrno>
#include <cmath>

#include "log.h"
#include "resolve.h"
#include "routes.h"
#include "sse.h"

namespace vorlen::relay {
namespace {

constexpr double kDefaultTemperature = 0.6;
constexpr int64_t kDefaultMaxTokens = 3000;
constexpr size_t kCacheEntryLimit = 2 * 1024 * 1024;
constexpr size_t kPieceBytes = 4096;

struct ChatParams {
  Json messages = Json::array();
  double temperature = kDefaultTemperature;
  int64_t max_tokens = kDefaultMaxTokens;
  int64_t prompt_tokens = 0;  // estimated
};

// Only roles and contents go on; every other member the client sends is left out.
std::optional<Msg> read_params(const std::string& text, const Config& config, ChatParams& out) {
  const Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Msg::bad_json;
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty() ||
      messages->size() > static_cast<size_t>(config.max_messages)) {
    return Msg::bad_messages;
  }
  for (const auto& m : *messages) {
    if (!m.is_object()) return Msg::bad_messages;
    const auto role = m.find("role");
    const auto content = m.find("content");
    if (role == m.end() || !role->is_string() || content == m.end() || !content->is_string()) return Msg::bad_messages;
    const auto& r = role->get_ref<const std::string&>();
    if (r != "system" && r != "user" && r != "assistant") return Msg::bad_messages;
    out.messages.push_back(Json{{"role", r}, {"content", *content}});
    out.prompt_tokens += 4 + estimate_tokens(content->get_ref<const std::string&>());
  }
  if (const auto t = body.find("temperature"); t != body.end() && t->is_number()) {
    const double v = t->get<double>();
    if (std::isfinite(v)) out.temperature = std::clamp(v, 0.0, 2.0);
  }
  if (const auto mt = body.find("max_tokens"); mt != body.end() && mt->is_number_integer() && mt->get<int64_t>() > 0) {
    out.max_tokens = mt->get<int64_t>();
  }
  out.max_tokens = std::min<int64_t>(out.max_tokens, config.max_tokens_cap);
  return std::nullopt;
}

int64_t usage_total(const Json& usage, int64_t fallback) {
  if (const auto t = usage.find("total_tokens"); t != usage.end() && t->is_number_integer()) return t->get<int64_t>();
  const auto p = usage.find("prompt_tokens");
  const auto c = usage.find("completion_tokens");
  if (p != usage.end() && c != usage.end() && p->is_number_integer() && c->is_number_integer()) {
    return p->get<int64_t>() + c->get<int64_t>();
  }
  return fallback;
}

// The relay's side of one relayed chat, shared with the watches on the client's socket and on
// the time limits.
struct ChatStream {
  ChatStream(const net::any_io_executor& ex, ssl::context* tls) : upstream(ex, tls), watchdog(ex) {}
  Outbound upstream;
  net::steady_timer watchdog;
  SteadyTime last_upstream{};               // the upstream's last piece
  SteadyTime writing_since = SteadyTime::max();  // a piece the client has not taken yet
  bool finished = false;
  bool watching = false;                    // the body is being relayed and the limits kept
  bool client_gone = false;
  bool stalled = false;                     // past the idle or total limit
};

// While a stream flows, the time limits are kept by one timer per stream that looks every
// quarter of the idle limit (at most a second), rather than a timer armed for every piece.
void watch_limits(const std::shared_ptr<ChatStream>& chat, tcp::socket& client, std::chrono::seconds idle,
                  SteadyTime total_deadline) {
  const auto tick = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), idle / 4);
  chat->watchdog.expires_after(tick);
  chat->watchdog.async_wait([chat, &client, idle, total_deadline](const error_code& ec) {
    // a wake-up already queued when the body ended finds nothing left to watch
    if (chat->finished || !chat->watching || ec == net::error::operation_aborted) return;
    const auto now = std::chrono::steady_clock::now();
    if (chat->writing_since != SteadyTime::max() && now - chat->writing_since > idle) {
      // a client that stopped reading: its connection goes, and with it the upstream request
      chat->client_gone = true;
      chat->upstream.close();
      error_code ignored;
      client.close(ignored);
      return;
    }
    if (now - chat->last_upstream > idle || now > total_deadline) {
      chat->stalled = true;
      chat->upstream.close();
      return;
    }
    watch_limits(chat, client, idle, total_deadline);
  });
}

// Notices a client that hangs up while its answer is being prepared or streamed, and drops
// the upstream request at once. The client sends nothing else meanwhile, so readable means
// closed; bytes of a next request stay unread for the connection's next round.
void watch_client(tcp::socket& socket, const std::shared_ptr<ChatStream>& chat) {
  socket.async_wait(tcp::socket::wait_read, [chat, fd = socket.native_handle()](const error_code& ec) {
    if (chat->finished || ec == net::error::operation_aborted) return;
    if (!ec) {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
    }
    chat->client_gone = true;
    chat->upstream.close();
  });
}

struct Mapped {
  int status;
  Msg msg;
};

// The upstream's failure as the app must see it through a relay: the relay's own key refused
// is the relay's fault, so never 401 or 403, which would tell the user their key is wrong.
Mapped map_upstream_status(int status) {
  if (status == 401 || status == 403) return {502, Msg::upstream_key_refused};
  if (status == 402) return {503, Msg::upstream_no_credit};
  if (status == 429) return {429, Msg::upstream_busy};
  return {502, Msg::upstream_failed};
}

awaitable<std::string> read_error_body(Outbound& up, beast::flat_buffer& buffer, ResponseParser& parser,
                                       SteadyTime deadline) {
  std::string body;
  std::array<char, 4096> piece_buffer;
  char* const piece = piece_buffer.data();
  error_code ec;
  up.expires_at(deadline);
  while (!parser.is_done() && body.size() < 16384) {
    parser.get().body().data = piece;
    parser.get().body().size = piece_buffer.size();
    co_await up.read_some(buffer, parser, ec);
    body.append(piece, piece_buffer.size() - parser.get().body().size);
    if (ec) break;
  }
  co_return body;
}

// What an upstream error body says, for the operator's log: its error.message when it has one.
std::string error_summary(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  std::string text = body;
  if (j.is_object()) {
    if (const auto e = j.find("error"); e != j.end()) {
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string()) text = (*e)["message"];
      else if (e->is_string()) text = *e;
    }
  }
  if (text.size() > 300) text.resize(300);
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

awaitable<void> charge(Services& svc, Exchange& ex, const std::string& device, const std::string& day, int64_t tokens) {
  ex.note().tokens = tokens;
  if (tokens <= 0) co_return;
  bool stored = true;
  std::string why;
  try {
    auto job = [&svc, &device, &day, tokens] { return svc.meter.charge(device, day, tokens); };
    co_await svc.workers.run(job);
  } catch (const StoreError& e) {
    stored = false;
    why = e.what();
  }
  if (stored) {
    svc.metrics.tokens_charged(tokens);
  } else {
    svc.metrics.charge_failed();
    log_event("charge of " + std::to_string(tokens) + " tokens lost (dev=" + device_tag(device) + "): " + why);
  }
}

awaitable<void> relay_stream(Services& svc, Exchange& ex, const std::string& device, const std::string& day,
                             const ChatParams& params, const std::string& cache_key_text) {
  const Config& cfg = svc.config;
  const auto executor = co_await net::this_coro::executor;
  auto chat = std::make_shared<ChatStream>(executor, svc.upstream.tls());
  Outbound& up = chat->upstream;
  tcp::socket& client = ex.stream().socket();
  watch_client(client, chat);
  ex.on_cancel([chat] {
    chat->client_gone = true;
    chat->upstream.close();
  });
  struct Finish {
    std::shared_ptr<ChatStream>& chat;
    tcp::socket& client;
    Exchange& ex;
    ~Finish() {
      chat->finished = true;
      chat->watchdog.cancel();
      ex.on_cancel(nullptr);
      error_code ignored;
      if (client.is_open()) client.cancel(ignored);
    }
  } finish{chat, client, ex};

  const auto now = [] { return std::chrono::steady_clock::now(); };
  const SteadyTime total_deadline = now() + std::chrono::seconds(cfg.upstream_total_timeout);
  const auto within = [&](int seconds) { return std::min(now() + std::chrono::seconds(seconds), total_deadline); };

  enum class Phase { resolve, connect, send, head } phase = Phase::resolve;
  error_code ec;
  bool unresolved = false;
  std::vector<tcp::endpoint> endpoints;
  try {
    endpoints = co_await svc.upstream.endpoints();
  } catch (const ResolveError&) {
    unresolved = true;
  }
  beast::flat_buffer buffer;
  ResponseParser parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // not none: Beast 1.74 compares none as smaller
  SteadyTime sent_at{};
  if (!unresolved && !chat->client_gone) {
    try {
      phase = Phase::connect;
      up.expires_at(within(cfg.upstream_connect_timeout));
      co_await up.connect(endpoints, svc.upstream.url().host);
      phase = Phase::send;
      auto request = svc.upstream.request(svc.upstream.body(params.messages, params.temperature, params.max_tokens));
      up.expires_at(within(cfg.upstream_idle_timeout));
      co_await up.write(request);
      phase = Phase::head;
      sent_at = now();
      up.expires_at(within(cfg.upstream_first_byte_timeout));
      co_await up.read_header(buffer, parser);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
  }
  if (chat->client_gone) {
    ex.note().detail = "client left before the answer began";
    ex.abort();
    co_return;
  }
  if (unresolved || ec) {
    if (phase <= Phase::connect) svc.upstream.forget_endpoints();
    const bool timed_out = ec == beast::error::timeout;
    const char* kind = unresolved ? "dns" : timed_out ? "timeout" : phase <= Phase::connect ? "connect" : "broken";
    svc.metrics.upstream_failure(kind);
    ex.note().detail = std::string("upstream ") + kind + (ec ? ": " + ec.message() : "");
    if (timed_out) co_await ex.send_error(504, Msg::upstream_timeout);
    else co_await ex.send_error(502, Msg::upstream_unreachable);
    co_return;
  }
  svc.metrics.upstream_latency(std::chrono::duration<double>(now() - sent_at).count());
  const int status = static_cast<int>(parser.get().result_int());
  ex.note().upstream_status = status;

  if (status < 200 || status > 299) {
    const std::string body = co_await read_error_body(up, buffer, parser, within(cfg.upstream_idle_timeout));
    up.close();
    const Mapped m = map_upstream_status(status);
    svc.metrics.upstream_failure("http " + std::to_string(status));
    const std::string summary = svc.upstream.redact(error_summary(body));
    if (status == 401 || status == 403) {
      log_event("the upstream refused the relay's key (HTTP " + std::to_string(status) + "): " + summary);
    } else {
      log_event("upstream HTTP " + std::to_string(status) + ": " + summary);
    }
    ExtraHeaders extra;
    if (status == 429 && parser.get().count(http::field::retry_after)) {
      extra.emplace_back(http::field::retry_after, std::string(parser.get()[http::field::retry_after]));
    }
    const MsgArgs args{{"status", std::to_string(status)}};
    co_await ex.send_error(m.status, m.msg, args, extra);
    co_return;
  }

  std::string content_type(parser.get()[http::field::content_type]);
  if (content_type.empty()) content_type = "text/event-stream";
  StreamWatch watch(svc.cache.enabled() ? kCacheEntryLimit : 0);
  svc.metrics.stream_opened();
  struct StreamCount {
    Metrics& m;
    ~StreamCount() { m.stream_closed(); }
  } stream_count{svc.metrics};

  bool client_failed = false;
  try {
    co_await ex.begin_stream(content_type, now() + std::chrono::seconds(cfg.upstream_idle_timeout));
  } catch (const boost::system::system_error&) {
    client_failed = true;
  }
  up.expires_never();
  ex.stream().expires_never();
  chat->last_upstream = now();
  chat->watching = true;
  watch_limits(chat, client, std::chrono::seconds(cfg.upstream_idle_timeout), total_deadline);
  std::array<char, kPieceBytes> piece_buffer;
  char* const piece = piece_buffer.data();
  while (!client_failed && !parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = piece_buffer.size();
    co_await up.read_some(buffer, parser, ec);
    chat->last_upstream = now();
    const size_t n = piece_buffer.size() - parser.get().body().size;
    if (n > 0) {
      chat->writing_since = chat->last_upstream;
      try {
        co_await ex.send_piece(std::string_view(piece, n));
      } catch (const boost::system::system_error&) {
        client_failed = true;
      }
      chat->writing_since = SteadyTime::max();
      watch.feed(std::string_view(piece, n));
    }
    if (ec || chat->client_gone) break;
  }
  chat->watching = false;
  chat->watchdog.cancel();
  if (client_failed || chat->client_gone) {
    chat->client_gone = true;
    up.close();
  }
  const bool complete = parser.is_done() && !ec && !chat->client_gone;
  if (complete) up.close();

  // The upstream's own count when it gave one; otherwise what was sent plus what came back.
  const int64_t estimate = params.prompt_tokens + watch.answer_tokens();
  const int64_t tokens = watch.usage() ? usage_total(*watch.usage(), estimate) : estimate;
  co_await charge(svc, ex, device, day, tokens);

  if (complete) {
    ex.note().cache = "miss";
    if (auto payloads = watch.payloads(); payloads && watch.answer_chars() > 0) {
      Json usage = watch.usage() ? *watch.usage()
                                 : Json{{"prompt_tokens", params.prompt_tokens},
                                        {"completion_tokens", watch.answer_tokens()},
                                        {"total_tokens", estimate}};
      svc.cache.put(cache_key_text, replay_body(*payloads, usage), std::chrono::steady_clock::now());
    }
    try {
      co_await ex.end_stream(now() + std::chrono::seconds(cfg.upstream_idle_timeout));
    } catch (const boost::system::system_error&) {
      ex.abort();
    }
    co_return;
  }
  if (chat->client_gone) {
    ex.note().detail = "client left mid-stream";
    ex.abort();
    co_return;
  }
  // The upstream broke off or stalled: say so in the stream, then end it without its closing
  // chunk, so the app reads a broken stream rather than a short answer.
  const bool stalled = chat->stalled;
  svc.metrics.upstream_failure(stalled ? "stalled" : "broken");
  ex.note().detail = stalled ? "upstream stalled mid-stream" : "upstream broke off mid-stream";
  const std::string notice = "data: " + to_text(Json{{"error", Json{{"message", message(Msg::upstream_broke, ex.request().lang)}}}}) + "\n\n";
  try {
    co_await ex.send_piece(notice, now() + std::chrono::seconds(5));
  } catch (const boost::system::system_error&) {
  }
  ex.abort();
}

}  // namespace

awaitable<void> handle_chat(Services& svc, Exchange& ex) {
  const Request& r = ex.request();
  const auto checked = co_await checked_device(ex);
  if (!checked) co_return;
  const std::string& device = *checked;
  ChatParams params;
  if (auto problem = read_params(r.body, svc.config, params)) {
    co_await ex.send_error(400, *problem);
    co_return;
  }

  const auto decision = co_await admit_request(svc, ex, device, true);
  if (!decision) co_return;

  const std::string key = cache_key(svc.upstream.model(), params.messages, params.temperature, params.max_tokens);
  if (auto hit = svc.cache.get(key, std::chrono::steady_clock::now())) {
    svc.metrics.cache_hit();
    ex.note().cache = "hit";
    ex.note().tokens = 0;
    const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(svc.config.upstream_idle_timeout);
    co_await ex.begin_stream("text/event-stream", deadline);
    co_await ex.send_piece(*hit, deadline);
    co_await ex.end_stream(deadline);
    co_return;
  }
  svc.metrics.cache_miss();
  co_await relay_stream(svc, ex, device, decision->day, params, key);
}

}  // namespace vorlen::relay
