/*
 * Sorts IP addresses into classes such as global, loopback, private, link-local, multicast or
 * reserved, parses address blocks written as an address with an optional "/prefix", and picks the
 * client address out of an X-Forwarded-For chain. IPv4 addresses are matched as 32-bit integers
 * against a table in which the first matching block decides. IPv6 addresses are compared byte by
 * byte against prefixes, and the two forms that embed an IPv4 address (the 64:ff9b::/96 translator
 * prefix and 6to4) are judged by that embedded address. Block matching never crosses address
 * families, so forwarded_client first turns IPv4-mapped IPv6 addresses into plain IPv4 with
 * unmapped before comparing them with the trusted blocks.
 */
#include "address.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vorlen::relay {
namespace {

// One table row: every address whose top prefix bits equal those of base gets class cls.
struct V4Block {
  uint32_t base;
  unsigned prefix;
  AddressClass cls;
};

// Packs four octets into a host-order integer, most significant first, so that a prefix mask can
// be compared directly against it.
constexpr uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
}

// IANA special-purpose IPv4 registry, reduced to what a public web page can never live on.
constexpr std::array<V4Block, 17> kV4Blocks{{
    {v4(0, 0, 0, 0), 8, AddressClass::reserved},
    {v4(10, 0, 0, 0), 8, AddressClass::private_net},
    {v4(100, 64, 0, 0), 10, AddressClass::private_net},
    {v4(127, 0, 0, 0), 8, AddressClass::loopback},
    {v4(169, 254, 0, 0), 16, AddressClass::link_local},
    {v4(172, 16, 0, 0), 12, AddressClass::private_net},
    {v4(192, 0, 0, 0), 24, AddressClass::reserved},
    {v4(192, 0, 2, 0), 24, AddressClass::reserved},
    {v4(192, 31, 196, 0), 24, AddressClass::reserved},
    {v4(192, 52, 193, 0), 24, AddressClass::reserved},
    {v4(192, 88, 99, 0), 24, AddressClass::reserved},
    {v4(192, 168, 0, 0), 16, AddressClass::private_net},
    {v4(198, 18, 0, 0), 15, AddressClass::reserved},
    {v4(198, 51, 100, 0), 24, AddressClass::reserved},
    {v4(203, 0, 113, 0), 24, AddressClass::reserved},
    {v4(224, 0, 0, 0), 4, AddressClass::multicast},
    {v4(240, 0, 0, 0), 4, AddressClass::reserved},  // with 255.255.255.255
}};

// A prefix of 0 matches everything and is handled first, because shifting a 32-bit value by 32
// would be undefined. Worked example for prefix 12: 0xffffffff >> 12 is 0x000fffff, and its
// complement 0xfff00000 keeps the top 12 bits of both values.
bool v4_in(uint32_t addr, uint32_t base, unsigned prefix) {
  if (prefix == 0) return true;
  const uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return (addr & mask) == (base & mask);
}

// The blocks are tried in table order and the first match wins; an address that no block contains
// is global.
AddressClass classify_v4(uint32_t addr) {
  for (const auto& b : kV4Blocks) {
    if (v4_in(addr, b.base, b.prefix)) return b.cls;
  }
  return AddressClass::global;
}

using V6Bytes = boost::asio::ip::address_v6::bytes_type;

// Walks the prefix one byte at a time, taking whole bytes until fewer than 8 bits remain. For
// prefix 10, byte 0 is compared under mask 0xff and byte 1 under 0xc0 (8 - 2 = 6, and 0xff << 6
// truncates to 0xc0); the loop then stops with prefix 0 and the rest of the address is ignored.
bool v6_in(const V6Bytes& addr, const V6Bytes& base, unsigned prefix) {
  for (unsigned i = 0; i < 16 && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (base[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

// Builds a prefix from its leading bytes and leaves the remaining bytes zero, so v6({}) is the
// all-zero address. It holds at most 16 bytes.
V6Bytes v6(std::initializer_list<uint8_t> head) {
  V6Bytes b{};
  size_t i = 0;
  for (auto x : head) b[i++] = x;
  return b;
}

// Reads four consecutive bytes starting at index at as an IPv4 address in the same packed form
// that the table uses.
uint32_t v4_at(const V6Bytes& b, size_t at) {
  return v4(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

// The order of these tests matters. Loopback and unspecified both lie inside ::/96, so they must
// be caught before the IPv4-compatible test. 2000::/3 is tested last, as a catch-all that marks
// every remaining address outside it as reserved.
AddressClass classify_v6(const boost::asio::ip::address_v6& a) {
  const V6Bytes b = a.to_bytes();
  if (a.is_loopback()) return AddressClass::loopback;
  if (a.is_unspecified()) return AddressClass::reserved;
  if (a.is_v4_mapped()) return AddressClass::ipv4_mapped;
  if (v6_in(b, v6({}), 96)) return AddressClass::reserved;  // IPv4-compatible, deprecated
  // Translators and 6to4 carry an IPv4 address, which decides where the packet really goes.
  if (v6_in(b, v6({0x00, 0x64, 0xff, 0x9b}), 96)) return classify_v4(v4_at(b, 12));
  if (v6_in(b, v6({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}), 48)) return AddressClass::private_net;
  if (v6_in(b, v6({0x20, 0x02}), 16)) return classify_v4(v4_at(b, 2));
  if (v6_in(b, v6({0x01, 0x00}), 64)) return AddressClass::reserved;              // discard
  if (v6_in(b, v6({0x20, 0x01, 0x0d, 0xb8}), 32)) return AddressClass::reserved;  // documentation
  if (v6_in(b, v6({0x20, 0x01}), 23)) return AddressClass::reserved;              // Teredo and IETF
  // fc00::/7 covers both the fc and fd first bytes of unique local addresses.
  if (v6_in(b, v6({0xfc}), 7)) return AddressClass::private_net;
  if (v6_in(b, v6({0xfe, 0x80}), 10)) return AddressClass::link_local;
  if (v6_in(b, v6({0xfe, 0xc0}), 10)) return AddressClass::private_net;  // site-local
  if (v6_in(b, v6({0xff}), 8)) return AddressClass::multicast;
  // Only 2000::/3 is handed out for global unicast; anything else is not a web server.
  if (!v6_in(b, v6({0x20}), 3)) return AddressClass::reserved;
  return AddressClass::global;
}

}  // namespace

// IPv4 addresses go to the table lookup. Every other address, including IPv4-mapped ones, goes to
// the IPv6 rules, which report mapped addresses as ipv4_mapped rather than looking at the IPv4
// address inside.
AddressClass classify(const IpAddress& address) {
  if (address.is_v4()) return classify_v4(address.to_v4().to_uint());
  return classify_v6(address.to_v6());
}

const char* class_name(AddressClass c) {
  switch (c) {
    case AddressClass::global: return "global";
    case AddressClass::loopback: return "loopback";
    case AddressClass::private_net: return "private";
    case AddressClass::link_local: return "link-local";
    case AddressClass::multicast: return "multicast";
    case AddressClass::reserved: return "reserved";
    case AddressClass::ipv4_mapped: return "ipv4-mapped";
  }
  // Reached only for a value that matches none of the enumerators.
  return "unknown";
}

// A block never matches an address of the other family. An IPv4-mapped IPv6 address therefore does
// not fall inside an IPv4 block unless unmapped is applied to it first.
bool Cidr::contains(const IpAddress& address) const {
  if (base.is_v4() != address.is_v4()) return false;
  if (base.is_v4()) return v4_in(address.to_v4().to_uint(), base.to_v4().to_uint(), prefix);
  return v6_in(address.to_v6().to_bytes(), base.to_v6().to_bytes(), prefix);
}

// Text without a slash yields a host block whose prefix is the full length, 32 or 128. An
// unparsable address, an empty prefix or a prefix longer than three characters gives nullopt. The
// three-digit cap keeps the accumulation small, and the result is then checked against the
// family's maximum, so "/33" on an IPv4 base is refused.
std::optional<Cidr> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  const std::string addr_text(text.substr(0, slash));
  boost::system::error_code ec;
  const IpAddress base = boost::asio::ip::make_address(addr_text, ec);
  if (ec) return std::nullopt;
  const unsigned max = base.is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > max) return std::nullopt;
  }
  return Cidr{base, prefix};
}

// Items may be separated by commas, spaces or tabs in any mix, and runs of separators produce no
// empty items. Empty input returns an empty list. The first item that is not a valid block throws
// invalid_argument naming that item, so no partial list is returned.
std::vector<Cidr> parse_cidr_list(std::string_view text) {
  std::vector<Cidr> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) {
      const std::string_view item = text.substr(i, j - i);
      auto cidr = parse_cidr(item);
      if (!cidr) throw std::invalid_argument("not an address or address block: " + std::string(item));
      out.push_back(*cidr);
    }
    i = j;
  }
  return out;
}

bool in_any(const std::vector<Cidr>& blocks, const IpAddress& address) {
  for (const auto& b : blocks) {
    if (b.contains(address)) return true;
  }
  return false;
}

// Converts an IPv4-mapped IPv6 address to the IPv4 address it carries; every other address is
// returned unchanged.
IpAddress unmapped(const IpAddress& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The header is trusted only when the direct peer is inside a trusted block; otherwise the peer
// itself is the client. Entries are read from the right, and each parsed hop becomes the client
// candidate. The walk stops at the first hop that is not trusted, at the leftmost entry, or at an
// entry that fails to parse, in which case the last good hop is kept. Example: a trusted peer with
// header "a, b" gives a if b is trusted, and b if it is not.
IpAddress forwarded_client(const IpAddress& peer, std::string_view xff, const std::vector<Cidr>& trusted) {
  IpAddress client = unmapped(peer);
  if (!in_any(trusted, client)) return client;
  size_t end = xff.size();
  while (end > 0) {
    // Searching from end - 1 skips the comma that ended the previous item. When no comma is left,
    // the item runs from the start of the header.
    const size_t comma = xff.rfind(',', end - 1);
    const size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view item = xff.substr(begin, end - begin);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    boost::system::error_code ec;
    const IpAddress hop = unmapped(boost::asio::ip::make_address(std::string(item), ec));
    // An empty item, such as one left by a trailing comma, also fails to parse and stops the walk
    // here.
    if (ec) break;  // a forged or garbled entry ends what can be believed
    client = hop;
    if (!in_any(trusted, hop)) break;
    if (comma == std::string_view::npos) break;
    end = comma;
  }
  return client;
}

}  // namespace vorlen::relay
