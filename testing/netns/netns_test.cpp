/*
 * Checks the namespace helpers against the real kernel: TCP across a PeerLink, entering and
 * leaving on the test's own thread, and failures wrapped in ErrNetns. Sockets are opened inside
 * Run and may be used outside it afterwards.
 */
#include "testing/netns/netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "testing/netns/sockets.h"

namespace quilo::netns {
namespace {

using namespace std::chrono_literals;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

TEST_F(NetnsTest, PeerLinkCarriesTcpBetweenTheNamespacesOnly) {
  auto link = PeerLink::Create(7);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->peer_address.String(), "198.18.7.2");
  // The host namespace never sees the links.
  EXPECT_EQ(if_nametoindex("veth-c"), 0u);
  EXPECT_FALSE(link->client.Current());

  auto listener = link->peer.Run([&] { return TcpListener::Open(link->peer_address); });
  // The first check is for entering the namespace, the second for opening the listener.
  ASSERT_TRUE(listener && *listener) << "listen";
  const uint16_t port = (*listener)->port();
  auto connected = link->client.Run([&] {
    EXPECT_TRUE(link->client.Current());
    return TcpConnect(link->peer_address, port, 2s);
  });
  ASSERT_TRUE(connected);
  EXPECT_FALSE(*connected) << connected->Text();
  // The client has already closed its end, but the finished connection still waits in the accept
  // queue.
  EXPECT_EQ((*listener)->Drain(), 1);
}

TEST_F(NetnsTest, EnterAndReturn) {
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns);
  {
    auto entered = ns->Enter();
    ASSERT_TRUE(entered);
    EXPECT_TRUE(ns->Current());
    EXPECT_EQ(if_nametoindex("lo"), 1u);
  }
  EXPECT_FALSE(ns->Current());
}

TEST_F(NetnsTest, ErrorsAreReported) {
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns);
  EXPECT_TRUE(base::Is(ns->LinkUp("nope0"), ErrNetns));
  EXPECT_TRUE(base::Is(ns->AddAddress("lo", base::IpAddress(), 8), ErrNetns));
  EXPECT_TRUE(base::Is(AddVethPair(*ns, "", *ns, "b"), ErrNetns));
  // Its descriptor is -1, so Run fails before any thread starts.
  NetNamespace empty;
  EXPECT_FALSE(empty.Run([] {}));
}

}  // namespace
}  // namespace quilo::netns
