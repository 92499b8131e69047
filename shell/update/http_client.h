#pragma once
#include <cstddef>
#include <string>

#include "stop_source.h"

namespace vorlen::update {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// What one request may cost. A server that sends more, takes longer overall, or trickles below
// the low speed for that long ends the request with an error; memory stays within max_bytes.
struct TransferLimits {
  size_t max_bytes;
  long total_seconds;
  long low_speed_bytes;    // bytes per second...
  long low_speed_seconds;  // ...sustained for this long
};

// One HTTPS GET with the given Accept header. Only https is allowed, also for redirects, and
// the peer certificate and host name are always checked; `ca_file`, when set, adds trust
// anchors (test builds). `stop`, when given, ends the request at once when it is asked to.
// Throws vorlen::CommandError when no complete answer arrives.
HttpResponse https_get(const std::string& url, const std::string& accept, const std::string& ca_file,
                       const std::string& user_agent, const TransferLimits& limits,
                       StopSource* stop = nullptr);

}  // namespace vorlen::update
