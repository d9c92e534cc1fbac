// The Mieru companion on a fake multiplexer: the profile checks, the start's steps and their
// failures, the running flag, and the network lifetime that owns every socket toward the server.
#include "service/mieru/mieru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/event.h"
#include "service/enginelifetime/testing/fake_resolver.h"
#include "service/mieru/errors.h"
#include "service/mieru/testing/fake_platform.h"
#include "service/mieru/testing/kind_state.h"

namespace quilo::mieru {
namespace {

using testing::FakeMux;
using testing::FakeMuxOptions;
using testing::MieruProfile;
using testing::MuxRecord;
using testing::ReadN;

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

// Only views the string's bytes, so the string must outlive the use of the view. A temporary
// passed inside a Write call is fine, because it lives to the end of that full statement; a view
// kept in a variable would dangle.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sockets the started tunnel still owns.
size_t ownedSockets(const enginelifetime::StartResult& r) {
  // The downcast holds because Family::Start only ever returns this family's Tunnel. The result
  // must carry a tunnel, so this is not for starts that were refused before one was created.
  return static_cast<const Tunnel&>(*r.tunnel).network().LiveSockets();
}

// Every row spoils a fresh valid profile, so rows cannot influence each other, and an empty want
// means the profile passes. The MTU limits are tried from both sides: 1280 and 1500 pass, 1279 and
// 1501 do not. UDP passes here and is refused only later, by ClientProfileOf.
TEST(ValidateTest, TheFirstFailingRuleWins) {
  struct Case {
    const char* name;
    std::function<void(server::Server&)> change;
    base::Error want;
  } cases[] = {
      {"valid", [](server::Server&) {}, {}},
      {"another protocol", [](server::Server& s) { s.protocol = server::Protocol::kVLESS; },
       ErrNotMieru},
      {"no Mieru options", [](server::Server& s) { s.mieru.reset(); }, ErrNotMieru},
      {"no address", [](server::Server& s) { s.address = ""; }, ErrIncomplete},
      {"no user name", [](server::Server& s) { s.username = ""; }, ErrIncomplete},
      {"no password", [](server::Server& s) { s.password = ""; }, ErrIncomplete},
      {"port 0", [](server::Server& s) { s.port = 0; }, ErrIncomplete},
      {"no profile name", [](server::Server& s) { s.mieru->profile = ""; }, ErrProfileEmpty},
      {"transport in lower case", [](server::Server& s) { s.mieru->transport = "tcp"; },
       ErrTransportInvalid},
      {"transport UDP", [](server::Server& s) { s.mieru->transport = "UDP"; }, {}},
      {"MTU 1279", [](server::Server& s) { s.mieru->mtu = 1279; }, ErrMtuInvalid},
      {"MTU 1280", [](server::Server& s) { s.mieru->mtu = 1280; }, {}},
      {"MTU 1500", [](server::Server& s) { s.mieru->mtu = 1500; }, {}},
      {"MTU 1501", [](server::Server& s) { s.mieru->mtu = 1501; }, ErrMtuInvalid},
      {"MTU 0 over TCP", [](server::Server& s) { s.mieru->mtu = 0; }, ErrMtuInvalid},
      {"no multiplexing", [](server::Server& s) { s.mieru->multiplexing = ""; },
       ErrMultiplexingInvalid},
      {"multiplexing in lower case",
       [](server::Server& s) { s.mieru->multiplexing = "multiplexing_low"; },
       ErrMultiplexingInvalid},
      {"handshake default",
       [](server::Server& s) { s.mieru->handshake_mode = "HANDSHAKE_DEFAULT"; },
       ErrHandshakeModeInvalid},
      {"handshake no-wait",
       [](server::Server& s) { s.mieru->handshake_mode = "HANDSHAKE_NO_WAIT"; },
       {}},
      {"two faults: the earlier rule",
       [](server::Server& s) {
         // Either fault alone would be refused, the MTU of 1 with ErrMtuInvalid. The profile name
         // is checked before the MTU, so ErrProfileEmpty has to come out; swapping the checks
         // breaks this row.
         s.mieru->profile = "";
         s.mieru->mtu = 1;
       },
       ErrProfileEmpty},
  };
  for (const Case& c : cases) {
    server::Server s = MieruProfile();
    c.change(s);
    EXPECT_EQ(Validate(s), c.want) << c.name << ": " << Validate(s).Text();
  }
}

TEST(ClientProfileTest, CarriesTheProfileAndRefusesUdp) {
  server::Server s = MieruProfile();
  s.mieru->multiplexing = "MULTIPLEXING_HIGH";
  s.mieru->handshake_mode = "HANDSHAKE_NO_WAIT";
  const base::IpAddress ip = base::IpAddress::V4({192, 0, 2, 7});
  base::Result<ClientProfile> p = ClientProfileOf(s, ip);
  ASSERT_TRUE(p) << p.error().Text();
  // Values not set above come from the MieruProfile fixture, so a change to the fixture has to be
  // repeated here.
  EXPECT_EQ(p->profile_name, "default");
  EXPECT_EQ(p->user_name, "user");
  EXPECT_EQ(p->password.Reveal(), "pass");
  EXPECT_EQ(p->server_ip, ip);
  EXPECT_EQ(p->server_port, 8964);
  EXPECT_EQ(p->mtu, 1400);
  EXPECT_EQ(p->multiplexing, Multiplexing::kHigh);
  EXPECT_EQ(p->handshake, HandshakeMode::kNoWait);
  // Validate accepts this transport, so this conversion is the step that stops it. In
  // Family::Start that happens after the running flag was taken, which is why Start clears the
  // flag by hand on this path.
  s.mieru->transport = "UDP";
  EXPECT_EQ(ClientProfileOf(s, ip).error(), ErrProfileInvalid);
  // What the multiplexer's own check refuses.
  s.mieru->transport = "TCP";
  // The transport is TCP again by now, so the 256-character name is the only fault left. Both
  // faults give the same error, and leaving UDP in place would let this check pass without testing
  // the name.
  s.username = std::string(256, 'u');
  EXPECT_EQ(ClientProfileOf(s, ip).error(), ErrProfileInvalid);
}

// A family over the fake multiplexer and the fake resolver.
struct FamilyTest : ::testing::Test {
  // The running flag is process-wide and stays set after a failed close, which some tests here
  // provoke. Without this reset, the next test's start would get ErrAlreadyRunning.
  void TearDown() override { ReleaseRunningFlagForTests(); }

  // Replaces the resolver and the multiplexer only; the Family constructor fills the empty
  // platform members with the defaults, so the proxy listener and the dials use real loopback
  // sockets. The make_mux function captures the fixture and reads its fields at each start, so a
  // test may change them between starts.
  Family family(FakeMuxOptions mux_options = {}) {
    Options options;
    options.resolver = resolver;
    options.platform.make_mux =
        [this, mux_options](const ClientProfile& profile,
                            mierumux::Dialer dial) -> base::Result<std::unique_ptr<Multiplexer>> {
      profiles.push_back(profile.server_ip.String());
      dialer = std::move(dial);
      if (make_mux_error) {
        if (dial_before_failing) {
          // This goes through the tunnel's own protected network, so the socket counts among its
          // live sockets. No one needs to accept: the system completes a loopback connect from the
          // listener's backlog.
          auto conn = dialer(base::Context(), {kLoopback, listener.port()});
          if (conn) left_open = *conn;
        }
        return base::Fail(make_mux_error);
      }
      return std::make_unique<FakeMux>(record, mux_options);
    };
    return Family(std::move(options));
  }

  std::shared_ptr<enginelifetime::testing::FakeResolver> resolver =
      std::make_shared<enginelifetime::testing::FakeResolver>();
  std::shared_ptr<MuxRecord> record = std::make_shared<MuxRecord>();
  std::vector<std::string> profiles;
  mierumux::Dialer dialer;
  // Empty lets the multiplexer build succeed; anything else is returned as the build's failure.
  base::Error make_mux_error;
  // Matters only together with make_mux_error, since a successful build does not look at it.
  bool dial_before_failing = false;
  std::shared_ptr<lifetime::Connection> left_open;  // what the failed build kept
  socket::Listener listener = *socket::Listener::Listen(kLoopback, 0);
};

TEST_F(FamilyTest, StartServesSocksAndCloseClearsTheFlag) {
  Family f = family();
  enginelifetime::StartResult r = f.Start(MieruProfile());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_TRUE(RunningForTests());
  EXPECT_EQ(r.tunnel->RouteExclusions(), std::vector<std::string>{"192.0.2.7/32"});
  const std::string proxy = r.tunnel->ProxyAddress();
  ASSERT_TRUE(proxy.starts_with("127.0.0.1:")) << proxy;

  // A CONNECT through the proxy reaches the multiplexer.
  auto conn = socket::DialTcp(base::Context(), kLoopback, base::HostPort::Parse(proxy)->port);
  ASSERT_TRUE(conn);
  const std::string request =
      *socks5::EncodeRequest({socks5::Command::kConnect, {kLoopback, "", 80}});
  // The greeting and the request go out in one write, so the server has to keep the bytes that
  // follow the greeting. 5, 1, 0 means version 5, one method offered, no authentication.
  ASSERT_FALSE(conn->Write(span(std::string{5, 1, 0} + request)));
  EXPECT_EQ(ReadN(*conn, 2), std::string({5, 0}));
  // A reply with an IPv4 address has 10 bytes: 4 of header, 4 of address and 2 of port. The first
  // two are version 5 and status 0, success.
  EXPECT_EQ(ReadN(*conn, 10).substr(0, 2), std::string({5, 0}));
  // Holding the far end to the end of the test keeps the stream from ending by itself, so the
  // close below meets a client that is still being served.
  std::optional<socket::Conn> upstream = record->TakeServerEnd();
  ASSERT_TRUE(upstream);

  // A second start while it lives is refused and changes nothing.
  EXPECT_EQ(family().Start(MieruProfile()).error, ErrAlreadyRunning);

  // The close ends the served client too, and every caller gets the same result.
  std::future<base::Error> other =
      std::async(std::launch::async, [&] { return r.tunnel->CloseAndWait(); });
  // Either thread may end up doing the work; the other waits and receives the stored result. The
  // single multiplexer close counted below shows that the work ran once.
  EXPECT_FALSE(r.tunnel->CloseAndWait());
  EXPECT_FALSE(other.get());
  EXPECT_FALSE(RunningForTests());
  EXPECT_EQ(record->closes, 1);
  std::array<uint8_t, 4> buf;
  auto n = conn->Read(buf);
  // The client may see a reset, which is an error, or an orderly end of stream, which is a read of
  // 0 bytes. Both mean that its connection is over.
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_EQ(ownedSockets(r), 0u);

  enginelifetime::StartResult again = family().Start(MieruProfile());
  EXPECT_FALSE(again.error) << again.error.Text();
}

TEST_F(FamilyTest, StartFailuresAndWhatTheyLeave) {
  // Names are resolved to IPv4 only, so a sole IPv6 answer counts as unresolved, and for
  // v4.example the leading IPv6 answer is skipped in favour of 198.18.0.4. Literals are not held
  // to that: an IPv6 literal starts and gets a /128 route, and an IPv4-mapped one becomes plain
  // IPv4 with a /32.
  resolver->Answer("v6only.example", {"2001:db8::1"});
  resolver->Answer("v4.example", {"2001:db8::1", "198.18.0.4"});
  struct Case {
    const char* name;
    std::function<void(server::Server&)> change;
    base::Error want;
    std::string route;  // of a start that succeeds
  } cases[] = {
      {"invalid profile", [](server::Server& s) { s.port = 0; }, ErrIncomplete, ""},
      {"a name with IPv6 answers only", [](server::Server& s) { s.address = "v6only.example"; },
       ErrAddressUnresolved, ""},
      {"a name that does not resolve", [](server::Server& s) { s.address = "nowhere.example"; },
       ErrAddressUnresolved, ""},
      {"the first IPv4 answer",
       [](server::Server& s) { s.address = "v4.example"; },
       {},
       "198.18.0.4/32"},
      {"an IPv6 literal",
       [](server::Server& s) { s.address = "2001:db8::7"; },
       {},
       "2001:db8::7/128"},
      {"an IPv4-mapped literal",
       [](server::Server& s) { s.address = "::ffff:192.0.2.9"; },
       {},
       "192.0.2.9/32"},
      // The client speaks TCP only: refused after the flag was taken, which is given back.
      {"the UDP transport", [](server::Server& s) { s.mieru->transport = "UDP"; },
       ErrProfileInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::Server s = MieruProfile();
    c.change(s);
    enginelifetime::StartResult r = family().Start(s);
    EXPECT_EQ(r.error, c.want) << r.error.Text();
    if (r.error) {
      // The failures in this table all come before the Tunnel is created, so there is none to hand
      // back. Failures inside build differ: they return a tunnel that has already been closed.
      EXPECT_EQ(r.tunnel, nullptr);
      EXPECT_FALSE(RunningForTests());
      continue;
    }
    EXPECT_EQ(r.tunnel->RouteExclusions(), std::vector<std::string>{c.route});
    // Frees the flag for the next row as well as checking that the close reports no error.
    EXPECT_FALSE(r.tunnel->CloseAndWait());
  }
}

TEST_F(FamilyTest, AMultiplexerThatFailedToBuildAndLeftNothingIsCleanedUp) {
  make_mux_error = base::Error::New("client build failed");
  enginelifetime::StartResult r = family().Start(MieruProfile());
  EXPECT_EQ(r.error, ErrClientNotStarted);
  ASSERT_NE(r.tunnel, nullptr);
  // Nothing was left behind: the close proves it and frees the family for the next start.
  EXPECT_FALSE(r.tunnel->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
  make_mux_error = {};
  enginelifetime::StartResult next = family().Start(MieruProfile());
  EXPECT_FALSE(next.error) << next.error.Text();
}

TEST_F(FamilyTest, AMultiplexerThatFailedAfterDiallingLeavesTheAllocationIncomplete) {
  make_mux_error = base::Error::New("client build failed");
  dial_before_failing = true;  // it dialled an underlay and left it open
  enginelifetime::StartResult r = family().Start(MieruProfile());
  EXPECT_EQ(r.error, ErrClientNotStarted);
  ASSERT_NE(r.tunnel, nullptr);
  // build looks at the live sockets before it closes the tunnel, and records the incomplete
  // allocation then. After the close the count is 0 and the leftover could no longer be noticed.
  const base::Error closed = r.tunnel->CloseAndWait();
  EXPECT_TRUE(base::Is(closed, ErrAllocationIncomplete)) << closed.Text();
  EXPECT_NE(closed.Text().find("Mieru allocation incomplete"), std::string::npos);
  EXPECT_EQ(ownedSockets(r), 0u);  // the socket itself was closed
  EXPECT_TRUE(RunningForTests());
  // With the builder working again, the refusal below can come only from the flag, which a failed
  // close leaves set.
  make_mux_error = {};
  EXPECT_EQ(family().Start(MieruProfile()).error, ErrAlreadyRunning);
}

TEST_F(FamilyTest, AServedClientsFailedCleanupFailsTheCloseForGood) {
  Family f = family({.stream_close = base::Error::New("stream close failed")});
  enginelifetime::StartResult r = f.Start(MieruProfile());
  ASSERT_FALSE(r.error) << r.error.Text();
  auto conn = socket::DialTcp(base::Context(), kLoopback,
                              base::HostPort::Parse(r.tunnel->ProxyAddress())->port);
  ASSERT_TRUE(conn);
  const std::string request =
      *socks5::EncodeRequest({socks5::Command::kConnect, {kLoopback, "", 80}});
  ASSERT_FALSE(conn->Write(span(std::string{5, 1, 0} + request)));
  // 2 bytes of method choice plus 10 of reply. Waiting for all of them ensures that the stream is
  // open before the close, so that its failing close is reached.
  EXPECT_EQ(ReadN(*conn, 12).size(), 12u);
  // The failure travels from the fake stream's close into the cleanup result of ServeConnAndWait,
  // which the client's task records in the network lifetime; closeWork then returns it from
  // Result.
  const base::Error closed = r.tunnel->CloseAndWait();
  EXPECT_TRUE(base::Is(closed, ErrClientSocketCleanup)) << closed.Text();
  EXPECT_EQ(r.tunnel->CloseAndWait(), closed);
  EXPECT_TRUE(RunningForTests());
}

// A connection for the lifetime tests: counts reads, writes and closes (in counts it shares,
// which outlive it); its close fails on demand.
struct Counts {
  // Atomic because a connection may be closed on another thread than the one that reads the
  // counts, as in the late dial test.
  std::atomic<int> reads{0}, writes{0}, closes{0};
};
class CountingConn final : public lifetime::Connection {
 public:
  explicit CountingConn(std::shared_ptr<Counts> counts, base::Error close_result = {})
      : counts_(std::move(counts)), close_result_(std::move(close_result)) {}
  base::Result<size_t> Read(std::span<uint8_t>) override {
    ++counts_->reads;
    return size_t{0};
  }
  // Declaring this overload hides the other Write overloads of the base, which the using
  // declaration below brings back.
  base::Error Write(std::span<const uint8_t>) override {
    ++counts_->writes;
    return {};
  }
  using Stream::Write;
  void CloseWrite() override {}
  void Abort() override {}
  // Counts every call and does not guard against repeats, so a second close passed down by the
  // owner would show up in the count.
  base::Error Close() override {
    ++counts_->closes;
    return close_result_;
  }

 private:
  std::shared_ptr<Counts> counts_;
  base::Error close_result_;
};

TEST(NetworkLifetimeTest, AReadOrWriteAfterTheCloseBeganTouchesNoSocket) {
  std::shared_ptr<NetworkLifetime> network = NetworkLifetime::New();
  auto counts = std::make_shared<Counts>();
  std::shared_ptr<OwnedConn> owned = network->OwnConn(std::make_unique<CountingConn>(counts));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(network->LiveSockets(), 1u);
  EXPECT_FALSE(owned->Close());
  std::array<uint8_t, 8> buf;
  base::Result<size_t> n = owned->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), lifetime::ErrConnectionClosed);
  EXPECT_EQ(owned->Write(span(std::string("x"))), lifetime::ErrConnectionClosed);
  // The counts stay at 0 because the owned connection refuses by itself; the calls never reach the
  // connection underneath.
  EXPECT_EQ(counts->reads.load() + counts->writes.load(), 0);
  EXPECT_EQ(counts->closes.load(), 1);
  EXPECT_FALSE(owned->Close());  // the stored result; not closed again
  EXPECT_EQ(counts->closes.load(), 1);
  EXPECT_EQ(network->LiveSockets(), 0u);
}

TEST(NetworkLifetimeTest, ADialThatCompletesAfterTheCloseBeganIsClosedAtOnce) {
  std::shared_ptr<NetworkLifetime> network = NetworkLifetime::New();
  auto late = std::make_shared<Counts>();
  base::Event dialling;
  std::future<base::Result<std::shared_ptr<lifetime::Connection>>> dial =
      std::async(std::launch::async, [&] {
        return network->Dial(base::Context(), [&](const base::Context& ctx) {
          dialling.Set();
          // The close cancels the dial's context; this dial completes anyway.
          (void)base::Event().Wait(ctx);
          return base::Result<std::unique_ptr<lifetime::Connection>>(
              std::make_unique<CountingConn>(late));
        });
      });
  // Makes sure that the dial is running before the close begins. Otherwise the close could come
  // first, the dial would be refused without being called, and the late completion would go
  // untested.
  ASSERT_FALSE(dialling.Wait(base::Context()));
  EXPECT_EQ(network->DialsInFlight(), 1u);
  network->CloseAndWait();  // waits for the dial in flight
  base::Result<std::shared_ptr<lifetime::Connection>> got = dial.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), lifetime::ErrConnectionClosed);
  EXPECT_EQ(late->closes.load(), 1);
  EXPECT_EQ(network->DialsInFlight(), 0u);
  // After retirement nothing is dialled at all.
  bool opened = false;
  EXPECT_EQ(network
                ->Dial(base::Context(),
                       [&](const base::Context&) {
                         opened = true;
                         // Never reached when the test passes; the null only satisfies the return
                         // type.
                         return base::Result<std::unique_ptr<lifetime::Connection>>(nullptr);
                       })
                .error(),
            lifetime::ErrConnectionClosed);
  EXPECT_FALSE(opened);
}

TEST(NetworkLifetimeTest, CloseResultsAreRecordedAndAFailedSocketStaysOwned) {
  std::shared_ptr<NetworkLifetime> network = NetworkLifetime::New();
  const base::Error failed = base::Error::New("close failed");
  auto counts = std::make_shared<Counts>();
  std::shared_ptr<OwnedConn> bad = network->OwnConn(std::make_unique<CountingConn>(counts, failed));
  std::shared_ptr<OwnedConn> already =
      network->OwnConn(std::make_unique<CountingConn>(counts, lifetime::ErrConnectionClosed));
  // An already closed connection does not count as a failed close, whether the error comes bare or
  // wrapped as here, so the check has to look inside the wrapping.
  std::shared_ptr<OwnedConn> wrapped = network->OwnConn(std::make_unique<CountingConn>(
      counts, base::Wrap(lifetime::ErrConnectionClosed, "close tcp: %w")));
  network->CloseAndWait();
  // Equal to the one real failure, so nothing was joined to it by the other two closes. Only the
  // socket that failed remains owned, which gives the count of 1 below.
  EXPECT_EQ(network->Result(), failed);
  EXPECT_EQ(network->LiveSockets(), 1u);
  EXPECT_EQ(counts->closes.load(), 3);
  // Owned after retirement: closed at once.
  EXPECT_EQ(network->OwnConn(std::make_unique<CountingConn>(counts)), nullptr);
  EXPECT_EQ(counts->closes.load(), 4);
}

TEST(ProtectedNetworkTest, EveryDialIsPinnedOrRefused) {
  std::shared_ptr<NetworkLifetime> network = NetworkLifetime::New();
  enginelifetime::ProtectorHolder holder;
  // Non-blocking, so that the Accept after the refused dial returns at once with nothing instead
  // of waiting for a connection that must not come.
  auto listener = socket::Listener::Listen(kLoopback, 0, {.nonblocking = true});
  ASSERT_TRUE(listener);
  ProtectedNetwork net(network, holder, DefaultPlatform().dial_tcp, base::RealClock());

  std::vector<int64_t> seen;
  holder.Set([&seen](int64_t fd) {
    seen.push_back(fd);
    return false;
  });
  auto refused = net.DialContext(base::Context(), kLoopback, listener->port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrSocketNotProtected);
  EXPECT_EQ(seen.size(), 1u);
  // The protector has to be asked before the connect. If it were asked afterwards, the refused
  // dial would still leave a connection waiting here.
  EXPECT_FALSE(listener->Accept()) << "a refused socket connected";
  EXPECT_EQ(network->LiveSockets(), 0u);

  // The protector installed at the time of each dial decides.
  holder.Set([&seen](int64_t fd) {
    seen.push_back(fd);
    return true;
  });
  auto pinned = net.DialContext(base::Context(), kLoopback, listener->port());
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(network->LiveSockets(), 1u);
  // An empty function removes the protector. The next dial then succeeds without being pinned, and
  // the count of seen sockets stays at 2.
  holder.Set({});
  auto plain = net.DialContext(base::Context(), kLoopback, listener->port());
  ASSERT_TRUE(plain);
  EXPECT_EQ(seen.size(), 2u);
  network->CloseAndWait();
  EXPECT_FALSE(network->Result());
  EXPECT_EQ(network->LiveSockets(), 0u);
}

}  // namespace
}  // namespace quilo::mieru
