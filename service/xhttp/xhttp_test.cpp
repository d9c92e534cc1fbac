/*
 * Checks the companion's life cycle with a fake engine start, then the dialer hook and the real
 * engine start over loopback sockets. The StartTest cases drive a Family through a fake resolver,
 * a fake clock and StandIn, which records the configuration and listener it receives and returns a
 * chosen result. The running flag and the protector belong to the process and outlive a single
 * test, so tests have to put them back.
 */
#include "service/xhttp/xhttp.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"
#include "base/json/json.h"
#include "proxyengine/second/dialer.h"
#include "service/enginelifetime/testing/fake_resolver.h"
#include "service/xhttp/errors.h"
#include "service/xhttp/profile.h"
#include "service/xhttp/testing/kind_state.h"

namespace quilo::xhttp {
namespace {

constexpr const char* kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A complete XHTTP profile with TLS. Tests vary the address, or swap the transport and add Reality
// to get the TCP variant.
server::Server profile(std::string address) {
  server::Server s;
  s.protocol = server::Protocol::kVLESS;
  s.address = std::move(address);
  s.port = 443;
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.transport.type = "xhttp";
  s.transport.path = "/xh";
  s.tls.enabled = true;
  s.tls.server_name = "edge.example.test";
  return s;
}

// Counts the closes it receives rather than hiding repeats, so a count of 1 shows that the tunnel
// itself forwards the close once.
class FakeInstance : public EngineInstance {
 public:
  explicit FakeInstance(base::Error close_result) : close_result_(std::move(close_result)) {}
  base::Error CloseAndWait() override {
    ++closes;
    return close_result_;
  }
  int closes = 0;

 private:
  base::Error close_result_;
};

// A retained start that records what it was given and answers as told.
struct StandIn {
  base::Error start_error;
  bool with_instance = true;
  base::Error close_result;

  std::string format;
  json::Value config;
  uint16_t listener_port = 0;
  std::shared_ptr<FakeInstance> instance;
  int calls = 0;

  // The callable captures this, so the StandIn must outlive the Family that holds it. The
  // listeners are destroyed when the call returns; what remains for the assertions is the recorded
  // port.
  StartRetainedFunc func() {
    return [this](std::string_view f, std::string_view c,
                  std::vector<second::HandedListener> listeners) {
      ++calls;
      format = f;
      config = *json::Parse(c, 1 << 16);
      if (listeners.size() == 1 && listeners[0].tag == kInboundTag) {
        listener_port = listeners[0].listener.port();
      }
      instance = with_instance ? std::make_shared<FakeInstance>(close_result) : nullptr;
      return RetainedStart{instance, start_error};
    };
  }
};

struct StartTest : ::testing::Test {
  // Clears the process-wide flag even after a failed assertion, as a tunnel left open would make
  // later starts report ErrAlreadyRunning.
  void TearDown() override { ReleaseRunningFlagForTests(); }
  Family family() {
    return Family(Options{.resolver = resolver, .clock = &clock, .start_retained = standin.func()});
  }
  std::shared_ptr<enginelifetime::testing::FakeResolver> resolver =
      std::make_shared<enginelifetime::testing::FakeResolver>();
  base::FakeClock clock;
  StandIn standin;
};

TEST_F(StartTest, ARunningTunnelServesTheReservedPortUntilItsClose) {
  // The IPv6 answer comes first, so the expectations below show that the IPv4 one is chosen by
  // family and not by position.
  resolver->Answer("edge.example.test", {"2001:db8::9", "198.51.100.20"});
  Family f = family();
  enginelifetime::StartResult started = f.Start(profile("edge.example.test"));
  ASSERT_FALSE(started.error) << started.error.Text();
  ASSERT_TRUE(started.tunnel);
  EXPECT_TRUE(RunningForTests());

  // The listener handed over is the one the configuration and the proxy address name.
  EXPECT_EQ(standin.format, "json");
  // Zero would mean that the start did not receive exactly one listener with the inbound's tag.
  ASSERT_NE(standin.listener_port, 0);
  const json::Value& inbound = standin.config.Find("inbounds")->Items()[0];
  EXPECT_EQ(*inbound.Find("port")->AsInteger<uint16_t>(), standin.listener_port);
  EXPECT_EQ(started.tunnel->ProxyAddress(), "127.0.0.1:" + std::to_string(standin.listener_port));
  // The resolved IPv4 address replaces the name everywhere.
  const json::Value& vnext =
      standin.config.Find("outbounds")->Items()[0].Find("settings")->Find("vnext")->Items()[0];
  EXPECT_EQ(vnext.Find("address")->AsString(), "198.51.100.20");
  EXPECT_EQ(started.tunnel->RouteExclusions(), std::vector<std::string>{"198.51.100.20/32"});

  // One companion of the kind at a time, whichever entry point.
  server::Server tcp = profile("192.0.2.7");
  tcp.transport = {};
  tcp.tls.reality = server::Reality{kPublicKey, ""};
  EXPECT_EQ(f.StartTCPReality(tcp).error, ErrAlreadyRunning);
  // Still one call: the second start was turned away at the flag, before any engine start.
  EXPECT_EQ(standin.calls, 1);

  std::vector<std::thread> closers;
  // Filled with an error beforehand, so a closer that never stored its result would fail the check
  // below.
  std::vector<base::Error> results(3, ErrCleanupIncomplete);
  for (size_t i = 0; i < results.size(); ++i) {
    closers.emplace_back([&, i] { results[i] = started.tunnel->CloseAndWait(); });
  }
  for (auto& t : closers) t.join();
  for (const base::Error& r : results) EXPECT_FALSE(r);
  // Three concurrent closes reach the instance once, and all three report its success.
  EXPECT_EQ(standin.instance->closes, 1);
  EXPECT_FALSE(RunningForTests());

  // The same profile that was refused above now starts, because the close released the flag.
  enginelifetime::StartResult next = f.StartTCPReality(tcp);
  ASSERT_FALSE(next.error) << next.error.Text();
  EXPECT_EQ(next.tunnel->RouteExclusions(), std::vector<std::string>{"192.0.2.7/32"});
  EXPECT_FALSE(next.tunnel->CloseAndWait());
}

TEST_F(StartTest, FailedStartsHandBackOnlyWhatCouldNotBeClosed) {
  struct Case {
    const char* what;
    base::Error start_error;
    bool with_instance;
    base::Error close_result;
    bool tunnel_back;
  };
  // A text that differs from the fixed error, so the comparison below can tell whether the
  // engine's error was replaced.
  const base::Error engine_error = base::Error::New("engine: no such outbound");
  const Case cases[] = {
      {"no instance", engine_error, false, {}, false},
      {"an instance that closes", engine_error, true, {}, false},
      {"an instance that fails to close", engine_error, true, base::Error::New("busy"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin.start_error = c.start_error;
    standin.with_instance = c.with_instance;
    standin.close_result = c.close_result;
    Family f = family();
    // An IPv6 literal is accepted as the server address, unlike a name with nothing but IPv6
    // answers; its host route is a /128.
    enginelifetime::StartResult started = f.Start(profile("2001:db8::1"));
    EXPECT_EQ(started.error, ErrStartFailed);  // the engine's own text is not passed on
    EXPECT_EQ(started.tunnel != nullptr, c.tunnel_back);
    if (standin.instance) {
      // The failed start has already closed the instance by itself, before the caller sees the
      // result.
      EXPECT_EQ(standin.instance->closes, 1);
    }
    EXPECT_EQ(RunningForTests(), c.tunnel_back);
    if (started.tunnel) {
      EXPECT_EQ(started.tunnel->ProxyAddress(), "");
      EXPECT_EQ(started.tunnel->RouteExclusions(), std::vector<std::string>{"2001:db8::1/128"});
      // The failure is kept: the kind stays blocked.
      EXPECT_EQ(started.tunnel->CloseAndWait(), ErrCleanupFailed);
      // The repeated close returned the stored failure without reaching the instance again, so the
      // count stays at 1.
      EXPECT_EQ(standin.instance->closes, 1);
      EXPECT_EQ(f.Start(profile("192.0.2.7")).error, ErrAlreadyRunning);
    }
    // The last case leaves the flag set on purpose; without this release a case added after it
    // would fail with ErrAlreadyRunning.
    ReleaseRunningFlagForTests();
  }
}

TEST_F(StartTest, UnresolvedServersNeverTouchTheFlag) {
  resolver->Answer("v6only.test", {"2001:db8::5"});
  resolver->Silence("silent.test");
  Family f = family();
  struct Case {
    const char* what;
    server::Server server;
    base::Error want;
  };
  const Case cases[] = {
      {"only IPv6 answers", profile("v6only.test"), ErrNotResolved},
      {"no answer", profile("missing.test"), ErrNotResolved},
      {"invalid profile", profile(""), ErrServerIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enginelifetime::StartResult started = f.Start(c.server);
    EXPECT_EQ(started.error, c.want);
    EXPECT_FALSE(started.tunnel);
    EXPECT_FALSE(RunningForTests());
  }

  enginelifetime::StartResult silent;
  // The start blocks in the lookup until the fake clock moves, so it needs a thread of its own.
  std::thread start([&] { silent = f.Start(profile("silent.test")); });
  // Waits until the lookup is in progress, so that the five seconds pass during it and not before
  // it.
  ASSERT_FALSE(resolver->silent_lookup_waiting().Wait(base::Context()));
  clock.Advance(std::chrono::seconds(5));
  start.join();
  EXPECT_EQ(silent.error, ErrNotResolved);
  EXPECT_FALSE(RunningForTests());
  // Covers all four starts of this test: none of them got as far as the engine.
  EXPECT_EQ(standin.calls, 0);
}

TEST(DialerHook, TheSecondEnginesDialerAsksTheProtector) {
  // Constructing a Family is what installs the dialer hook; the object is then used just to set
  // protectors.
  Family f;
  EXPECT_FALSE(ProtectDialedSocket(5));  // no protector: not pinned, not refused
  f.SetSocketProtector([](int64_t socket) { return socket == 5; });
  EXPECT_FALSE(ProtectDialedSocket(5));
  EXPECT_EQ(ProtectDialedSocket(6), ErrSocketNotProtected);

  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  base::Result<socket::Listener> host =
      socket::Listener::Listen(loopback, 0, {.nonblocking = true});
  ASSERT_TRUE(host);
  std::vector<int64_t> seen;
  f.SetSocketProtector([&seen](int64_t socket) {
    seen.push_back(socket);
    return false;
  });
  auto refused = second::Dialer::System().DialTcp(base::Context(), loopback, host->port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrSocketNotProtected);
  // The hook ran once for the dial, and its refusal came back as the dial's error.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(host->Accept());  // nothing connected

  f.SetSocketProtector(nullptr);
  auto allowed = second::Dialer::System().DialTcp(base::Context(), loopback, host->port());
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_TRUE(host->Accept());
  // Still one entry from the refused dial: the cleared protector was not consulted again.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SecondEngine, ServesTheConfigurationOnTheHandedListener) {
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  server::Server s = profile("198.51.100.20");
  for (bool same_port : {true, false}) {
    SCOPED_TRACE(same_port ? "the configured port" : "another port");
    base::Result<socket::Listener> reserved = socket::Listener::Listen(loopback, 0);
    ASSERT_TRUE(reserved);
    // Flipping the lowest bit always gives a different neighbouring port: 40000 becomes 40001, and
    // 40001 becomes 40000.
    const uint16_t port =
        same_port ? reserved->port() : static_cast<uint16_t>(reserved->port() ^ 1);
    base::Result<std::string> config = RenderEngineConfig(s, port);
    ASSERT_TRUE(config);
    std::vector<second::HandedListener> listeners;
    listeners.push_back({std::string(kInboundTag), std::move(*reserved)});
    RetainedStart r = StartSecondEngine("json", *config, std::move(listeners));
    // The configuration loads; only an inbound of the listener's port takes it.
    ASSERT_TRUE(r.instance);
    // On the mismatched port the instance exists and the error is set too, so it still has to be
    // closed below.
    EXPECT_EQ(base::Is(r.error, second::ErrListenerUnclaimed), !same_port) << r.error.Text();
    EXPECT_FALSE(r.instance->CloseAndWait());
  }
  // Truncated JSON fails before an instance is made, so there is nothing to close.
  EXPECT_FALSE(StartSecondEngine("json", "{", {}).instance);
}

}  // namespace
}  // namespace quilo::xhttp
