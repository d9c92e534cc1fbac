#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netif/netif.h"
#include "platform/netif/testing/netns_thread.h"

namespace quilo::tun {
namespace {

using netif::testing::InFreshNetns;
using netif::testing::Sh;

#define REQUIRE_ROOT() \
  if (!netif::testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces"

Address addr(std::string_view a, int bits) { return {*base::IpAddress::Parse(a), bits}; }

Options routed(std::string name) {
  Options o;
  o.name = std::move(name);
  o.addresses = {addr("172.19.0.1", 30), addr("fdfe:dcba:9876::1", 126)};
  o.mtu = 9000;
  o.auto_route = true;
  o.route_exclude = {*base::IpPrefix::Parse("198.18.9.9/32"),
                     *base::IpPrefix::Parse("2001:db8::9/128")};
  return o;
}

// Waits up to a second for a packet on the TUN.
size_t readPacket(Tun& t, std::vector<uint8_t>& buf) {
  pollfd p{t.fd(), POLLIN, 0};
  for (int i = 0; i < 20; ++i) {
    if (poll(&p, 1, 50) == 1) {
      auto n = t.Read(buf);
      if (n && *n > 0) {
        // Skip neighbour and router chatter of IPv6.
        if ((buf[0] >> 4) == 6 && buf[6] == 58) continue;
        return *n;
      }
    }
  }
  return 0;
}

TEST(Tun, CreatesRoutesAndRemovesEverything) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link add name up0 type veth peer name up0p && ip link set up0 up && ip link set up0p up "
       "&& ip addr add 198.18.9.1/24 dev up0 && ip route add default via 198.18.9.2");
    auto t = Tun::Create(routed("tq0"));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->index(), *netif::IndexByName("tq0"));
    EXPECT_TRUE(netif::Exists("tq0"));

    std::string link = Sh("ip -o link show tq0");
    EXPECT_NE(link.find("mtu 9000"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    std::string addrs = Sh("ip -o addr show dev tq0");
    EXPECT_NE(addrs.find("172.19.0.1/30"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("fdfe:dcba:9876::1/126"), std::string::npos) << addrs;

    // Captured traffic goes to the tunnel table, exclusions and pinned sockets to the main one.
    EXPECT_NE(Sh("ip route get 198.18.200.1").find("dev tq0"), std::string::npos);
    EXPECT_NE(Sh("ip -6 route get 2001:db8::1").find("dev tq0"), std::string::npos);
    EXPECT_NE(Sh("ip route get 198.18.9.9").find("dev up0"), std::string::npos);
    EXPECT_NE(Sh("ip route get 198.18.200.1 oif up0").find("dev up0"), std::string::npos);
    std::string rules = Sh("ip rule show") + Sh("ip -6 rule show");
    EXPECT_NE(rules.find("9000:\tfrom all to 198.18.9.9 lookup main"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9000:\tfrom all to 2001:db8::9 lookup main"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9001:\tfrom all lookup 2022"), std::string::npos) << rules;

    EXPECT_FALSE((*t)->Close());
    EXPECT_FALSE((*t)->Close());
    EXPECT_FALSE(netif::Exists("tq0"));
    rules = Sh("ip rule show") + Sh("ip -6 rule show");
    EXPECT_EQ(rules.find("lookup 2022"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("9000:"), std::string::npos) << rules;
    EXPECT_EQ(Sh("ip route show table 2022"), "");
    EXPECT_NE(Sh("ip route get 198.18.200.1").find("dev up0"), std::string::npos);
  }));
}

TEST(Tun, CarriesPacketsBothWays) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Options o = routed("tq1");
    auto t = Tun::Create(o);
    ASSERT_TRUE(t) << t.error().Text();
    // Out: a datagram to a captured address arrives on the TUN as one IPv4 packet, no header.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "198.18.44.4", &to.sin_addr);
    ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    std::vector<uint8_t> buf(65536);
    size_t n = readPacket(**t, buf);
    ASSERT_EQ(n, 20u + 8u + 4u);
    EXPECT_EQ(buf[0], 0x45);
    EXPECT_EQ(buf[9], 17);
    EXPECT_EQ(std::memcmp(&buf[16], &to.sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(&buf[28], "ping", 4), 0);

    // In: the same packet with addresses and ports swapped is delivered to the socket.
    uint8_t tmp[4];
    std::memcpy(tmp, &buf[12], 4);
    std::memcpy(&buf[12], &buf[16], 4);
    std::memcpy(&buf[16], tmp, 4);
    std::swap(buf[20], buf[22]);
    std::swap(buf[21], buf[23]);
    buf[26] = buf[27] = 0;  // no UDP checksum
    buf[10] = buf[11] = 0;
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (buf[i] << 8) | buf[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    buf[10] = static_cast<uint8_t>(~sum >> 8);
    buf[11] = static_cast<uint8_t>(~sum);
    ASSERT_FALSE((*t)->Write(std::span<const uint8_t>(buf.data(), n)));
    char got[8] = {};
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(s, got, sizeof(got), 0), 4);
    EXPECT_STREQ(got, "ping");
    close(s);
    EXPECT_FALSE((*t)->Close());
  }));
}

// Swaps the addresses and ports of an IPv4 UDP packet (no options, no UDP checksum) and fixes
// its header checksum: the answer to it.
void answerOf(uint8_t* pkt) {
  uint8_t tmp[4];
  std::memcpy(tmp, &pkt[12], 4);
  std::memcpy(&pkt[12], &pkt[16], 4);
  std::memcpy(&pkt[16], tmp, 4);
  std::swap(pkt[20], pkt[22]);
  std::swap(pkt[21], pkt[23]);
  pkt[26] = pkt[27] = 0;
  pkt[10] = pkt[11] = 0;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  pkt[10] = static_cast<uint8_t>(~sum >> 8);
  pkt[11] = static_cast<uint8_t>(~sum);
}

TEST(Tun, FramesKeepTheOffloadHeader) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Options o = routed("tq4");
    o.offload = true;
    auto t = Tun::Create(o);
    ASSERT_TRUE(t) << t.error().Text();
    std::vector<uint8_t> frame(kVnetHeaderSize + 65536);
    // Reading never blocks: once the interface's own chatter is taken, it answers 0.
    while ((*t)->ReadFrame(frame) != 0) {
    }

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "198.18.44.4", &to.sin_addr);
    ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    size_t n = 0;
    pollfd p{(*t)->fd(), POLLIN, 0};
    // Skip neighbour and router chatter of IPv6.
    while (n == 0 && poll(&p, 1, 2000) == 1) {
      n = (*t)->ReadFrame(frame);
      if (n > kVnetHeaderSize && (frame[kVnetHeaderSize] >> 4) == 6) n = 0;
    }
    ASSERT_EQ(n, kVnetHeaderSize + 20u + 8u + 4u);
    uint8_t* pkt = frame.data() + kVnetHeaderSize;
    EXPECT_EQ(pkt[0], 0x45);
    EXPECT_EQ(std::memcmp(&pkt[28], "ping", 4), 0);

    // Back in with an empty header of its own.
    answerOf(pkt);
    std::fill(frame.begin(), frame.begin() + kVnetHeaderSize, 0);
    ASSERT_TRUE((*t)->WriteFrame(std::span<const uint8_t>(frame.data(), n)));
    char got[8] = {};
    pollfd ps{s, POLLIN, 0};
    ASSERT_EQ(poll(&ps, 1, 2000), 1);
    EXPECT_EQ(recv(s, got, sizeof(got), 0), 4);
    EXPECT_STREQ(got, "ping");
    close(s);
    EXPECT_FALSE((*t)->Close());
  }));
}

// The kernel is offered the offload sets best first, and a kernel that takes none leaves a plain
// interface.
TEST(Tun, OffloadsAreOfferedBestFirstAndNoneMeansPlain) {
  constexpr unsigned kTcp = kOffloadChecksum | kOffloadTso4 | kOffloadTso6;
  constexpr unsigned kAll = kTcp | kOffloadUso4 | kOffloadUso6;
  struct Case {
    const char* kernel;
    unsigned takes_up_to;  // the kernel grants a set that is a subset of this
    std::optional<unsigned> granted;
    size_t offers;
  };
  const Case cases[] = {
      {"with UDP segmentation", kAll, kAll, 1},
      {"TCP segmentation only", kTcp, kTcp, 2},
      {"checksums only", kOffloadChecksum, kOffloadChecksum, 3},
      {"no offload at all", 0, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    std::vector<unsigned> offered;
    auto granted = NegotiateOffloads([&](unsigned set) {
      offered.push_back(set);
      return (set & ~c.takes_up_to) == 0 && set != 0;
    });
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(offered.size(), c.offers);
    EXPECT_EQ(offered.front(), kAll);
  }
}

// The descriptors of /dev/net/tun this process holds.
int tunDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == "/dev/net/tun") ++n;
  }
  return n;
}

TEST(Tun, EveryQueueIsOpenUntilClose) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    const int before = tunDescriptors();
    Options o = routed("tq5");
    o.offload = true;
    o.queues = 4;
    auto t = Tun::Create(o);
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_EQ((*t)->queues(), 4u);
    EXPECT_EQ(tunDescriptors(), before + 4);
    // This kernel grants segmentation; what was granted is what the readers are told.
    EXPECT_TRUE((*t)->options().offload);
    EXPECT_NE((*t)->offloads() & kOffloadTso4, 0u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_GE((*t)->fd(i), 0);
      for (size_t j = 0; j < i; ++j) EXPECT_NE((*t)->fd(i), (*t)->fd(j));
    }
    EXPECT_FALSE((*t)->Close());
    EXPECT_EQ(tunDescriptors(), before);
    EXPECT_FALSE(netif::Exists("tq5"));

    for (uint32_t bad : {0u, kMaxQueues + 1}) {
      Options b = routed("tq6");
      b.queues = bad;
      auto r = Tun::Create(b);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrBadOptions));
    }
    EXPECT_EQ(tunDescriptors(), before);
  }));
}

TEST(Tun, RefusesBadOptionsAndTakenNames) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    struct Case {
      const char* what;
      Options options;
    };
    auto with = [](auto change) {
      Options o = routed("tq2");
      change(o);
      return o;
    };
    std::vector<Case> cases = {
        {"empty name", with([](Options& o) { o.name = ""; })},
        {"long name", with([](Options& o) { o.name = "abcdefghijklmnop"; })},
        {"slash", with([](Options& o) { o.name = "a/b"; })},
        {"space", with([](Options& o) { o.name = "a b"; })},
        {"small mtu with IPv6", with([](Options& o) { o.mtu = 1000; })},
        {"huge mtu", with([](Options& o) { o.mtu = 70000; })},
        {"prefix length", with([](Options& o) { o.addresses[0].bits = 33; })},
        {"main table", with([](Options& o) { o.table = 254; })},
        {"rule priority", with([](Options& o) { o.rule_priority = 32766; })},
    };
    for (const Case& c : cases) {
      auto t = Tun::Create(c.options);
      EXPECT_TRUE(!t && Is(t.error(), ErrBadOptions)) << c.what;
    }
    EXPECT_FALSE(netif::Exists("tq2"));

    auto first = Tun::Create(routed("tq2"));
    ASSERT_TRUE(first);
    Options second = routed("tq2");
    second.table = 2023;
    auto again = Tun::Create(second);
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrExists));
    Sh("ip link add name lo9 type veth peer name lo9p");
    auto taken = Tun::Create(routed("lo9"));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(Is(taken.error(), ErrExists));
    // The refused creates touched nothing of the first interface.
    EXPECT_NE(Sh("ip route get 198.18.200.1").find("dev tq2"), std::string::npos);
    EXPECT_FALSE((*first)->Close());
  }));
}

TEST(Tun, FailedConfigurationLeavesNothing) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    // A rule of the same priority and target exists: the capture rule cannot be added.
    Sh("ip rule add priority 9001 table 2022");
    auto t = Tun::Create(routed("tq3"));
    ASSERT_FALSE(t);
    EXPECT_FALSE(netif::Exists("tq3"));
    std::string rules = Sh("ip rule show");
    EXPECT_EQ(rules.find("198.18.9.9"), std::string::npos) << rules;
    // The rule that was there before is left alone.
    EXPECT_NE(rules.find("9001:\tfrom all lookup 2022"), std::string::npos) << rules;
  }));
}

// What a killed process leaves (its interface goes, its rules stay) is removed before a new
// interface of the same table comes up; other rules stay.
TEST(Tun, LeftoverRulesOfTheTableAreRemovedBeforeANewInterface) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip rule add priority 9001 table 2022");
    Sh("ip rule add priority 9000 to 198.18.9.9 table main");
    Sh("ip -6 rule add priority 9001 table 2022");
    Sh("ip rule add priority 9001 table 2023");
    ASSERT_FALSE(RemoveLeftoverRules(routed("tq4")));
    std::string rules = Sh("ip rule show") + Sh("ip -6 rule show");
    EXPECT_EQ(rules.find("lookup 2022"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("198.18.9.9"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9001:\tfrom all lookup 2023"), std::string::npos) << rules;
    // Nothing left to remove is no error, and the interface then comes up.
    ASSERT_FALSE(RemoveLeftoverRules(routed("tq4")));
    auto t = Tun::Create(routed("tq4"));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_FALSE((*t)->Close());
  }));
}

}  // namespace
}  // namespace quilo::tun
