#pragma once
// Which kind of network an IP address belongs to, and operator address lists (CIDR blocks).
// The page fetcher refuses everything that is not a plain public address unless allowed.
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::relay {

using IpAddress = boost::asio::ip::address;

enum class AddressClass {
  global,
  loopback,
  private_net,   // RFC 1918, shared address space, unique local IPv6
  link_local,
  multicast,
  reserved,      // unspecified, documentation, benchmarking, future use, broadcast, tunnels
  ipv4_mapped,   // ::ffff:a.b.c.d, which some stacks connect to as the IPv4 address
};

AddressClass classify(const IpAddress& address);
const char* class_name(AddressClass c);

struct Cidr {
  IpAddress base;
  unsigned prefix = 0;
  bool contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "::1/128" or a bare address (a block of one).
std::optional<Cidr> parse_cidr(std::string_view text);

// Comma- or space-separated blocks; throws std::invalid_argument naming the bad entry.
std::vector<Cidr> parse_cidr_list(std::string_view text);

bool in_any(const std::vector<Cidr>& blocks, const IpAddress& address);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; anything else unchanged.
IpAddress unmapped(const IpAddress& address);

// The client behind trusted proxies: X-Forwarded-For read from the right, skipping addresses
// of trusted proxies; the peer itself when it is not a trusted proxy or the header is unusable.
IpAddress forwarded_client(const IpAddress& peer, std::string_view x_forwarded_for, const std::vector<Cidr>& trusted);

}  // namespace vorlen::relay
