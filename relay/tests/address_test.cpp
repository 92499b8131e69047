/*
 * Checks the address classifier, CIDR block lists and forwarded-client selection. It covers the
 * class classify() reports for each kind of address, how blocks parse and what they contain, and
 * which entry of a forwarded list is believed depending on the peer.
 */
#include <gtest/gtest.h>

#include "address.h"

using namespace vorlen::relay;

namespace {

// Parses a v4 or v6 literal; an invalid literal makes make_address throw, which fails the test.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

TEST(Address, EveryClassTheFetcherRefuses) {
  // Each row pairs an address with its expected class. IPv6 forms that carry an IPv4 address
  // (mapped, translated, 6to4) are listed to pin down how each one is judged.
  const struct {
    const char* address;
    AddressClass cls;
  } cases[] = {
      {"93.184.216.34", AddressClass::global},
      {"8.8.8.8", AddressClass::global},
      {"2606:4700::6810:85e5", AddressClass::global},
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.0.9", AddressClass::loopback},
      {"::1", AddressClass::loopback},
      {"10.0.0.1", AddressClass::private_net},
      {"172.16.5.4", AddressClass::private_net},
      {"172.31.255.255", AddressClass::private_net},
      {"192.168.1.1", AddressClass::private_net},
      {"100.64.0.1", AddressClass::private_net},
      {"fd00::1", AddressClass::private_net},
      {"fc00::1", AddressClass::private_net},
      {"169.254.169.254", AddressClass::link_local},
      {"fe80::1", AddressClass::link_local},
      {"224.0.0.1", AddressClass::multicast},
      {"239.255.255.250", AddressClass::multicast},
      {"ff02::1", AddressClass::multicast},
      {"0.0.0.0", AddressClass::reserved},
      {"240.0.0.1", AddressClass::reserved},
      {"255.255.255.255", AddressClass::reserved},
      {"192.0.2.1", AddressClass::reserved},
      {"198.18.0.1", AddressClass::reserved},
      {"::", AddressClass::reserved},
      {"2001:db8::1", AddressClass::reserved},
      {"::ffff:127.0.0.1", AddressClass::ipv4_mapped},
      {"::ffff:8.8.8.8", AddressClass::ipv4_mapped},
      {"::127.0.0.1", AddressClass::reserved},
      // translated and 6to4 addresses are judged by the IPv4 address inside
      {"64:ff9b::a00:1", AddressClass::private_net},
      {"64:ff9b::808:808", AddressClass::global},
      {"2002:7f00:1::", AddressClass::loopback},
  };
  for (const auto& c : cases) {
    // The failure message names the address and the class actually found.
    EXPECT_EQ(classify(ip(c.address)), c.cls) << c.address << " is " << class_name(classify(ip(c.address)));
  }
  // the neighbours of a block are outside it
  EXPECT_EQ(classify(ip("172.32.0.1")), AddressClass::global);
  // Addresses just outside the 172.16/12 and 100.64/10 blocks must stay global, which catches a
  // wrong prefix length.
  EXPECT_EQ(classify(ip("172.15.255.255")), AddressClass::global);
  EXPECT_EQ(classify(ip("100.128.0.1")), AddressClass::global);
}

TEST(Address, BlocksParseAndContain) {
  // Commas and spaces both separate entries, so three blocks come back.
  const auto blocks = parse_cidr_list("127.0.0.1/32, 10.1.0.0/16 ::1/128");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(in_any(blocks, ip("127.0.0.1")));
  EXPECT_FALSE(in_any(blocks, ip("127.0.0.2")));
  EXPECT_TRUE(in_any(blocks, ip("10.1.200.3")));
  EXPECT_FALSE(in_any(blocks, ip("10.2.0.1")));
  EXPECT_TRUE(in_any(blocks, ip("::1")));
  EXPECT_FALSE(in_any(blocks, ip("::ffff:127.0.0.1"))) << "a mapped address is not its IPv4 address";
  // A /0 prefix matches every address of its family, whatever its base address.
  EXPECT_TRUE(parse_cidr("192.168.0.0/0")->contains(ip("8.8.8.8")));
  EXPECT_TRUE(parse_cidr_list("").empty());
  for (const char* bad : {"10.0.0.0/33", "::1/129", "host.example", "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_FALSE(parse_cidr(bad).has_value()) << bad;
  }
  // parse_cidr reports a bad block as nothing, while the list parser throws on any bad entry.
  EXPECT_THROW(parse_cidr_list("127.0.0.1, nonsense"), std::invalid_argument);
}

TEST(Address, ForwardedClientOnlyBehindTrustedProxies) {
  const auto trusted = parse_cidr_list("127.0.0.1/32, 10.0.0.0/8");
  // a direct client cannot claim another address
  EXPECT_EQ(forwarded_client(ip("203.0.113.9"), "1.2.3.4", trusted), ip("203.0.113.9"));
  // behind the proxy: the rightmost address that is not a trusted proxy
  EXPECT_EQ(forwarded_client(ip("127.0.0.1"), "1.2.3.4", trusted), ip("1.2.3.4"));
  EXPECT_EQ(forwarded_client(ip("127.0.0.1"), "6.6.6.6, 1.2.3.4, 10.0.0.7", trusted), ip("1.2.3.4"));
  // a garbled entry ends what is believed
  EXPECT_EQ(forwarded_client(ip("127.0.0.1"), "1.2.3.4, garbage", trusted), ip("127.0.0.1"));
  // An empty list leaves the peer itself.
  EXPECT_EQ(forwarded_client(ip("127.0.0.1"), "", trusted), ip("127.0.0.1"));
  // A mapped loopback peer still counts as the trusted proxy here, unlike in in_any above.
  EXPECT_EQ(forwarded_client(ip("::ffff:127.0.0.1"), "5.5.5.5", trusted), ip("5.5.5.5"));
}
