#pragma once
// Reads a web page for the app, safely: the relay's own network is not the client's to explore.
// The host is looked up once and the connection goes to the address that was checked; local,
// private, link-local, multicast, reserved and IPv4-mapped addresses are refused unless the
// operator allows them; every redirect is checked again; size, time and types are bounded.
#include <atomic>
#include <string>

#include "config.h"
#include "extract.h"
#include "messages.h"
#include "net.h"
#include "outbound.h"
#include "url.h"
#include "workers.h"

namespace vorlen::relay {

struct FetchResult {
  int status = 200;
  Msg msg = Msg::internal;  // the sentence for a failure
  MsgArgs args;
  std::string url;          // the final address
  Extracted page;
  std::string detail;       // for the log: why it failed, without page content
};

class Fetcher {
 public:
  Fetcher(const Config& config, Workers& workers, ssl::context* tls);
  awaitable<FetchResult> fetch(const std::string& address);

 private:
  awaitable<void> one_hop(const Url& url, SteadyTime deadline, FetchResult& out, std::optional<Url>& next);
  awaitable<std::vector<tcp::endpoint>> checked_addresses(const Url& url, FetchResult& out);

  const Config& config_;
  Workers& workers_;
  ssl::context* tls_;
  std::atomic<int> active_{0};
};

}  // namespace vorlen::relay
