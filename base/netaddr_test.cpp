/*
 * Pins down which address, prefix and host:port texts are accepted and how they are written back.
 * Tables pair accepted input with its canonical form and list refused input next to it. The
 * remaining tests check range membership at the edges and prefix masking.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace quilo::base {
namespace {

TEST(IpAddress, ParsesAndFormatsCanonically) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2606:4700:4700::1111", "2606:4700:4700::1111"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.168.1.1", "::ffff:c0a8:101"},
      {"fe80::1%3", "fe80::1%3"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {"1:", nullptr},
      {":1", nullptr},
      {"12345::", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  // Each accepted text is also parsed again from its own output, so Parse and String must agree on
  // the whole value, scope id included.
  for (const auto& c : cases) {
    auto r = IpAddress::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(r.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->String(), c.out) << c.in;
    auto again = IpAddress::Parse(r->String());
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(*again, *r) << c.in;
  }
}

TEST(IpAddress, Classifies) {
  // Dereferences without a check, so pass it only text that parses.
  auto ip = [](const char* s) { return *IpAddress::Parse(s); };
  EXPECT_TRUE(ip("10.1.2.3").IsPrivate());
  // 172.31 is the last private second byte and 172.32 the first one outside.
  EXPECT_TRUE(ip("172.31.0.1").IsPrivate());
  EXPECT_FALSE(ip("172.32.0.1").IsPrivate());
  EXPECT_TRUE(ip("fd00::1").IsPrivate());
  EXPECT_TRUE(ip("::ffff:192.168.1.1").IsV4Mapped());
  // The mapped form is not private by its own IPv6 bytes; the IPv4 ranges apply only after Unmap.
  EXPECT_TRUE(ip("::ffff:192.168.1.1").Unmap().IsPrivate());
  EXPECT_EQ(ip("::ffff:192.168.1.1").Unmap().String(), "192.168.1.1");
  EXPECT_TRUE(ip("127.9.9.9").IsLoopback());
  EXPECT_TRUE(ip("::1").IsLoopback());
  EXPECT_TRUE(ip("fe80::1").IsLinkLocal());
  EXPECT_TRUE(ip("169.254.0.1").IsLinkLocal());
  EXPECT_TRUE(ip("ff02::1").IsMulticast());
  EXPECT_TRUE(ip("::").IsUnspecified());
  EXPECT_FALSE(ip("1.1.1.1").IsPrivate());
}

TEST(IpPrefix, MasksAndContains) {
  auto p = IpPrefix::Parse("198.18.7.9/15");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "198.18.0.0/15");
  // A /15 ignores the lowest bit of the second byte: 19 & 0xfe is 18, so 198.19 is inside, while
  // 20 & 0xfe is 20, so 198.20 is not.
  EXPECT_TRUE(p->Contains(*IpAddress::Parse("198.19.255.1")));
  EXPECT_FALSE(p->Contains(*IpAddress::Parse("198.20.0.1")));
  EXPECT_FALSE(p->Contains(*IpAddress::Parse("::1")));
  EXPECT_EQ(IpPrefix::Parse("2001:db8::1/32")->String(), "2001:db8::/32");
  EXPECT_EQ(IpPrefix::Parse("1.2.3.4/0")->String(), "0.0.0.0/0");
  // Covers lengths past each family's limit, a missing length, signs, a space, a leading zero and
  // a zone. "-0" matters because its value alone would be in range.
  for (const char* bad : {"1.2.3.4/33", "::/129", "1.2.3.4", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/-0",
                          "1.2.3.4/+8", "1.2.3.4/ 8", "1.2.3.4/08", "fe80::1%2/64"}) {
    EXPECT_FALSE(IpPrefix::Parse(bad).has_value()) << bad;
  }
}

TEST(HostPort, SplitsHostAndPort) {
  auto hp = HostPort::Parse("[2001:db8::1]:443");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "2001:db8::1");
  EXPECT_EQ(hp->port, 443);
  EXPECT_EQ(hp->String(), "[2001:db8::1]:443");
  EXPECT_EQ(HostPort::Parse("example.test:1")->port, 1);
  // 65536 has five digits and fails on its value, while 123456 already fails on its length.
  for (const char* bad : {"host", "host:", ":80", "host:0", "host:65536", "host:+80",
                          "2001:db8::1:443", "[2001:db8::1]443", "[1.2.3.4]:80", "h:123456"}) {
    EXPECT_FALSE(HostPort::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quilo::base
