/*
 * Routes each request by path and method to the chat, health, fetch or metrics handler, and holds
 * the steps those handlers share: checking the device id and admitting the request through the
 * meter. Store calls block, so they run on worker threads through svc.workers.run, and a
 * StoreError becomes a 503 rather than escaping. A helper that has already sent an error returns
 * an empty optional, and its caller just returns. Known API paths answer OPTIONS with a preflight
 * and unsupported methods with 405 and Allow; any other path gets 404.
 */
#include "routes.h"

#include "log.h"

namespace vorlen::relay {
namespace {

const std::string kChat = "/v1/chat/completions";
const std::string kHealth = "/v1/health";
const std::string kFetch = "/v1/fetch";
const std::string kMetrics = "/metrics";

std::string with_digit_groups(int64_t n) {
  std::string s = std::to_string(n);
  // Inserts a comma every three digits from the right: for 1234567, commas go in at 4 and then at
  // 1, giving "1,234,567"; the loop stops before 0, so no comma leads.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

awaitable<void> health(Services& svc, Exchange& ex) {
  const Request& r = ex.request();
  Json body = Json::object();
  body["ok"] = true;
  body["model"] = svc.upstream.model();
  int status = 200;
  // The device part only for a usable id; a bare probe gets ok and model.
  if (r.device_id && !device_problem(r)) {
    const std::string device = *r.device_id;
    ex.note().device = device_tag(device);
    bool stored = true;
    int64_t today = 0;
    std::string why;
    try {
      auto job = [&svc, &device] { return svc.meter.today(device, std::chrono::system_clock::now()); };
      // Reading today's total blocks on the store, so it runs on a worker; the lambda's references
      // hold because this coroutine waits for the job.
      today = co_await svc.workers.run(job);
    } catch (const StoreError& e) {
      stored = false;
      why = e.what();
    }
    // A store failure turns the health answer into a 503 with ok false, so a probe sees that the
    // store is down.
    if (stored) {
      body["device"] = Json{{"todayTokens", today}, {"tokenCap", svc.config.token_cap}};
    } else {
      log_event("meter store unavailable: " + why);
      ex.note().detail = "store unavailable";
      body["ok"] = false;
      body["error"] = Json{{"message", message(Msg::store_down, r.lang)}};
      status = 503;
    }
  }
  co_await ex.send_json(status, body);
}

awaitable<void> metrics(Services& svc, Exchange& ex) {
  // Decided by the connection's own peer: a forwarded header cannot open it.
  if (!in_any(svc.config.metrics_allow, unmapped(ex.request().peer))) {
    // Callers outside the allow list get the same 404 as an unknown path.
    co_await ex.send_error(404, Msg::not_found);
    co_return;
  }
  Metrics::Gauges g;
  // The cache gauges are read here and passed in, because Metrics holds no cache.
  g.cache_bytes = static_cast<int64_t>(svc.cache.bytes());
  g.cache_entries = static_cast<int64_t>(svc.cache.entries());
  const std::string text = svc.metrics.render(g);
  co_await ex.send_text(200, "text/plain; version=0.0.4; charset=utf-8", text);
}

awaitable<void> fetch(Services& svc, Exchange& ex) {
  const Request& r = ex.request();
  const auto checked = co_await checked_device(ex);
  if (!checked) co_return;
  const std::string& device = *checked;
  const auto target = query_param(r.query, "url");
  // The url parameter must be present, non-empty and at most 4096 bytes.
  if (!target || target->empty() || target->size() > 4096) {
    co_await ex.send_error(400, Msg::fetch_bad_url);
    co_return;
  }
  // Fetches go through the rate limits but are not charged, so an exhausted token cap does not
  // stop them.
  if (!co_await admit_request(svc, ex, device, false)) co_return;
  FetchResult result = co_await svc.fetcher.fetch(*target);
  ex.note().detail = result.detail;
  // A non-200 result carries its own message and arguments, which are sent as the error.
  if (result.status != 200) {
    co_await ex.send_error(result.status, result.msg, result.args);
    co_return;
  }
  const size_t chars = count_chars(result.page.text);
  Json page = Json::object();
  page["text"] = result.page.text;
  page["url"] = result.url;
  page["title"] = result.page.title;
  // "chars" comes from count_chars, not from the byte size of the text.
  page["chars"] = chars;
  co_await ex.send_json(200, page);
}

}  // namespace

std::string route_name(const std::string& path) {
  if (path == kChat) return "chat";
  if (path == kHealth) return "health";
  if (path == kFetch) return "fetch";
  if (path == kMetrics) return "metrics";
  return "other";
}

// An absent or empty id is no_device; otherwise it must be at most 128 characters of ASCII
// letters, digits, '-', '_' or '.', and anything else, non-ASCII bytes included, is bad_device.
std::optional<Msg> device_problem(const Request& r) {
  if (!r.device_id || r.device_id->empty()) return Msg::no_device;
  const std::string& id = *r.device_id;
  if (id.size() > 128) return Msg::bad_device;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return Msg::bad_device;
  }
  return std::nullopt;
}

awaitable<std::optional<std::string>> checked_device(Exchange& ex) {
  if (auto problem = device_problem(ex.request())) {
    co_await ex.send_error(400, *problem);
    co_return std::nullopt;
  }
  // The log note gets the tag from device_tag rather than the raw id.
  ex.note().device = device_tag(*ex.request().device_id);
  co_return ex.request().device_id;
}

awaitable<std::optional<Decision>> admit_request(Services& svc, Exchange& ex, const std::string& device, bool charged) {
  Decision d;
  bool stored = true;
  std::string why;
  // Copied into a local before the worker job, so the lambda's reference points at something that
  // lives across the co_await.
  const std::string address = ex.request().client_address;
  try {
    auto job = [&svc, &device, &address, charged] {
      return svc.meter.admit(device, address, charged, std::chrono::system_clock::now());
    };
    d = co_await svc.workers.run(job);
  } catch (const StoreError& e) {
    stored = false;
    why = e.what();
  }
  if (!stored) {
    log_event("meter store unavailable: " + why);
    // During a store outage the client is asked to retry in 5 seconds.
    const ExtraHeaders retry{{http::field::retry_after, "5"}};
    co_await ex.send_error(503, Msg::store_down, kNoArgs, retry);
    co_return std::nullopt;
  }
  if (d.verdict == Verdict::admitted) co_return d;
  // Retry-After is the verdict's own wait: the rest of the rate window, or the seconds to local
  // midnight for the cap.
  const ExtraHeaders retry{{http::field::retry_after, std::to_string(d.retry_after)}};
  ex.note().detail = d.verdict == Verdict::cap_exhausted ? "cap" : "rate";
  switch (d.verdict) {
    case Verdict::cap_exhausted:
    {
      // The cap message names the cap with digit groups and the configured zone, so a cap of
      // 100000 reads "100,000".
      const MsgArgs args{{"cap", with_digit_groups(svc.config.token_cap)}, {"zone", svc.config.day_timezone}};
      co_await ex.send_error(429, Msg::cap_exhausted, args, retry);
    }
      break;
    case Verdict::device_rate:
      co_await ex.send_error(429, Msg::rate_device, kNoArgs, retry);
      break;
    case Verdict::address_rate:
      co_await ex.send_error(429, Msg::rate_address, kNoArgs, retry);
      break;
    // Never reached after the early return; listed so the switch covers every verdict.
    case Verdict::admitted:
      break;
  }
  co_return std::nullopt;
}

awaitable<void> dispatch(Services& svc, Exchange& ex) {
  const Request& r = ex.request();
  // An OPTIONS request to any of the three API paths gets the preflight answer before the method
  // is checked.
  const bool options = r.method == http::verb::options;
  if (r.path == kChat || r.path == kHealth || r.path == kFetch) {
    if (options) {
      co_await ex.send_preflight();
    } else if (r.path == kChat && r.method == http::verb::post) {
      co_await handle_chat(svc, ex);
    } else if (r.path == kHealth && r.method == http::verb::get) {
      co_await health(svc, ex);
    } else if (r.path == kFetch && r.method == http::verb::get) {
      co_await fetch(svc, ex);
    } else {
      // Allow names the one method each path accepts, plus OPTIONS.
      const ExtraHeaders allow{{http::field::allow, r.path == kChat ? "POST, OPTIONS" : "GET, OPTIONS"}};
      co_await ex.send_error(405, Msg::bad_method, kNoArgs, allow);
    }
  } else if (r.path == kMetrics && r.method == http::verb::get) {
    co_await metrics(svc, ex);
  } else {
    co_await ex.send_error(404, Msg::not_found);
  }
}

}  // namespace vorlen::relay
