#pragma once
// What the relay answers: beneath /v1 the app's three services (chat, health, fetch) with their
// cross-origin preflights, and /metrics for the operator.
#include <optional>
#include <string>

#include "exchange.h"
#include "messages.h"
#include "net.h"
#include "services.h"

namespace vorlen::relay {

// Answers the request (every path ends in exactly one answer, unless the client went away).
awaitable<void> dispatch(Services& svc, Exchange& ex);

// The route a path belongs to, as the metrics label it.
std::string route_name(const std::string& path);

// Why the request's X-Device-Id cannot be used, if it cannot: missing or empty, or not 1-128
// characters of letters, digits, '.', '_' and '-'.
std::optional<Msg> device_problem(const Request& request);

// The request's device id, noted for the log; when it cannot be used, the 400 has been answered
// and nothing comes back.
awaitable<std::optional<std::string>> checked_device(Exchange& ex);

// POST /v1/chat/completions (chat.cpp).
awaitable<void> handle_chat(Services& svc, Exchange& ex);

// Counts the request against the device's and the address's allowance (`charged`: a chat, which
// the daily cap also stops). The decision when admitted; otherwise the refusal (429 with
// Retry-After, or 503 while the meter store is away) has been answered and nothing comes back.
awaitable<std::optional<Decision>> admit_request(Services& svc, Exchange& ex, const std::string& device, bool charged);

}  // namespace vorlen::relay
