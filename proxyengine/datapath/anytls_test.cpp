// The AnyTLS outbound against our AnyTLS peer: streams over pooled sessions on loopback, the
// peer's protocol faults, and HTTPS through the engine in namespaces.
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/datapath/testing/loopback_peer.h"
#include "testing/anytlsserver/anytlsserver.h"

namespace quilo::datapath {
namespace {

using testing::kLoopback;

// Gives each test a server and an outbound that share the password "any-pass", so login fails only
// where a test passes another one. The echo target and the certificates come from the base
// fixture.
class AnyTlsTest : public testing::LoopbackPeerTest {
 protected:
  // Returns null after a recorded failure, because a fatal gtest assertion cannot be used in a
  // function that returns a value. Callers therefore assert on the result before they read its
  // port.
  std::unique_ptr<anytlsserver::Server> startServer(anytlsserver::Fault fault = {},
                                                    std::string scheme = "") {
    anytlsserver::Server::Options o;
    o.address = kLoopback;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.password = "any-pass";
    o.padding_scheme = std::move(scheme);
    o.fault = fault;
    auto s = anytlsserver::Server::Start(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // Dials whatever port the server reports. Like startServer it returns null on failure, having
  // recorded the error text.
  std::unique_ptr<Outbound> outbound(uint16_t port, std::string password = "any-pass") {
    AnyTlsSettings s;
    s.server = {"127.0.0.1", port};
    s.password = base::Secret(std::move(password));
    s.tls = testTls();
    // The settings hold a plain pointer, which stays valid because the fixture outlives the
    // outbound, a local of the test body.
    s.clock = &clock_;
    auto o = NewAnyTls("proxy", std::move(s), env());
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }

  // Idle time passes for the outbound only when a test advances this clock, so no test has to
  // sleep.
  base::FakeClock clock_;
};

TEST_F(AnyTlsTest, StreamsReuseAnIdleSessionUntilItTimesOut) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto out = outbound(server->port());
  ASSERT_TRUE(out);
  const std::string big(200 * 1024, 'q');  // more than one frame and past the shaped packets
  // Each stream is destroyed at the end of its pass, which leaves the session idle for the next
  // dial. If the streams outlived the loop body, three dials would need more than one session.
  for (const std::string& text : {std::string("first"), big, std::string("third")}) {
    auto s = out->Dial(base::Context::Background(), echo_.destination());
    ASSERT_TRUE(s) << s.error().Text();
    auto got = RoundTrip(**s, text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, text);
  }
  EXPECT_EQ(server->Sessions(), 1);
  EXPECT_EQ(server->Streams(), 3);
  // The session's first packets were shaped: padding arrived in waste frames.
  EXPECT_GT(server->WasteBytes(), 0);

  // The settings name no idle limit, so the 31 seconds are measured against the outbound's own
  // default.
  clock_.Advance(std::chrono::seconds(31));
  auto s = out->Dial(base::Context::Background(), echo_.destination());
  ASSERT_TRUE(s);
  auto got = RoundTrip(**s, "after the idle time");
  ASSERT_TRUE(got) << got.error().Text();
  // The count is cumulative: the session of the first three streams plus the one opened after the
  // jump.
  EXPECT_EQ(server->Sessions(), 2);
  EXPECT_EQ(server->Refused(), 0);
}

// Both streams are held open together, so the second dial finds no idle session to take and has to
// open its own.
TEST_F(AnyTlsTest, TwoStreamsAtOnceTakeTwoSessions) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto out = outbound(server->port());
  auto a = out->Dial(base::Context::Background(), echo_.destination());
  auto b = out->Dial(base::Context::Background(), echo_.destination());
  ASSERT_TRUE(a && b);
  // The later stream is used first, which shows that it does not wait for the earlier one to
  // finish.
  auto got_b = RoundTrip(**b, "bee");
  auto got_a = RoundTrip(**a, "ay");
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(*got_a, "ay");
  EXPECT_EQ(*got_b, "bee");
  EXPECT_EQ(server->Sessions(), 2);
}

TEST_F(AnyTlsTest, TheServersPaddingSchemeIsUsedForLaterSessions) {
  // What matters is that this differs from the scheme the outbound starts with. The test counts
  // how often it is sent and does not check packet sizes.
  const std::string scheme = "stop=3\n0=60-60\n1=900-900\n2=100-200,c,300-300\n";
  auto server = startServer({}, scheme);
  ASSERT_TRUE(server);
  auto out = outbound(server->port());
  for (int i = 0; i < 2; ++i) {
    {
      // The inner block closes the stream before the clock moves, so the session is already idle
      // when the minute passes.
      auto s = out->Dial(base::Context::Background(), echo_.destination());
      ASSERT_TRUE(s);
      // The round trip makes the client read from the session, which is its chance to take in the
      // scheme the server sends.
      ASSERT_TRUE(RoundTrip(**s, "x"));
    }
    clock_.Advance(std::chrono::minutes(1));  // the next dial needs a new session
  }
  // Checked first because one reused session could also account for a single sent scheme.
  EXPECT_EQ(server->Sessions(), 2);
  // The first session named the default scheme and was sent the server's; the second named it.
  EXPECT_EQ(server->SchemesSent(), 1);
}

TEST_F(AnyTlsTest, APeerThatBreaksTheProtocolEndsThatStreamWithAClearError) {
  // One way for a session to go wrong, with a piece of text that its error must contain. Each case
  // has either a bad password or a server fault, not both.
  struct Case {
    const char* what;
    anytlsserver::Fault fault;
    std::string password;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"wrong password", anytlsserver::Fault::kNone, "wrong", "session closed"},
      {"truncated frame", anytlsserver::Fault::kTruncatedFrame, "any-pass", "frame truncated"},
      {"bad padding scheme", anytlsserver::Fault::kBadPaddingScheme, "any-pass", "padding scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = startServer(c.fault);
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), c.password);
    auto s = out->Dial(base::Context::Background(), echo_.destination());
    // The dial succeeds even in the broken cases; the fault comes to light in the first exchange.
    ASSERT_TRUE(s) << s.error().Text();
    auto got = RoundTrip(**s, "hello");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrProtocol)) << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.error_part), std::string::npos) << got.error().Text();
    // Gives the stream back first. While it was held, a new session would be opened simply because
    // the old one was busy, and the check below would prove nothing.
    s->reset();
    // The broken session is not reused: the next dial opens a new one.
    auto again = out->Dial(base::Context::Background(), echo_.destination());
    ASSERT_TRUE(again);
    // The server still has the same fault, or the outbound the same password, so this exchange
    // fails as well.
    EXPECT_FALSE(RoundTrip(**again, "again"));
    // Depending on the case a connection counts as a session or as refused, so the sum of 2 means
    // one connection for each dial.
    EXPECT_EQ(server->Sessions() + server->Refused(), 2);
  }
}

// The session is sound here and only the target is bad, so the error kind is ErrDial and not
// ErrProtocol. It too arrives with the first exchange, after a dial that succeeded.
TEST_F(AnyTlsTest, AnUnreachableTargetIsADialError) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto out = outbound(server->port());
  // No address is given, so the server gets the name to resolve. Names under .example are reserved
  // and do not resolve.
  auto s = out->Dial(base::Context::Background(), Destination{{}, "nowhere.example", 443});
  ASSERT_TRUE(s);
  auto got = RoundTrip(**s, "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrDial)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("target unreachable"), std::string::npos);
}

TEST(AnyTlsSettingsTest, RefusesWithoutTlsOrPassword) {
  AnyTlsSettings s;
  s.server = {"127.0.0.1", 443};
  s.password = base::Secret("p");
  EXPECT_FALSE(NewAnyTls("proxy", s, DialEnv{}));
  // With TLS now on, only the changed password can make the second call fail.
  s.tls.enabled = true;
  s.password = base::Secret("");
  EXPECT_FALSE(NewAnyTls("proxy", s, DialEnv{}));
}

using AnyTlsEngineTest = testing::EngineTest;

// HTTPS from the client namespace through the engine and the peer, to an IPv4 and an IPv6
// server: the server sees the peer's address.
TEST_F(AnyTlsEngineTest, CarriesHttpsToBothFamilies) {
  const base::IpAddress peer = link_->peer_address;
  ASSERT_NO_FATAL_FAILURE(startHttps6());

  // Declared outside the lambda so that it outlives the call that starts it in the peer's
  // namespace. A failed start leaves it null, and the assertion after the call ends the test.
  std::unique_ptr<anytlsserver::Server> server;
  (void)link_->peer.Run([&] {
    anytlsserver::Server::Options o;
    o.address = peer;
    o.port = 8443;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.password = "any-pass";
    auto s = anytlsserver::Server::Start(o);
    if (s) server = std::move(*s);
  });
  ASSERT_TRUE(server);
  OutboundConfig o;
  o.type = "anytls";
  AnyTlsSettings s;
  s.server = {peer.String(), 8443};
  s.password = base::Secret("any-pass");
  s.tls.enabled = true;
  s.tls.server_name = "test.example";
  o.settings = s;
  // startEngine returns an error, so false means that it started.
  ASSERT_FALSE(startEngine(testing::builderConfig(o, peer.String())));
  EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
  ASSERT_EQ(servers_[0]->Peers().size(), 1u);
  // Seeing the peer's address and not the client's proves that the request went through the proxy.
  EXPECT_EQ(servers_[0]->Peers()[0], peer.String());
  auto got6 =
      peers::Sh(link_->client, "curl -sS --max-time 60 --interface " + std::string(testing::kTun) +
                                   " --cacert " + certs6_.ca_file + " https://[2001:2::2]/");
  EXPECT_TRUE(got6 && *got6 == "hello from the test server\n")
      << (got6 ? *got6 : got6.error().Text());
  auto peers6 = https6_->Peers();
  ASSERT_EQ(peers6.size(), 1u);
  // The source equals the address in the URL because the peer connects from the host that runs the
  // server.
  EXPECT_EQ(peers6[0], "2001:2::2");
  // A lower bound, since the engine may open streams besides those of the two fetches.
  EXPECT_GE(server->Streams(), 2);
  EXPECT_EQ(server->Refused(), 0);
}

}  // namespace
}  // namespace quilo::datapath
