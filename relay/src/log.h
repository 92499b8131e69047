#pragma once
// The relay's log, on standard error (journald keeps it under systemd): one line per request,
// without message content, and lines for events the operator must know about.
#include <string>

#include "exchange.h"

namespace vorlen::relay {

void log_event(const std::string& text);
void log_request(const Request& request, const LogNote& note, int status, double ms);

// A short, stable tag for a device id, so log lines can be followed without the id itself.
std::string device_tag(const std::string& device_id);

// "2025-01-31T12:00:00.000Z"
std::string utc_timestamp();

}  // namespace vorlen::relay
