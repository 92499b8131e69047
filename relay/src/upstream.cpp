/*
 * Builds what the relay sends to its one upstream: the normalised chat address, a streaming JSON
 * body and the POST request that carries it, plus a short-lived DNS cache. The constructor parses
 * the address once, and body() output is handed to request(). endpoints() resolves on the worker
 * threads and shares its cache with forget_endpoints() under the mutex.
 */
#include "upstream.h"

#include "resolve.h"

namespace vorlen::relay {

std::string chat_address(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const char* suffix : {"/chat/completions", "/chatcompletion_v2", "/completions", "/messages"}) {
    const std::string s(suffix);
    if (base.size() >= s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) return base;
  }
  return base + "/chat/completions";
}

Upstream::Upstream(const Config& config, Workers& workers, ssl::context* tls)
    : model_(config.model),
      key_(config.upstream_key),
      include_usage_(config.upstream_include_usage),
      workers_(workers),
      tls_(tls) {
  auto parsed = parse_url(chat_address(config.upstream_url));
  // A bad address fails construction, not each request.
  if (!parsed) throw ConfigError("upstream_url is not an http(s) address");
  url_ = *parsed;
}

std::string Upstream::body(const Json& messages, double temperature, int64_t max_tokens) const {
  Json b = Json::object();
  b["model"] = model_;
  b["messages"] = messages;
  b["stream"] = true;
  if (include_usage_) b["stream_options"] = Json{{"include_usage", true}};
  b["temperature"] = temperature;
  b["max_tokens"] = max_tokens;
  return to_text(b);
}

http::request<http::string_body> Upstream::request(std::string body) const {
  http::request<http::string_body> req{http::verb::post, url_.target, 11};
  req.set(http::field::host, url_.authority());
  req.set(http::field::user_agent, "vorlen-relay/" VORLEN_VERSION);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "text/event-stream");
  req.set(http::field::authorization, "Bearer " + key_);
  // One request per connection; prepare_payload sets Content-Length from the moved-in body.
  req.keep_alive(false);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

awaitable<std::vector<tcp::endpoint>> Upstream::endpoints() {
  {
    std::lock_guard lock(mutex_);
    // Addresses younger than 60 seconds are reused. The scoped lock is released before the lookup,
    // so the mutex is never held across the await.
    if (!cached_.empty() && std::chrono::steady_clock::now() - cached_at_ < std::chrono::seconds(60)) co_return cached_;
  }
  const std::string host = url_.host;
  const uint16_t port = url_.port;
  auto job = [&host, port] { return resolve_host(host, port); };
  // Two callers that both miss resolve separately, and whichever finishes later overwrites the
  // cache.
  std::vector<tcp::endpoint> fresh = co_await workers_.run(job);
  std::lock_guard lock(mutex_);
  cached_ = fresh;
  cached_at_ = std::chrono::steady_clock::now();
  co_return fresh;
}

void Upstream::forget_endpoints() {
  std::lock_guard lock(mutex_);
  cached_.clear();
}

std::string Upstream::redact(std::string text) const {
  // A key shorter than four characters is not searched for, and the text comes back unchanged.
  if (key_.size() < 4) return text;
  for (size_t at = text.find(key_); at != std::string::npos; at = text.find(key_, at)) text.replace(at, key_.size(), "[key]");
  return text;
}

}  // namespace vorlen::relay
