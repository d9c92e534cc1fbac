/*
 * Checks the interface functions against the real kernel. Tests that change links or routes need
 * root and run inside a fresh network namespace, where `ip` commands set up veth links and the
 * results are compared with what was configured. The remaining tests use the loopback interface
 * and plain sockets of the namespace they start in. The namespace tests depend on their order of
 * commands, since each step builds on the links and routes left by the one before.
 */
#include "platform/netif/netif.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "platform/netif/testing/netns_thread.h"

namespace quilo::netif {
namespace {

using testing::InFreshNetns;
using testing::IsRoot;
using testing::Sh;

// Makes links named after names, each a veth with its peer "<name>p", both ends up unless down.
bool makeLinks(std::initializer_list<const char*> names, bool down = false) {
  for (const char* n : names) {
    bool ok = false;
    std::string cmd = std::string("ip link add name ") + n + " type veth peer name " + n + "p";
    // A veth end is running only when its peer is up as well, so both ends are brought up.
    if (!down) cmd += std::string(" && ip link set ") + n + "p up && ip link set " + n + " up";
    Sh(cmd, &ok);
    if (!ok) return false;
  }
  return true;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body.
#define REQUIRE_ROOT() \
  if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces"

// The result points into list, so it is valid only while list lives unchanged.
const Adapter* find(const std::vector<Adapter>& list, std::string_view name) {
  for (const Adapter& a : list) {
    if (a.friendly_name == name) return &a;
  }
  return nullptr;
}

TEST(Identity, LuidAndGuidName) {
  EXPECT_EQ(LuidOf(kIfTypeEthernet, 3), (uint64_t{6} << 48) | (uint64_t{3} << 24));
  EXPECT_NE(LuidOf(kIfTypeOther, 1), 0u);
  std::string g = AdapterGuidName("eth0", 2);
  EXPECT_TRUE(std::regex_match(g, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << g;
  // Equal inputs must repeat the name, and a change of either index or name must alter it.
  EXPECT_EQ(g, AdapterGuidName("eth0", 2));
  EXPECT_NE(g, AdapterGuidName("eth0", 3));
  EXPECT_NE(g, AdapterGuidName("eth1", 2));
}

TEST(Enumerate, ListsAdaptersWithIdentityAndFollowsTheBufferProtocol) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    ASSERT_TRUE(makeLinks({"d1"}) && makeLinks({"d2"}, true));
    bool ok = false;
    // With nodad the IPv6 address skips duplicate address detection and is usable at once.
    Sh("ip addr add 198.18.7.1/24 dev d1 && ip addr add 2001:db8::7/64 dev d1 nodad", &ok);
    ASSERT_TRUE(ok);
    auto e = SystemEnumerator();
    // One adapter's fixed record is already 448 bytes, so 100 is too small whatever the namespace
    // holds.
    EnumerateResult small = e->Enumerate(kSkipAnycast | kSkipMulticast | kSkipDnsServer, 100);
    ASSERT_EQ(small.status, kEnumBufferOverflow);
    ASSERT_GT(small.size, 100u);
    EXPECT_TRUE(small.adapters.empty());
    EnumerateResult full = e->Enumerate(14, small.size);
    ASSERT_EQ(full.status, kEnumSuccess);
    EXPECT_EQ(full.size, small.size);

    const Adapter* d1 = find(full.adapters, "d1");
    const Adapter* d2 = find(full.adapters, "d2");
    const Adapter* lo = find(full.adapters, "lo");
    ASSERT_TRUE(d1 && d2 && lo);
    EXPECT_EQ(d1->ipv4_index, *IndexByName("d1"));
    EXPECT_EQ(d1->ipv6_index, d1->ipv4_index);
    EXPECT_EQ(d1->luid, LuidOf(kIfTypeEthernet, d1->ipv4_index));
    EXPECT_EQ(d1->adapter_name, AdapterGuidName("d1", d1->ipv4_index));
    EXPECT_TRUE(d1->up);
    EXPECT_FALSE(d2->up);
    EXPECT_EQ(lo->if_type, kIfTypeLoopback);
    bool v4 = false, v6 = false;
    // The kernel may add a link-local address of its own, so the loop looks for the two configured
    // ones and lets others pass.
    for (const AdapterAddress& a : d1->addresses) {
      v4 = v4 || (a.address.String() == "198.18.7.1" && a.bits == 24);
      v6 = v6 || (a.address.String() == "2001:db8::7" && a.bits == 64);
    }
    EXPECT_TRUE(v4 && v6);
    // An adapter with no IPv6 address has no IPv6 index.
    EXPECT_EQ(d2->ipv6_index, 0u);
  }));
}

TEST(Names, ExistsAndIndex) {
  EXPECT_FALSE(Exists(""));
  // At 25 characters this fails the length check; the 11-character name below passes it and is
  // refused by the kernel's lookup.
  EXPECT_FALSE(Exists("name-that-is-far-too-long"));
  EXPECT_TRUE(Is(IndexByName("no-such-if0").error(), ErrNotFound));
  auto lo = IndexByName("lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ(*NameByIndex(*lo), "lo");
  EXPECT_FALSE(NameByIndex(0));
}

TEST(Sockets, FamilyAndInterfaceBinding) {
  base::UniqueFd v4(socket(AF_INET, SOCK_DGRAM, 0));
  base::UniqueFd v6(socket(AF_INET6, SOCK_STREAM, 0));
  base::UniqueFd unix_sock(socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(*SocketFamily(v4.get()), Family::kV4);
  EXPECT_EQ(*SocketFamily(v6.get()), Family::kV6);
  EXPECT_EQ(*SocketFamily(unix_sock.get()), Family::kOther);
  EXPECT_FALSE(SocketFamily(-1));

  EXPECT_EQ(*SocketInterface(v4.get()), 0u);
  if (IsRoot()) {
    uint32_t lo = *IndexByName("lo");
    // An error object tests false when it holds no error, so EXPECT_FALSE here expects the binding
    // to succeed.
    EXPECT_FALSE(BindSocketToInterface(v4.get(), lo));
    EXPECT_EQ(*SocketInterface(v4.get()), lo);
    EXPECT_FALSE(BindSocketToInterface(v6.get(), lo));
    EXPECT_EQ(*SocketInterface(v6.get()), lo);
    // A missing interface is refused and the earlier binding stays.
    EXPECT_TRUE(BindSocketToInterface(v4.get(), 999999));
    EXPECT_EQ(*SocketInterface(v4.get()), lo);
  }
  // Needs no root, since index 0 is refused before the socket is touched.
  EXPECT_TRUE(Is(BindSocketToInterface(v4.get(), 0), ErrBindMismatch));
}

TEST(DefaultRoute, LowestMetricOverBothFamilies) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    EXPECT_TRUE(Is(DefaultRouteInterface().error(), ErrNoDefaultRoute));
    ASSERT_TRUE(makeLinks({"d1", "d2", "d3"}));
    bool ok = false;
    // The route in table 100 has the lowest metric of all, so d3 would win if tables were not told
    // apart. Within the main table 100 on d2 beats 200 on d1.
    Sh("ip addr add 198.18.1.1/24 dev d1 && ip addr add 2001:db8:2::1/64 dev d2 nodad && "
       "ip route add default dev d1 metric 200 && "
       "ip -6 route add default dev d2 metric 100 && "
       "ip route add default dev d3 table 100 metric 1",
       &ok);
    ASSERT_TRUE(ok);
    auto d = DefaultRouteInterface();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->name, "d2");
    EXPECT_EQ(d->family, Family::kV6);
    EXPECT_EQ(d->metric, 100u);
    EXPECT_EQ(d->index, *IndexByName("d2"));
    // A tie goes to IPv4; a table other than main does not count.
    Sh("ip route add default dev d1 metric 100", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(DefaultRouteInterface()->name, "d1");
  }));
}

TEST(DefaultRoute, MonitorReportsChangesAndCloses) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    ASSERT_TRUE(makeLinks({"d1", "d2"}));
    bool ok = false;
    Sh("ip route add default dev d1 metric 50", &ok);
    ASSERT_TRUE(ok);
    // Declared before m so that they are destroyed after it: the monitor's thread uses all three
    // until m has closed.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    // The monitor's thread inherits the network namespace of the thread that starts it, so it sees
    // the routes made here.
    auto m = DefaultRouteMonitor::Start([&](const std::optional<DefaultInterface>& d) {
      std::lock_guard lock(mu);
      seen.push_back(d ? d->name : "");
      cv.notify_all();
    });
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Current());
    EXPECT_EQ((*m)->Current()->name, "d1");
    // Compares only the latest report, so intermediate ones do no harm, and a report that came
    // before the wait still counts.
    auto waitFor = [&](const std::string& name) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(5), [&] {
        return !seen.empty() && seen.back() == name;
      });
    };
    Sh("ip route add default dev d2 metric 10");
    EXPECT_TRUE(waitFor("d2"));
    Sh("ip route flush default");
    EXPECT_TRUE(waitFor(""));
    EXPECT_FALSE((*m)->Current());
    EXPECT_FALSE((*m)->Close());
    // A repeated Close returns the stored result of the first.
    EXPECT_FALSE((*m)->Close());
  }));
}

}  // namespace
}  // namespace quilo::netif
