#pragma once
// The one OpenAI-compatible service the relay forwards chats to: its chat address, the request
// the relay builds for it (the relay's model and key, streaming with usage), and its addresses,
// looked up again once a minute.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "json.h"
#include "net.h"
#include "outbound.h"
#include "url.h"
#include "workers.h"

namespace vorlen::relay {

class Upstream {
 public:
  Upstream(const Config& config, Workers& workers, ssl::context* tls);

  const Url& url() const { return url_; }
  const std::string& model() const { return model_; }
  ssl::context* tls() { return url_.tls() ? tls_ : nullptr; }

  // Only what the relay chooses to send: the app's messages and sampling, the relay's model.
  std::string body(const Json& messages, double temperature, int64_t max_tokens) const;
  http::request<http::string_body> request(std::string body) const;

  awaitable<std::vector<tcp::endpoint>> endpoints();
  // After a failed connection, so the next call looks the name up again.
  void forget_endpoints();

  // `text` with the relay's key blanked out, for anything logged or passed on.
  std::string redact(std::string text) const;

 private:
  Url url_;
  std::string model_;
  std::string key_;
  bool include_usage_;
  Workers& workers_;
  ssl::context* tls_;
  std::mutex mutex_;
  std::vector<tcp::endpoint> cached_;
  std::chrono::steady_clock::time_point cached_at_{};
};

// The chat-completions address under a base URL, as the app completes one.
std::string chat_address(std::string base);

}  // namespace vorlen::relay
