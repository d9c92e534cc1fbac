// The guard against the kernel: a client namespace with the enforcer, a peer namespace with a
// test host, joined by veth. Nothing here leaves the two namespaces.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/fake_clock.h"
#include "platform/identity/identity.h"
#include "platform/wfp/nft_enforcer.h"
#include "service/trafficguard/guard.h"
#include "testing/fakedns/fake_dns.h"
#include "testing/netns/cgroup.h"
#include "testing/netns/child.h"
#include "testing/netns/netns.h"
#include "testing/netns/sockets.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::trafficguard {
namespace {

using namespace std::chrono_literals;


class GuardNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The service's sockets are those of a cgroup of its own.
    auto cgroup = netns::TestCgroup::Create("guard");
    if (!cgroup) GTEST_SKIP() << cgroup.error().Text();
    cgroup_.emplace(std::move(*cgroup));
    auto link = netns::PeerLink::Create(1);
    ASSERT_TRUE(link) << link.error().Text();
    link_ = std::move(*link);
    auto l = link_.peer.Run([&] { return netns::TcpListener::Open(link_.peer_address); });
    ASSERT_TRUE(l && *l);
    listener_.emplace(std::move(**l));
  }

  // Whether a connection from the client namespace to the test host gets through. The block
  // drops packets, so a blocked connection is only seen as one that is not made in time: a check
  // that expects the block gives up after a short while (a busy machine can only make it pass
  // for the wrong reason, never fail), one that expects a connection waits as long as it takes.
  bool Connects(bool as_service, std::chrono::milliseconds patience) {
    auto inside = ServiceScope(as_service);
    auto err = netns::TcpConnect(link_.peer_address, listener_->port(), patience);
    listener_->Drain();
    return !err;
  }
  bool Opens(bool as_service) { return Connects(as_service, 20s); }
  bool Blocked(bool as_service) { return !Connects(as_service, 250ms); }

  // While it lives, the sockets this process makes are the service's.
  std::optional<netns::TestCgroup::Scope> ServiceScope(bool as_service) {
    if (!as_service) return std::nullopt;
    return cgroup_->Enter();
  }

  GuardConfig Config() {
    wfp::NftOptions o;
    o.netns_path = link_.client.path();
    o.apps = {{*wfp::AppIdOfRunningProgram(), cgroup_->relative()}};
    auto enforcer = wfp::NftEnforcer::Create(o);
    EXPECT_TRUE(enforcer) << enforcer.error().Text();
    enforcer_ = *enforcer;
    GuardConfig c;
    c.backend = {{dir_.File("state"), enforcer_, nullptr}, ""};
    c.resolve = Resolver();  // candidates by address only
    return c;
  }

  uint64_t VethLuid() const {
    return wfp::LuidOf(6, static_cast<uint32_t>(link_.client_ifindex));
  }

  std::optional<netns::TestCgroup> cgroup_;
  netns::PeerLink link_;
  std::optional<netns::TcpListener> listener_;
  tempdir::TempDir dir_;
  std::shared_ptr<wfp::NftEnforcer> enforcer_;
  base::Context ctx_;
};

TEST_F(GuardNetnsTest, TheBlockHoldsAndOnlyThePermitsGetThrough) {
  auto ran = link_.client.Run([&] {
    ASSERT_TRUE(Opens(false)) << "open before anything is installed";
    auto g = New({}, Config());
    ASSERT_TRUE(g) << g.error().Text();
    Guard& guard = **g;
    ASSERT_FALSE(guard.Admit("1-1"));
    ASSERT_FALSE(guard.Start(ctx_, "1-1"));
    EXPECT_TRUE(Blocked(false)) << "the block with no permit for the host";
    EXPECT_TRUE(Blocked(true));

    const Endpoint host{link_.peer_address.String(), listener_->port(), 6};
    ASSERT_FALSE(guard.SetCandidate(ctx_, "1-1", {host}));
    EXPECT_TRUE(Opens(true)) << "the permitted endpoint, for the service";
    EXPECT_TRUE(Blocked(false)) << "but not for other programs";

    ASSERT_FALSE(guard.Tunnel("1-1", VethLuid()));
    EXPECT_TRUE(Opens(false)) << "everything on the permitted interface";

    ASSERT_FALSE(guard.Retire("1-1"));
    EXPECT_TRUE(Blocked(false));
    EXPECT_TRUE(Blocked(true));

    ASSERT_FALSE(guard.RequestStop("1-1"));
    ASSERT_FALSE(guard.Stop("1-1"));
    EXPECT_TRUE(Opens(false)) << "Stop opens everything again";
    EXPECT_TRUE(Opens(true));
    EXPECT_EQ(*enforcer_->ListTable(), "");
    ASSERT_FALSE(guard.Close());
  });
  ASSERT_TRUE(ran);
}

TEST_F(GuardNetnsTest, TheBlockOutlivesAKilledServiceAndItsExceptionsDoNot) {
  auto ran = link_.client.Run([&] {
    GuardConfig config = Config();
    auto child = netns::Child::Start([&] {
      // The service: blocked, with the host and the interface permitted.
      auto g = New({}, config);
      return g && !(*g)->Admit("1-1") && !(*g)->Start(ctx_, "1-1") &&
             !(*g)->SetCandidate(ctx_, "1-1",
                                 {{link_.peer_address.String(), listener_->port(), 6}}) &&
             !(*g)->Tunnel("1-1", VethLuid()) && g->release();  // lives until killed
    });
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_TRUE(Opens(false)) << "the service's interface permit";

    child->Kill();
    auto table = enforcer_->ListTable();
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("drop"), std::string::npos) << "the block is still in the kernel";

    // The service starts again: it finds the block, and the dead one's exceptions are gone.
    auto g = New({}, Config());
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_TRUE((*g)->Blocked());
    EXPECT_TRUE((*g)->ResumeAllowed());
    EXPECT_TRUE(Blocked(false));
    EXPECT_TRUE(Blocked(true));

    ASSERT_FALSE((*g)->Stop(""));
    EXPECT_TRUE(Opens(false));
  });
  ASSERT_TRUE(ran);
}

// The fixed resolvers are test hosts of the peer namespace here: 1.1.1.1 drops every query and
// 2606:4700:4700::1111 answers. Only the service's own sockets may reach them once blocked.
TEST_F(GuardNetnsTest, TheServiceResolvesThroughTheFixedResolversWhileBlocked) {
  const auto v6_client = *base::IpAddress::Parse("2001:2::1");
  const auto v6_peer = *base::IpAddress::Parse("2001:2::2");
  ASSERT_FALSE(link_.client.AddAddress(link_.client_if, v6_client, 64));
  ASSERT_FALSE(link_.peer.AddAddress(link_.peer_if, v6_peer, 64));
  ASSERT_FALSE(link_.peer.AddAddress(link_.peer_if, resolver::kResolverV4.address, 32));
  ASSERT_FALSE(link_.peer.AddAddress(link_.peer_if, resolver::kResolverV6.address, 128));
  ASSERT_FALSE(link_.client.AddRoute(*base::IpPrefix::Make(resolver::kResolverV4.address, 32),
                                     link_.peer_address, link_.client_if));
  ASSERT_FALSE(link_.client.AddRoute(*base::IpPrefix::Make(resolver::kResolverV6.address, 128), v6_peer,
                                     link_.client_if));
  auto silent = link_.peer.Run([&] { return fakedns::Server::Start(resolver::kResolverV4.address, 53); });
  auto answering = link_.peer.Run([&] { return fakedns::Server::Start(resolver::kResolverV6.address, 53); });
  ASSERT_TRUE(silent && *silent && answering && *answering);
  (**silent)->SetMode(fakedns::Mode::kSilent);
  (**answering)->Add("api.quilo.test", *base::IpAddress::Parse("203.0.113.7"));

  base::FakeClock clock;
  auto ran = link_.client.Run([&] {
    auto g = New({}, Config());
    ASSERT_TRUE(g);
    ASSERT_FALSE((*g)->Admit("1-1"));
    ASSERT_FALSE((*g)->Start(ctx_, "1-1"));
    auto resolver = resolver::DNSResolver({.clock = &clock});
    auto lookup = [&](bool as_service) {
      std::promise<base::Result<std::vector<base::IpAddress>>> done;
      auto got = done.get_future();
      std::thread t([&] {
        auto inside = ServiceScope(as_service);
        done.set_value(resolver->Lookup(ctx_, "api.quilo.test", base::Resolver::Want::kV4));
      });
      if (as_service) {
        // 1.1.1.1 gives no answer: after the attempt limit the second resolver is asked.
        EXPECT_TRUE(clock.BlockUntilWaiters(1));
        clock.Advance(resolver::kResolverAttemptLimit);
      } else {
        // The block refuses the queries (at once, or by silence).
        while (got.wait_for(10ms) != std::future_status::ready) {
          if (clock.Waiters() > 0) clock.Advance(resolver::kResolverAttemptLimit);
        }
      }
      t.join();
      return got.get();
    };
    auto mine = lookup(true);
    ASSERT_TRUE(mine) << mine.error().Text();
    EXPECT_EQ(*mine, std::vector{*base::IpAddress::Parse("203.0.113.7")});
    // The silent server counts on its own thread; under load it may not have got to it yet.
    EXPECT_TRUE((**silent)->WaitForUdpQueries(1));
    EXPECT_EQ((**silent)->udp_queries(), 1);
    EXPECT_FALSE(lookup(false)) << "other programs' lookups are blocked";
    ASSERT_FALSE((*g)->Stop("1-1"));
  });
  ASSERT_TRUE(ran);
}

// The service's queries to a fixed resolver leave tracking entries behind; a program outside its
// cgroup that sends from each of those source ports to the same resolver (the same 5-tuple) gets
// nothing out. The service's own last query, counted by the resolver, shows that everything
// sent before it has arrived that could.
TEST_F(GuardNetnsTest, AForeignProgramReusingTheServicesRecentPortsGetsNothingPastTheBlock) {
  const base::IpAddress resolver_address = resolver::kResolverV4.address;
  ASSERT_FALSE(link_.peer.AddAddress(link_.peer_if, resolver_address, 32));
  ASSERT_FALSE(link_.client.AddRoute(*base::IpPrefix::Make(resolver_address, 32),
                                     link_.peer_address, link_.client_if));
  auto server = link_.peer.Run([&] { return fakedns::Server::Start(resolver_address, 53); });
  ASSERT_TRUE(server && *server);
  fakedns::Server& dns = ***server;

  auto ran = link_.client.Run([&] {
    auto g = New({}, Config());
    ASSERT_TRUE(g) << g.error().Text();
    ASSERT_FALSE((*g)->Admit("1-1"));
    ASSERT_FALSE((*g)->Start(ctx_, "1-1"));
    constexpr int kLookups = 8;
    std::vector<uint16_t> ports;
    {
      auto inside = ServiceScope(true);
      for (int i = 0; i < kLookups; ++i) ports.push_back(netns::UdpSendFrom(resolver_address, 53, 0));
    }
    ASSERT_TRUE(dns.WaitForUdpQueries(kLookups)) << "the service's own queries pass";
    for (uint16_t port : ports) {
      ASSERT_NE(port, 0);
      EXPECT_EQ(netns::UdpSendFrom(resolver_address, 53, port), port) << "bound to the service's port";
    }
    {
      auto inside = ServiceScope(true);
      ASSERT_NE(netns::UdpSendFrom(resolver_address, 53, 0), 0);
    }
    ASSERT_TRUE(dns.WaitForUdpQueries(kLookups + 1));
    EXPECT_EQ(dns.udp_queries(), kLookups + 1) << "a foreign program's datagrams left";
    ASSERT_FALSE((*g)->Stop("1-1"));
  });
  ASSERT_TRUE(ran);
}

}  // namespace
}  // namespace quilo::trafficguard
