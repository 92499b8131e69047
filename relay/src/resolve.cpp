/*
 * Looks a host up with getaddrinfo and turns its IPv4 and IPv6 results into Asio endpoints with
 * the requested port. The port is set on each endpoint afterwards rather than passed to the
 * lookup. Other address families are skipped, repeats are removed with the first kept, and an
 * empty result throws ResolveError just as a failed lookup does.
 */
#include "resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorlen::relay {

std::vector<tcp::endpoint> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asks for stream sockets only, so the same address is not listed again for datagram or raw
  // types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Ownership is taken before the error check, so the list is freed on every path, the throws
  // included.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
  if (rc != 0) throw ResolveError(host + ": " + gai_strerror(rc));
  std::vector<tcp::endpoint> out;
  for (const addrinfo* a = raw; a; a = a->ai_next) {
    tcp::endpoint ep;
    // The length checks keep each copy within what getaddrinfo returned.
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(ep.data(), a->ai_addr, sizeof(sockaddr_in));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(ep.data(), a->ai_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    ep.port(port);
    // Duplicates are compared after the port is set; the first occurrence keeps its place in the
    // resolver's order.
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  }
  if (out.empty()) throw ResolveError(host + ": no address");
  return out;
}

}  // namespace vorlen::relay
