/*
 * Drives profile validation and a companion's whole start and close over a fake platform, resolver
 * and clock. A test scripts the fake, starts through a new Family, then judges by the returned
 * error and tunnel, the running flag, and what the record noted: configuration texts, stacks built
 * and closes made. The running flag and the protector belong to the process, not to a Family, so a
 * tunnel left unclosed would make the next start fail with ErrAlreadyRunning.
 */
#include "service/amneziawg/amneziawg.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/fake_clock.h"
#include "proxyengine/lifetime/connection.h"
#include "service/amneziawg/errors.h"
#include "service/amneziawg/testing/fake_platform.h"
#include "service/amneziawg/testing/kind_state.h"
#include "service/enginelifetime/testing/fake_resolver.h"

namespace quilo::amneziawg {
namespace {

// The profile's 32-byte keys as the device text carries them, in hex; the profile itself holds
// them in base64.
constexpr const char* kPrivateHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kPeerHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

server::Server wireguardProfile() { return testing::WireGuardProfile(); }
server::Server amneziaProfile() { return testing::AmneziaWGProfile(); }

// Each case edits a valid AmneziaWG profile and names the error expected, an empty one meaning
// accepted. Limits are tested in pairs, the last value allowed and the first refused: jc 12 and
// 13, for instance. The s2 rule compares two fields: with s1 = 10, s2 = 66 is refused because it
// equals 10 + 56, while 67 passes.
TEST(ValidateTest, FirstFailingRuleWins) {
  using Edit = std::function<void(server::Server&)>;
  struct Case {
    const char* name;
    Edit edit;
    base::Error want;
  };
  // Turns an edit of the AmneziaWG options into an edit of the whole profile. It dereferences the
  // optional, so the profile must still have those options.
  auto awg = [](auto f) { return [f](server::Server& s) { f(*s.amneziawg); }; };
  const Case cases[] = {
      {"valid", [](server::Server&) {}, {}},
      {"plain wireguard", [](server::Server& s) { s = wireguardProfile(); }, {}},
      {"vless", [](server::Server& s) { s.protocol = server::Protocol::kVLESS; }, ErrNotWireGuard},
      {"no wireguard options", [](server::Server& s) { s.wireguard.reset(); }, ErrIncomplete},
      {"no local address", [](server::Server& s) { s.wireguard->local_address.clear(); },
       ErrIncomplete},
      {"amneziawg without its options", [](server::Server& s) { s.amneziawg.reset(); },
       ErrIncomplete},
      {"private key of 31 bytes",
       [](server::Server& s) {
         // 44 characters, two of them padding, give 33 - 2 = 31 bytes: well-formed base64 that
         // fails on key length alone.
         s.wireguard->private_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
       },
       ErrKeyInvalid},
      {"peer key unpadded",
       [](server::Server& s) {
         // 43 characters without the closing padding: the key is refused, not completed.
         s.wireguard->peer_public_key = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
       },
       ErrKeyInvalid},
      {"keys before the address",
       [](server::Server& s) {
         // Two faults at once. An empty address alone gives ErrAddressInvalid, so getting
         // ErrKeyInvalid proves that the keys are checked first.
         s.wireguard->private_key = "x";
         s.address.clear();
       },
       ErrKeyInvalid},
      {"local address without length",
       [](server::Server& s) { s.wireguard->local_address = {"10.8.0.2"}; }, ErrAddressInvalid},
      {"no address", [](server::Server& s) { s.address.clear(); }, ErrAddressInvalid},
      {"port 0", [](server::Server& s) { s.port = 0; }, ErrAddressInvalid},
      {"jc 3", awg([](auto& a) { a.jc = 3; }), ErrObfuscationInvalid},
      {"jc 4", awg([](auto& a) { a.jc = 4; }), {}},
      {"jc 12", awg([](auto& a) { a.jc = 12; }), {}},
      {"jc 13", awg([](auto& a) { a.jc = 13; }), ErrObfuscationInvalid},
      {"jmin 0", awg([](auto& a) { a.jmin = 0; }), ErrObfuscationInvalid},
      {"jmin = jmax = 50", awg([](auto& a) { a.jmin = a.jmax = 50; }), {}},
      {"jmax below jmin", awg([](auto& a) { a.jmax = 39; }), ErrObfuscationInvalid},
      {"jmax 1279", awg([](auto& a) { a.jmax = 1279; }), {}},
      {"jmax 1280", awg([](auto& a) { a.jmax = 1280; }), ErrObfuscationInvalid},
      {"s1 0", awg([](auto& a) { a.s1 = 0; }), ErrObfuscationInvalid},
      {"s1 1132", awg([](auto& a) { a.s1 = 1132; }), {}},
      {"s1 1133", awg([](auto& a) { a.s1 = 1133; }), ErrObfuscationInvalid},
      {"s2 1188", awg([](auto& a) { a.s2 = 1188; }), {}},
      {"s2 1189", awg([](auto& a) { a.s2 = 1189; }), ErrObfuscationInvalid},
      {"s2 = s1 + 56", awg([](auto& a) { a.s1 = 10, a.s2 = 66; }), ErrObfuscationInvalid},
      {"s2 = s1 + 57", awg([](auto& a) { a.s1 = 10, a.s2 = 67; }), {}},
      {"h1 4", awg([](auto& a) { a.h1 = 4; }), ErrObfuscationInvalid},
      {"h1 5", awg([](auto& a) { a.h1 = 5; }), {}},
      {"h3 2147483647", awg([](auto& a) { a.h3 = 2147483647; }), {}},
      {"h3 2147483648", awg([](auto& a) { a.h3 = 2147483648u; }), ErrObfuscationInvalid},
      {"h2 = h4", awg([](auto& a) { a.h2 = a.h4; }), ErrObfuscationInvalid},
      {"wireguard ignores bad options",
       [](server::Server& s) {
         // jc = 0 is out of range for AmneziaWG, but the options are left unchecked once the
         // protocol is plain WireGuard.
         s.protocol = server::Protocol::kWireGuard;
         s.amneziawg->jc = 0;
       },
       {}},
  };
  for (const Case& c : cases) {
    server::Server s = amneziaProfile();
    c.edit(s);
    base::Error got = Validate(s);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Text();
  }
}

struct StartTest : ::testing::Test {
  void SetUp() override { resolver->Answer("wg.example.test", {"2001:db8::9", "192.0.2.9"}); }
  void TearDown() override {
    // Some tests end with a failed close, which keeps the flag set. Protectors may also capture
    // locals of the test body, so none may stay installed after it.
    ReleaseRunningFlagForTests();
    SetProtector({});
  }
  // The family is a temporary that is gone once Start returns, while its tunnel lives on and keeps
  // a reference to the fixture's clock.
  Family family() {
    return Family(Options{.resolver = resolver, .clock = &clock, .platform = fake.Make()});
  }
  void SetProtector(enginelifetime::SocketProtector p) {
    family().SetSocketProtector(std::move(p));
  }
  // Returns a copy made under the record's lock, so an element reached through front() or back()
  // is valid only within that expression.
  std::vector<std::string> uapi() {
    std::lock_guard lock(fake.record->mu);
    return fake.record->uapi;
  }

  // Declared before the fake platform, which is constructed from it.
  base::FakeClock clock;
  std::shared_ptr<enginelifetime::testing::FakeResolver> resolver =
      std::make_shared<enginelifetime::testing::FakeResolver>();
  testing::FakePlatform fake{clock};
};

// The complete text in its exact order, since the tests compare whole strings. The first argument
// adds the nine lines jc to h4, the second the keepalive line between endpoint and allowed
// addresses.
std::string expectedUapi(bool obfuscation, bool keepalive) {
  std::string out = std::string("private_key=") + kPrivateHex + "\n";
  if (obfuscation) {
    out += "jc=4\njmin=40\njmax=70\ns1=10\ns2=20\nh1=1001\nh2=1002\nh3=1003\nh4=1004\n";
  }
  out += std::string("replace_peers=true\npublic_key=") + kPeerHex + "\n";
  out += "endpoint=192.0.2.7:51820\n";
  if (keepalive) out += "persistent_keepalive_interval=25\n";
  out += "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\nprotocol_version=1\n";
  return out;
}

TEST_F(StartTest, WithoutProtectorTheFirstTextCarriesTheKeepalive) {
  for (bool amnezia : {false, true}) {
    SCOPED_TRACE(amnezia ? "amneziawg" : "wireguard");
    // The comparison below covers the whole list, so the previous round's text has to go.
    fake.record->uapi.clear();
    enginelifetime::StartResult r = family().Start(amnezia ? amneziaProfile() : wireguardProfile());
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(uapi(), std::vector<std::string>{expectedUapi(amnezia, true)});
    EXPECT_FALSE(r.tunnel->CloseAndWait());
  }
}

// With a protector the device gets two full texts: the first without the keepalive, then, once it
// is up and its sockets are pinned, the same text with it.
TEST_F(StartTest, WithProtectorTheKeepaliveFollowsThePinning) {
  std::vector<int64_t> offered;
  SetProtector([&offered](int64_t fd) {
    offered.push_back(fd);
    return true;
  });
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(uapi(),
            (std::vector<std::string>{expectedUapi(true, false), expectedUapi(true, true)}));
  // 41 is the fake's IPv4 handle and 61 its IPv6 handle; the IPv4 socket is offered first.
  EXPECT_EQ(offered, (std::vector<int64_t>{41, 61}));
  EXPECT_FALSE(r.tunnel->CloseAndWait());
}

TEST_F(StartTest, StackGetsTheTunnelAddressAndMtu) {
  struct Case {
    int64_t profile_mtu;
    uint32_t stack_mtu;
  };
  // Values below 1 leave the stack's default of 1408. The last case, 2^32 + 1280, would become
  // 1280 if cut to 32 bits; it has to be clamped to UINT32_MAX instead.
  for (Case c : {Case{0, 1408}, Case{-5, 1408}, Case{1280, 1280}, Case{9000, 9000},
                 Case{(int64_t{1} << 32) + 1280, UINT32_MAX}}) {
    server::Server s = wireguardProfile();
    s.wireguard->mtu = c.profile_mtu;
    s.wireguard->local_address = {"10.8.0.2/24", "fd00::2/64"};
    enginelifetime::StartResult r = family().Start(s);
    ASSERT_FALSE(r.error) << r.error.Text();
    ASSERT_FALSE(fake.record->stacks.empty());
    const StackOptions& got = fake.record->stacks.back();
    EXPECT_EQ(got.mtu, c.stack_mtu) << c.profile_mtu;
    EXPECT_EQ(got.addresses, std::vector{*base::IpAddress::Parse("10.8.0.2")});
    EXPECT_FALSE(r.tunnel->CloseAndWait());
  }
}

TEST_F(StartTest, ResolvesAName_PrefersIPv4_AndRoutesTheServer) {
  server::Server s = wireguardProfile();
  s.address = "wg.example.test";
  enginelifetime::StartResult r = family().Start(s);
  ASSERT_FALSE(r.error) << r.error.Text();
  // The leading newline makes the match start at the beginning of a line.
  EXPECT_NE(uapi().front().find("\nendpoint=192.0.2.9:51820\n"), std::string::npos);
  EXPECT_EQ(r.tunnel->RouteExclusions(), std::vector<std::string>{"192.0.2.9/32"});
  EXPECT_TRUE(r.tunnel->ProxyAddress().starts_with("127.0.0.1:"));
  EXPECT_FALSE(r.tunnel->CloseAndWait());

  // With no IPv4 answer the IPv6 one is used: bracketed in the endpoint, and a /128 host route
  // instead of /32.
  resolver->Answer("v6.example.test", {"2001:db8::9"});
  s.address = "v6.example.test";
  r = family().Start(s);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_NE(uapi().back().find("\nendpoint=[2001:db8::9]:51820\n"), std::string::npos);
  EXPECT_EQ(r.tunnel->RouteExclusions(), std::vector<std::string>{"2001:db8::9/128"});
  EXPECT_FALSE(r.tunnel->CloseAndWait());
}

TEST_F(StartTest, AHangingLookupGivesUpAfterFiveSecondsAndFreesTheFlag) {
  resolver->Silence("slow.example.test");
  server::Server s = wireguardProfile();
  s.address = "slow.example.test";
  enginelifetime::StartResult r;
  // Start blocks until the deadline passes, so it needs a thread of its own while the test moves
  // the clock.
  std::thread start([&] { r = family().Start(s); });
  ASSERT_FALSE(resolver->silent_lookup_waiting().Wait(base::Context::Background()));
  // The deadline must be waiting on the fake clock before time moves. Advancing earlier could set
  // it five seconds past the new time, and join would never return.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(5));
  start.join();
  EXPECT_EQ(r.error, ErrAddressInvalid);
  EXPECT_EQ(r.tunnel, nullptr);
  EXPECT_FALSE(RunningForTests());
  EXPECT_TRUE(fake.record->stacks.empty());
}

TEST_F(StartTest, OneTunnelAtATime) {
  enginelifetime::StartResult first = family().Start(wireguardProfile());
  ASSERT_FALSE(first.error);
  enginelifetime::StartResult second = family().Start(amneziaProfile());
  EXPECT_EQ(second.error, ErrAlreadyRunning);
  EXPECT_EQ(second.tunnel, nullptr);
  // The flag is taken before the stack is built, so the refused start adds no second stack.
  EXPECT_EQ(fake.record->stacks.size(), 1u);  // nothing was touched

  EXPECT_FALSE(first.tunnel->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
  enginelifetime::StartResult third = family().Start(amneziaProfile());
  ASSERT_FALSE(third.error);
  EXPECT_FALSE(third.tunnel->CloseAndWait());
}

// Validation runs before the flag is taken, so a bad profile neither sets the flag nor reaches the
// platform.
TEST_F(StartTest, AnInvalidProfileTouchesNothing) {
  server::Server s = amneziaProfile();
  s.amneziawg->jc = 3;
  EXPECT_EQ(family().Start(s).error, ErrObfuscationInvalid);
  EXPECT_FALSE(RunningForTests());
  EXPECT_TRUE(fake.record->stacks.empty());
}

// Failures after the device exists close the tunnel: a close that succeeds leaves nothing to
// return and frees the flag.
TEST_F(StartTest, FailuresAfterTheDeviceCloseTheTunnel) {
  const base::Error refused = base::Error::New("refused");
  struct Case {
    const char* name;
    std::function<void(testing::Script&)> script;
    // kRefusesIPv4 turns down handle 41 alone.
    enum { kNone, kPinsAll, kRefusesIPv4 } protector;
    base::Error want;
    size_t texts;  // IpcSet calls made
  };
  const Case cases[] = {
      {"configuration rejected", [&](auto& s) { s.ipc_results = {refused}; }, Case::kNone,
       ErrConfigurationRejected, 1},
      {"device does not come up", [&](auto& s) { s.up_error = refused; }, Case::kNone,
       ErrDeviceNotStarted, 1},
      {"protector refuses the IPv4 socket", [](auto&) {}, Case::kRefusesIPv4, ErrSocketNotProtected,
       1},
      {"bind offers no handles", [](auto& s) { s.peekable = false; }, Case::kPinsAll,
       ErrProtectionUnavailable, 1},
      {"bind has neither socket",
       [](auto& s) {
         // With neither handle available nothing gets pinned, and a count of zero is an error even
         // though the protector refused nothing.
         s.fd4 = base::Fail(lifetime::ErrConnectionClosed);
         s.fd6 = base::Fail(lifetime::ErrConnectionClosed);
       },
       Case::kPinsAll, ErrProtectionUnavailable, 1},
      {"negative handle", [](auto& s) { s.fd4 = -1; }, Case::kPinsAll, ErrSocketNotProtected, 1},
      {"keepalive rejected",
       [&](auto& s) {
         // The empty first result lets the initial configuration pass; the second refuses the text
         // that adds the keepalive.
         s.ipc_results = {{}, refused};
       },
       Case::kPinsAll, ErrKeepaliveRejected, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script = {};
    c.script(fake.script);
    // A new record starts the close counters at zero, so the counts below belong to this case
    // alone.
    fake.record = std::make_shared<testing::Record>();
    switch (c.protector) {
      case Case::kNone:
        SetProtector({});
        break;
      case Case::kPinsAll:
        SetProtector([](int64_t) { return true; });
        break;
      case Case::kRefusesIPv4:
        SetProtector([](int64_t fd) { return fd != 41; });
        break;
    }
    enginelifetime::StartResult r = family().Start(amneziaProfile());
    EXPECT_EQ(r.error, c.want) << r.error.Text();
    // The start has already closed the tunnel successfully, so the caller gets only the error.
    EXPECT_EQ(r.tunnel, nullptr);
    EXPECT_FALSE(RunningForTests());
    EXPECT_EQ(fake.record->uapi.size(), c.texts);
    EXPECT_EQ(fake.record->device_closes, 1);
    // Both the device and the tunnel close the packet side, but the wrapper between them lets one
    // close through.
    EXPECT_EQ(fake.record->packet_closes, 1);
    EXPECT_EQ(fake.record->stack_closes, 1);
  }
}

// A missing IPv6 socket is skipped, not treated as a failure: one pinned socket is enough for the
// start.
TEST_F(StartTest, ASocketWithOnlyOneFamilyIsEnough) {
  fake.script.fd6 = base::Fail(lifetime::ErrConnectionClosed);
  std::vector<int64_t> offered;
  SetProtector([&offered](int64_t fd) {
    offered.push_back(fd);
    return true;
  });
  enginelifetime::StartResult r = family().Start(wireguardProfile());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(offered, std::vector<int64_t>{41});
  EXPECT_FALSE(r.tunnel->CloseAndWait());
}

// The caller gets the error that stopped the start, not the one from the failed close, along with
// the tunnel. Later closes repeat the stored ErrCleanupFailed without touching the device again,
// and the flag stays set for good.
TEST_F(StartTest, AFailedCloseHandsTheTunnelBackAndKeepsTheFlag) {
  fake.script.ipc_results = {base::Error::New("refused")};
  fake.script.device_close = base::Error::New("device stuck");
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  EXPECT_EQ(r.error, ErrConfigurationRejected);
  ASSERT_NE(r.tunnel, nullptr);
  EXPECT_EQ(r.tunnel->CloseAndWait(), ErrCleanupFailed);
  EXPECT_EQ(r.tunnel->CloseAndWait(), ErrCleanupFailed);  // stored
  EXPECT_EQ(fake.record->device_closes, 1);
  EXPECT_TRUE(RunningForTests());
  EXPECT_EQ(family().Start(amneziaProfile()).error, ErrAlreadyRunning);
}

// The stack fails before a tunnel exists, so the start's own guard clears the flag. The second
// start would get ErrAlreadyRunning if it didn't.
TEST_F(StartTest, AStackThatLeftNothingFreesTheFlag) {
  fake.script.stack_error = base::Error::New("no interface");
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  EXPECT_EQ(r.error, ErrStackNotCreated);
  EXPECT_EQ(r.tunnel, nullptr);
  EXPECT_FALSE(RunningForTests());
  fake.script.stack_error = {};
  r = family().Start(amneziaProfile());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_FALSE(r.tunnel->CloseAndWait());
}

// Here the start returns the tunnel without trying to close it. The caller's first CloseAndWait
// closes the stack, yet still reports ErrAllocationIncomplete because no device was ever made, and
// that keeps the flag set.
TEST_F(StartTest, AStackWithoutPacketSideLeavesTheAllocationIncomplete) {
  fake.script.stack_without_device = true;
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  EXPECT_EQ(r.error, ErrStackNotCreated);
  ASSERT_NE(r.tunnel, nullptr);
  EXPECT_EQ(fake.record->stack_closes, 0);  // not closed by the start
  EXPECT_EQ(r.tunnel->CloseAndWait(), ErrAllocationIncomplete);
  EXPECT_EQ(r.tunnel->CloseAndWait(), ErrAllocationIncomplete);
  EXPECT_EQ(fake.record->stack_closes, 1);
  EXPECT_EQ(family().Start(amneziaProfile()).error, ErrAlreadyRunning);
}

// Unlike the case without a packet side, the start does try the close. It closes the packet side
// but ends in ErrAllocationIncomplete, so the tunnel comes back and the call below returns the
// stored result.
TEST_F(StartTest, ADeviceThatCannotBeMadeLeavesTheAllocationIncomplete) {
  fake.script.device_fails = true;
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  EXPECT_EQ(r.error, ErrDeviceNotStarted);
  ASSERT_NE(r.tunnel, nullptr);
  EXPECT_EQ(r.tunnel->CloseAndWait(), ErrAllocationIncomplete);
  EXPECT_EQ(fake.record->packet_closes, 1);
  EXPECT_TRUE(RunningForTests());
}

// A close that answers ErrConnectionClosed, bare or wrapped, counts as success; any other error
// from the packet side or the stack becomes ErrCleanupFailed.
TEST_F(StartTest, CloseResultsThatCountAsClosed) {
  struct Case {
    const char* name;
    base::Error packet_close;
    base::Error stack_close;
    base::Error want;
  };
  const base::Error wrapped_closed = base::Wrap(lifetime::ErrConnectionClosed, "close: %w");
  const Case cases[] = {
      {"clean", {}, {}, {}},
      {"already closed, wrapped", wrapped_closed, lifetime::ErrConnectionClosed, {}},
      {"packet device fails", base::Error::New("busy"), {}, ErrCleanupFailed},
      {"stack fails", {}, base::Error::New("busy"), ErrCleanupFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script.packet_close = c.packet_close;
    fake.script.stack_close = c.stack_close;
    enginelifetime::StartResult r = family().Start(amneziaProfile());
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.tunnel->CloseAndWait(), c.want);
    // The flag remains set exactly when the close failed.
    EXPECT_EQ(RunningForTests(), bool(c.want));
    // Frees the flag after a failing case, or the next one could not start.
    ReleaseRunningFlagForTests();
  }
}

TEST_F(StartTest, AConnectionOwnedAfterRetirementIsClosedAtOnce) {
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  ASSERT_FALSE(r.error);
  // ownConnection belongs to this family's Tunnel and is not part of the interface that Start
  // returns.
  auto* tunnel = static_cast<Tunnel*>(r.tunnel.get());
  auto [before, before_peer] = testing::StreamPair();
  std::shared_ptr<OwnedConnection> owned = tunnel->ownConnection(before);
  ASSERT_NE(owned, nullptr);

  EXPECT_FALSE(tunnel->CloseAndWait());
  EXPECT_TRUE(before->Closed());             // closed by the retirement
  EXPECT_EQ(owned->Close(), base::Error());  // the stored result, no second close

  // After retirement there is no later close to wait for, so the tunnel closes the connection on
  // the spot and returns null to show it was not taken over.
  auto [after, after_peer] = testing::StreamPair();
  EXPECT_EQ(tunnel->ownConnection(after), nullptr);
  EXPECT_TRUE(after->Closed());
}

// The tunnel's close ignores what each connection's Close returns, so the owning wrapper has to
// record the failure itself for it to show in the result.
TEST_F(StartTest, AConnectionWhoseCloseFailedFailsTheCleanup) {
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  ASSERT_FALSE(r.error);
  struct Stuck : Closable {
    base::Error Close() override { return base::Error::New("stuck"); }
  };
  ASSERT_NE(static_cast<Tunnel*>(r.tunnel.get())->ownConnection(std::make_shared<Stuck>()),
            nullptr);
  EXPECT_EQ(r.tunnel->CloseAndWait(), ErrCleanupFailed);
  EXPECT_TRUE(RunningForTests());
}

TEST_F(StartTest, ConcurrentClosesShareOneResult) {
  enginelifetime::StartResult r = family().Start(amneziaProfile());
  ASSERT_FALSE(r.error);
  std::vector<std::jthread> closers;
  // Sized before the threads start, so each closer writes its own element and the vector never
  // reallocates under them.
  std::vector<base::Error> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    closers.emplace_back([&, i] { results[i] = r.tunnel->CloseAndWait(); });
  }
  // Destroying the jthreads joins them, so all results are written before they are read.
  closers.clear();
  for (const base::Error& e : results) EXPECT_FALSE(e);
  EXPECT_EQ(fake.record->device_closes, 1);
  EXPECT_EQ(fake.record->stack_closes, 1);
}

}  // namespace
}  // namespace quilo::amneziawg
