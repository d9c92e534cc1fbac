/*
 * Checks the one slot that holds a running desktop companion, and the dispatch that picks a
 * protocol family for a server. Most tests call prepareDesktopCompanionWith with their own
 * callbacks for making a protector, installing it and starting the family, then close the returned
 * companion and see whether the slot is free again. SlotTest puts fake families behind those
 * callbacks, while XHTTPDispatchTest puts the real XHTTP family over a scripted engine start. The
 * slot and the XHTTP running flag outlast a fixture, so teardown releases them. The last tests
 * make real protectors and sockets, one of them inside a network namespace.
 */
#include "service/engine/companion.h"

#include <gtest/gtest.h>

#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "service/engine/errors.h"
#include "service/engine/testing/companion_slot.h"
#include "service/enginelifetime/testing/fake_companion.h"
#include "service/xhttp/errors.h"
#include "service/xhttp/testing/kind_state.h"
#include "service/xhttp/xhttp.h"
#include "testing/peers/peers.h"

namespace quilo::engine {
namespace {

namespace fakes = enginelifetime::testing;

// Leaves credentials and TLS unset, so a test that needs them fills them in afterwards, as vless()
// does. An empty transport is the plain TCP case for VLESS.
server::Server serverOf(server::Protocol protocol, std::string transport = "") {
  server::Server s;
  s.protocol = protocol;
  s.address = "198.18.0.2";
  s.port = 443;
  s.transport.type = std::move(transport);
  return s;
}

// The slot over fake families and a protector that accepts every socket.
struct SlotTest : ::testing::Test {
  // The families share ownership of the same fakes the test holds, so a next_start scripted later
  // in a test still reaches the family that the dispatch calls.
  void SetUp() override {
    families.amneziawg = amneziawg;
    families.mieru = mieru;
    families.xhttp = xhttp;
  }
  // A test that leaves the slot occupied for good frees it for the next one.
  void TearDown() override { ReleaseCompanionSlot(); }

  // Takes the same route as production preparation, but with this fixture's families. A null make
  // stands for a protector that says yes to every handle; a test passes its own to let the making
  // fail.
  PreparedCompanion prepare(const server::Server& s, MakeProtectorFunc make = nullptr) {
    if (!make) make = [] { return base::Result<SocketProtector>([](int64_t) { return true; }); };
    return prepareDesktopCompanionWith(
        make,
        [this](server::Protocol protocol, SocketProtector p) {
          setDesktopCompanionProtector(families, protocol, std::move(p));
        },
        [this](const server::Server& srv) { return startDesktopProtocolCompanion(families, srv); },
        s);
  }

  std::shared_ptr<fakes::FakeAmneziaWG> amneziawg = std::make_shared<fakes::FakeAmneziaWG>();
  std::shared_ptr<fakes::FakeMieru> mieru = std::make_shared<fakes::FakeMieru>();
  std::shared_ptr<fakes::FakeXHTTP> xhttp = std::make_shared<fakes::FakeXHTTP>();
  CompanionFamilies families;
};

// The four cases go through the one slot in turn, so each has to close its companion before the
// next can be prepared.
TEST_F(SlotTest, EachProtocolStartsItsFamilyWithTheProtectorInstalledFirst) {
  struct Case {
    server::Server server;
    fakes::FakeFamilyState* family;
    // kNone marks a family without modes, for which the mode check is left out.
    fakes::FakeXHTTP::Mode mode;
  };
  const Case cases[] = {
      {serverOf(server::Protocol::kAmneziaWG), amneziawg.get(), fakes::FakeXHTTP::Mode::kNone},
      {serverOf(server::Protocol::kMieru), mieru.get(), fakes::FakeXHTTP::Mode::kNone},
      {serverOf(server::Protocol::kVLESS, "xhttp"), xhttp.get(), fakes::FakeXHTTP::Mode::kXHTTP},
      {serverOf(server::Protocol::kVLESS), xhttp.get(), fakes::FakeXHTTP::Mode::kTCPReality},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server.ProtocolText()) + "/" + c.server.transport.type);
    auto tunnel = std::make_shared<fakes::FakeTunnel>("127.0.0.1:4242", std::vector<std::string>{
                                                                            "198.18.0.2/32"});
    // The XHTTP fake serves two of the cases and keeps its counts between them, so the checks
    // compare with the count before the start, not with a fixed number.
    const int installs = c.family->protector_installs();
    // All three fakes would hand out this tunnel, so a dispatch to the wrong family would still
    // succeed. The counts of c.family are what reveal it.
    amneziawg->next_start = mieru->next_start = xhttp->next_start = {tunnel, {}};
    const size_t started = c.family->servers().size();
    PreparedCompanion p = prepare(c.server);
    ASSERT_FALSE(p.error) << p.error.Text();
    ASSERT_TRUE(p.companion);
    EXPECT_EQ(c.family->protector_installs(), installs + 1);
    EXPECT_TRUE(c.family->protector());
    EXPECT_EQ(c.family->servers().size(), started + 1);
    if (c.mode != fakes::FakeXHTTP::Mode::kNone) {
      EXPECT_EQ(xhttp->last_mode(), c.mode);
    }
    EXPECT_EQ(p.companion->ProxyAddress(), "127.0.0.1:4242");
    EXPECT_EQ(p.companion->RouteExclusions(), std::vector<std::string>{"198.18.0.2/32"});

    // CloseAndWait returns an error value that is false when there is none, so EXPECT_FALSE here
    // means the close succeeded.
    EXPECT_FALSE(p.companion->CloseAndWait());
    EXPECT_TRUE(tunnel->closed());
    EXPECT_FALSE(c.family->protector());  // cleared after the close
    // A closed companion no longer gives out the tunnel's address or routes, although the fake
    // tunnel object is still alive here.
    EXPECT_EQ(p.companion->ProxyAddress(), "");
    EXPECT_TRUE(p.companion->RouteExclusions().empty());
  }
}

// The second preparation is turned away before its family is asked, which the empty server list of
// the mieru fake shows.
TEST_F(SlotTest, OneCompanionAtATime) {
  auto tunnel = std::make_shared<fakes::FakeTunnel>();
  amneziawg->next_start = {tunnel, {}};
  PreparedCompanion first = prepare(serverOf(server::Protocol::kAmneziaWG));
  ASSERT_FALSE(first.error);
  PreparedCompanion second = prepare(serverOf(server::Protocol::kMieru));
  EXPECT_EQ(second.error, ErrCleanupOrConnectionPending);
  // A refusal by the slot gives no companion, so the caller has nothing to close. A failed start
  // differs: it returns an error together with a companion.
  EXPECT_EQ(second.companion, nullptr);
  EXPECT_TRUE(mieru->servers().empty());
  EXPECT_EQ(first.companion->ProxyAddress(), tunnel->ProxyAddress());  // untouched
  EXPECT_FALSE(tunnel->closed());
  EXPECT_FALSE(first.companion->CloseAndWait());
  // The same request that was refused above succeeds once the first companion is closed, so the
  // close is what gave the slot back.
  EXPECT_FALSE(prepare(serverOf(server::Protocol::kMieru)).error);
}

// Each of these preparations reports ErrStartFailed and still returns a companion. The caller must
// close it, and after that close the slot can be taken again.
TEST_F(SlotTest, FailedPreparationsComeBackToBeClosed) {
  struct Case {
    const char* what;
    server::Server server;
    enginelifetime::StartResult start;
    // Whether another protocol can be prepared once the failed companion has been closed.
    bool slot_freed;
  };
  auto leftover = std::make_shared<fakes::FakeTunnel>();
  const Case cases[] = {
      {"a protocol without a companion", serverOf(server::Protocol::kTrojan), {}, true},
      {"a start without a tunnel", serverOf(server::Protocol::kMieru), {nullptr, {}}, true},
      {"a failed start with a tunnel left over", serverOf(server::Protocol::kMieru),
       {leftover, base::Error::New("mieru start failed")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the mieru cases use this script, because the dispatch rejects Trojan without asking a
    // family.
    mieru->next_start = c.start;
    PreparedCompanion p = prepare(c.server);
    // The caller sees the same error in all three cases; the text "mieru start failed" does not
    // come through.
    EXPECT_EQ(p.error, ErrStartFailed);
    ASSERT_TRUE(p.companion);
    EXPECT_FALSE(p.companion->CloseAndWait());
    EXPECT_EQ(!prepare(serverOf(server::Protocol::kAmneziaWG)).error, c.slot_freed);
    // The probe above took the slot itself when it succeeded, so it is released by force to give
    // the next case a free one.
    ReleaseCompanionSlot();
  }
  // The tunnel handed over along with the start error was not lost: closing the failed companion
  // closed it.
  EXPECT_TRUE(leftover->closed());
  // Called directly, the dispatch tells an unsupported protocol apart with
  // ErrConfigurationRejected, which prepare turned into ErrStartFailed in the first case above.
  EXPECT_EQ(startDesktopProtocolCompanion(families, serverOf(server::Protocol::kTrojan)).error,
            ErrConfigurationRejected);
  // A family this build does not have refuses to start.
  EXPECT_TRUE(base::Is(
      startDesktopProtocolCompanion(CompanionFamilies{}, serverOf(server::Protocol::kMieru)).error,
      ErrStartFailed));
  // The entry point without injected callbacks. The loop left the slot free, so this error comes
  // from the preparation and not from an occupied slot.
  EXPECT_TRUE(base::Is(prepareDesktopCompanion(serverOf(server::Protocol::kMieru)).error,
                       ErrStartFailed));
}

TEST_F(SlotTest, ACompanionWhoseCloseFailsKeepsTheSlotForGood) {
  auto tunnel = std::make_shared<fakes::FakeTunnel>();
  // The result is set on the tunnel before the start, and every later close of this tunnel gives
  // it.
  tunnel->set_close_result(base::Error::New("AmneziaWG cleanup failed"));
  amneziawg->next_start = {tunnel, {}};
  PreparedCompanion p = prepare(serverOf(server::Protocol::kAmneziaWG));
  ASSERT_FALSE(p.error);
  // The second round shows that closing again does not free the slot either: the error, the
  // installed protector and the refusal of others all stay the same.
  for (int i = 0; i < 2; ++i) {
    // The tunnel's own error text is replaced by the fixed ErrCleanupNotProven.
    EXPECT_EQ(p.companion->CloseAndWait(), ErrCleanupNotProven);
    EXPECT_TRUE(amneziawg->protector());  // still installed
    EXPECT_EQ(prepare(serverOf(server::Protocol::kMieru)).error, ErrCleanupOrConnectionPending);
  }
}

// Both cases fail while the protector is being made and look alike to the caller at first. They
// part at the close: a plain failure left nothing behind, while a cleanup error names resources
// that remain, so the close cannot succeed and the slot stays taken.
TEST_F(SlotTest, AProtectorThatLeftResourcesBehindKeepsTheSlot) {
  struct Case {
    base::Error make_error;
    bool slot_freed;
  };
  const Case cases[] = {
      {ErrStartFailed, true},
      {companionProtectionCleanupError({"network monitor", "default interface monitor"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make_error.Text());
    PreparedCompanion p = prepare(serverOf(server::Protocol::kAmneziaWG),
                                  [&] { return base::Result<SocketProtector>(base::Fail(c.make_error)); });
    EXPECT_EQ(p.error, ErrStartFailed);
    EXPECT_TRUE(amneziawg->servers().empty());  // nothing started without a protector
    // An empty base::Error equals success, so one comparison covers both outcomes.
    EXPECT_EQ(p.companion->CloseAndWait(), c.slot_freed ? base::Error() : ErrCleanupNotProven);
    EXPECT_EQ(!prepare(serverOf(server::Protocol::kMieru)).error, c.slot_freed);
    // Needed after either case: in the first the probe holds the slot, in the second the failed
    // cleanup does.
    ReleaseCompanionSlot();
  }
  // The error compares as ErrCleanupNotProven and prints the same text, so the resource names do
  // not show in messages. Code that wants them has to ask for the type with base::As.
  base::Error cleanup = companionProtectionCleanupError({"network monitor"});
  EXPECT_TRUE(base::Is(cleanup, ErrCleanupNotProven));
  EXPECT_EQ(cleanup.Text(), ErrCleanupNotProven.Text());
  ASSERT_NE(base::As<CompanionProtectionCleanup>(cleanup), nullptr);
  EXPECT_EQ(base::As<CompanionProtectionCleanup>(cleanup)->resources(),
            std::vector<std::string>{"network monitor"});
}

// The slot over the XHTTP family itself, whose engine start is a stand-in: the kit's running
// flag, close and host routes as the dispatch sees them.
struct XHTTPDispatchTest : ::testing::Test {
  // An engine instance whose close gives close_result.
  struct Instance : xhttp::EngineInstance {
    // Empty by default, which makes the close succeed.
    base::Error close_result;
    base::Error CloseAndWait() override { return close_result; }
  };

  void SetUp() override {
    families.xhttp = std::make_shared<xhttp::Family>(xhttp::Options{
        .start_retained = [this](std::string_view, std::string_view,
                                 std::vector<second::HandedListener>) {
          auto instance = std::make_shared<Instance>();
          // Copied at the start, so a test must set next_close_result before it prepares the
          // companion whose close should fail.
          instance->close_result = next_close_result;
          return xhttp::RetainedStart{instance, {}};
        }});
  }
  // Two separate locks are undone here. Releasing the slot does not clear the kind's running flag,
  // and a flag left set would make later XHTTP starts fail with ErrAlreadyRunning.
  void TearDown() override {
    ReleaseCompanionSlot();
    xhttp::ReleaseRunningFlagForTests();
  }

  // Adds the identity, path and TLS name to the bare server so that the real family accepts it.
  // Only the address varies, because the host route is derived from it.
  static server::Server vless(std::string address) {
    server::Server s = serverOf(server::Protocol::kVLESS, "xhttp");
    s.address = std::move(address);
    s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    s.transport.path = "/xh";
    s.tls.enabled = true;
    s.tls.server_name = "edge.example.test";
    return s;
  }

  PreparedCompanion prepare(const server::Server& s) {
    return prepareDesktopCompanionWith(
        [] { return base::Result<SocketProtector>([](int64_t) { return true; }); },
        [this](server::Protocol protocol, SocketProtector p) {
          setDesktopCompanionProtector(families, protocol, std::move(p));
        },
        [this](const server::Server& srv) { return startDesktopProtocolCompanion(families, srv); },
        s);
  }

  base::Error next_close_result;
  CompanionFamilies families;
};

TEST_F(XHTTPDispatchTest, RoutesOfEitherFamily) {
  struct Case {
    const char* address;
    const char* route;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"::ffff:192.0.2.7", "192.0.2.7/32"},
      {"2001:db8::1", "2001:db8::1/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    PreparedCompanion p = prepare(vless(c.address));
    ASSERT_FALSE(p.error) << p.error.Text();
    EXPECT_EQ(p.companion->RouteExclusions(), std::vector<std::string>{c.route});
    // Only the loopback host is compared, since the port is not fixed by the test.
    EXPECT_TRUE(p.companion->ProxyAddress().starts_with("127.0.0.1:"));
    EXPECT_FALSE(p.companion->CloseAndWait());
    // The flag has to drop with the close, otherwise the next address in the loop could not start.
    EXPECT_FALSE(xhttp::RunningForTests());
  }
}

TEST_F(XHTTPDispatchTest, OneTunnelOfTheKindAndAFailedCloseBlocksKindAndSlot) {
  // Past the slot, the kind's own flag refuses a second tunnel.
  enginelifetime::StartResult first = startDesktopProtocolCompanion(families, vless("192.0.2.7"));
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(startDesktopProtocolCompanion(families, vless("192.0.2.8")).error,
            xhttp::ErrAlreadyRunning);
  // These tunnels were started without the slot, so they are closed directly. A clean close clears
  // the flag, which the start that follows proves.
  EXPECT_FALSE(first.tunnel->CloseAndWait());
  enginelifetime::StartResult again = startDesktopProtocolCompanion(families, vless("192.0.2.8"));
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_FALSE(again.tunnel->CloseAndWait());

  // Set before the start below, because each instance takes its copy of the result when it starts.
  next_close_result = base::Error::New("second engine: an inbound did not close");
  PreparedCompanion p = prepare(vless("192.0.2.7"));
  ASSERT_FALSE(p.error);
  EXPECT_EQ(p.companion->CloseAndWait(), ErrCleanupNotProven);
  // The slot refuses every kind; freed by force, the kind still refuses.
  EXPECT_EQ(prepare(vless("192.0.2.8")).error, ErrCleanupOrConnectionPending);
  EXPECT_EQ(prepare(serverOf(server::Protocol::kMieru)).error, ErrCleanupOrConnectionPending);
  // Frees the slot only. The refusals that follow therefore come from the kind's flag, which the
  // failed close left set.
  ReleaseCompanionSlot();
  EXPECT_EQ(startDesktopProtocolCompanion(families, vless("192.0.2.8")).error,
            xhttp::ErrAlreadyRunning);
  PreparedCompanion blocked = prepare(vless("192.0.2.8"));
  EXPECT_EQ(blocked.error, ErrStartFailed);  // the kind's text is not passed on
}

TEST_F(XHTTPDispatchTest, AProtocolWithoutACompanionIsRejected) {
  // A copy of a server that starts as VLESS with only the protocol changed, so the protocol alone
  // explains the refusal.
  server::Server vmess = vless("192.0.2.7");
  vmess.protocol = server::Protocol::kVMess;
  enginelifetime::StartResult r = startDesktopProtocolCompanion(families, vmess);
  EXPECT_EQ(r.error, ErrConfigurationRejected);
  EXPECT_FALSE(r.tunnel);
  // The rejection comes before the XHTTP family is touched, so its flag was not taken.
  EXPECT_FALSE(xhttp::RunningForTests());
  PreparedCompanion p = prepare(vmess);
  EXPECT_EQ(p.error, ErrStartFailed);
  EXPECT_FALSE(p.companion->CloseAndWait());
}

// Checks that the families used in production are all present, since a missing one makes its
// protocol refuse to start.
TEST(BuiltInFamilies, CarryAmneziaWGMieruAndXHTTP) {
  const CompanionFamilies& built_in = BuiltInCompanionFamilies();
  EXPECT_TRUE(built_in.xhttp);
  EXPECT_TRUE(built_in.amneziawg);
  EXPECT_TRUE(built_in.mieru);
}

// Plain sockets of both families and kinds, by their handles.
struct Sockets {
  // Port 0 lets the system choose a free port. The IPv4 address comes first, so udp[0] is the IPv4
  // socket and udp[1] the IPv6 one, an order the last test relies on. A socket that cannot be
  // opened is reported and left out, which makes the lists shorter.
  Sockets() {
    for (const char* any : {"0.0.0.0", "::"}) {
      auto u = socket::UdpSocket::Bind(*base::IpAddress::Parse(any), 0);
      EXPECT_TRUE(u) << u.error().Text();
      if (u) udp.push_back(std::move(*u));
      auto t = socket::Listener::Listen(*base::IpAddress::Parse(any), 0);
      EXPECT_TRUE(t) << t.error().Text();
      if (t) tcp.push_back(std::move(*t));
    }
  }
  // The handles stay owned by the socket objects and are valid only while this Sockets lives.
  std::vector<int> handles() const {
    std::vector<int> out;
    for (const auto& u : udp) out.push_back(u.handle());
    for (const auto& t : tcp) out.push_back(t.handle());
    return out;
  }
  std::vector<socket::UdpSocket> udp;
  std::vector<socket::Listener> tcp;
};

// The production protector in a namespace whose default route leaves over veth-c.
TEST(CompanionProtectorTest, SocketsArePinnedToTheDefaultInterfaceWhileItCarriesTheRoute) {
  if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  auto link = peers::MakeLink();
  ASSERT_TRUE(link) << link.error().Text();
  // A second adapter that is up, so the default route can later move to it.
  ASSERT_TRUE(peers::Sh(link->client, "ip link add qd0 type veth peer name qd1 && "
                                      "ip link set qd0 up && ip link set qd1 up"));
  // Starts as a failure because it is filled inside the lambda. An ASSERT in there leaves only the
  // lambda, so the result is checked again outside before the test goes on.
  base::Result<SocketProtector> protector = base::Fail(base::Error());
  (void)link->client.Run([&] {
    protector = newCompanionSocketProtector();
    ASSERT_TRUE(protector) << protector.error().Text();
    Sockets s;
    for (int fd : s.handles()) {
      EXPECT_TRUE((*protector)(fd));
      // Reads the binding back from the socket itself, so a protector that merely returned true
      // would not pass.
      EXPECT_EQ(netif::SocketInterface(fd).value_or(0),
                static_cast<uint32_t>(link->client_ifindex));
    }
    EXPECT_FALSE((*protector)(-1));
    // A descriptor that is no IP socket.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    base::Result<int> not_a_socket = ctx.DoneFd();
    ASSERT_TRUE(not_a_socket);
    EXPECT_FALSE((*protector)(*not_a_socket));
    cancel();
  });
  ASSERT_TRUE(protector);
  // The default route moves to another adapter: the protector made before refuses every socket.
  ASSERT_TRUE(peers::Sh(link->client, "ip route del default && ip route add default dev qd0"));
  (void)link->client.Run([&] {
    // New sockets that were never pinned, so interface 0 shows that the refusal left them unbound.
    Sockets s;
    for (int fd : s.handles()) {
      EXPECT_FALSE((*protector)(fd));
      EXPECT_EQ(netif::SocketInterface(fd).value_or(0), 0u);
    }
  });
  // Without a default route no protector is made.
  ASSERT_TRUE(peers::Sh(link->client, "ip route del default"));
  (void)link->client.Run([&] {
    EXPECT_EQ(newCompanionSocketProtector().error(), ErrStartFailed);
  });
}

// The IPv4 index comes before the IPv6 one, and only the index of the socket's own family counts.
// The refused IPv4 calls carry a valid IPv6 index, and the accepted calls carry 0 for the other
// family.
TEST(CompanionProtectorTest, EachFamilyNeedsAnIndexItsOptionCanCarry) {
  Sockets s;
  // Both indexes below would be out of range if a bind had failed.
  ASSERT_EQ(s.udp.size(), 2u);
  const int v4 = s.udp[0].handle();
  const int v6 = s.udp[1].handle();
  // 16,777,216 is 2 to the power of 24, the first index that does not fit in 24 bits.
  EXPECT_EQ(protectCompanionSocket(v4, 16'777'216, 1), ErrStartFailed);
  EXPECT_EQ(protectCompanionSocket(v4, 0, 1), ErrStartFailed);
  EXPECT_EQ(protectCompanionSocket(v6, 1, 0), ErrStartFailed);
  EXPECT_EQ(protectCompanionSocket(-1, 1, 1), ErrStartFailed);
  EXPECT_FALSE(protectCompanionSocket(v4, 1, 0));  // loopback, index 1
  EXPECT_FALSE(protectCompanionSocket(v6, 0, 1));
}

}  // namespace
}  // namespace quilo::engine
