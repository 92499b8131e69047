#pragma once
// Name lookup through the system resolver (blocking: call it on a worker thread).
#include <stdexcept>
#include <string>
#include <vector>

#include "net.h"

namespace vorlen::relay {

struct ResolveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every address of `host` (a name or an IP literal) with `port`, in the resolver's order.
std::vector<tcp::endpoint> resolve_host(const std::string& host, uint16_t port);

}  // namespace vorlen::relay
