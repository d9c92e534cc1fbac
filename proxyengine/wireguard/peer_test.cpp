/*
 * Checks two pieces of the packet path: the table that maps address prefixes to peers, and the
 * reader that takes addresses and length out of a raw IP packet. The table hands back the very
 * Peer pointers it was given, so the tests compare pointers, and the peers are declared before the
 * table that refers to them.
 */
#include "proxyengine/wireguard/peer.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "proxyengine/wireguard/testing/memory_tun.h"

namespace quilo::wireguard {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid literal.
base::IpPrefix prefix(std::string_view text) { return *base::IpPrefix::Parse(text); }
base::IpAddress ip(std::string_view text) { return *base::IpAddress::Parse(text); }

TEST(AllowedIps, LongestPrefixNamesThePeer) {
  base::FakeClock clock;
  Peer a(PublicKey{1}, clock), b(PublicKey{2}, clock), c(PublicKey{3}, clock);
  AllowedIps table;
  table.Insert(prefix("0.0.0.0/0"), &a);
  table.Insert(prefix("10.0.0.0/8"), &b);
  table.Insert(prefix("10.1.2.0/24"), &c);
  table.Insert(prefix("::/0"), &a);
  table.Insert(prefix("2001:db8::/32"), &c);
  const struct {
    const char* address;
    Peer* want;
  } cases[] = {
      {"192.0.2.1", &a}, {"10.9.9.9", &b},    {"10.1.2.3", &c},
      {"10.1.3.3", &b},  {"2001:db8::1", &c}, {"2001:db9::1", &a},
  };
  for (const auto& k : cases) EXPECT_EQ(table.Lookup(ip(k.address)), k.want) << k.address;

  // A prefix given to another peer leaves the first; removing a peer takes all of its prefixes.
  table.Insert(prefix("10.0.0.0/8"), &c);
  EXPECT_EQ(table.Lookup(ip("10.9.9.9")), &c);
  EXPECT_TRUE(table.PrefixesOf(&b).empty());
  table.RemovePeer(&c);
  // Both the /24 and the moved /8 went with c, which leaves the default route of a.
  EXPECT_EQ(table.Lookup(ip("10.1.2.3")), &a);
  EXPECT_EQ(table.Lookup(ip("2001:db8::1")), &a);
  table.RemovePeer(&a);
  EXPECT_EQ(table.Lookup(ip("192.0.2.1")), nullptr);
  // An IPv4 prefix never holds an IPv6 address.
  AllowedIps v4only;
  v4only.Insert(prefix("0.0.0.0/0"), &a);
  EXPECT_EQ(v4only.Lookup(ip("::ffff:192.0.2.1")), nullptr);
}

TEST(ReadPacketAddresses, ReadsBothVersionsAndRefusesTheRest) {
  const std::vector<uint8_t> payload(5, 'x');
  auto v4 = ReadPacketAddresses(testing::Ipv4Udp("10.0.0.1", 1, "10.0.0.2", 2, payload));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->source, ip("10.0.0.1"));
  EXPECT_EQ(v4->destination, ip("10.0.0.2"));
  EXPECT_EQ(v4->length, 20u + 8 + 5);
  auto v6 = ReadPacketAddresses(testing::Ipv6Udp("fd00::1", 1, "fd00::2", 2, payload));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->destination, ip("fd00::2"));
  EXPECT_EQ(v6->length, 40u + 8 + 5);
  EXPECT_FALSE(ReadPacketAddresses({}));
  EXPECT_FALSE(ReadPacketAddresses(std::vector<uint8_t>(19, 0x45)));  // short IPv4 header
  EXPECT_FALSE(ReadPacketAddresses(std::vector<uint8_t>(39, 0x60)));  // short IPv6 header
  // Sixty bytes would hold either header, so only the version nibble can cause this refusal.
  EXPECT_FALSE(ReadPacketAddresses(std::vector<uint8_t>(60, 0x50)));  // version 5
}

}  // namespace
}  // namespace quilo::wireguard
