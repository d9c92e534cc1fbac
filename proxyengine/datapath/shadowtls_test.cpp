// The ShadowTLS outbound against our ShadowTLS peer: the handshake with a site of ours, the
// stream to a backend, the peer's protocol faults, and Shadowsocks 2022 dialled through it in the
// engine in namespaces.
#include <gtest/gtest.h>

#include "proxyengine/datapath/engine.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/datapath/testing/loopback_peer.h"
#include "testing/netns/netns.h"
#include "testing/shadowtlsserver/shadowtlsserver.h"

namespace quilo::datapath {
namespace {

using testing::kLoopback;

// Sets up three parties on loopback: the HTTPS site that takes part in the handshake, the
// ShadowTLS server in front of it, and the echo server that is its backend.
class ShadowTlsTest : public testing::LoopbackPeerTest {
 protected:
  void SetUp() override {
    LoopbackPeerTest::SetUp();
    // HttpsServer::Start wants a namespace to run in; these tests stay in the one they were
    // started in.
    auto here = netns::NetNamespace::OfCallingThread();
    ASSERT_TRUE(here);
    here_ = std::make_unique<netns::NetNamespace>(std::move(*here));
    peers::HttpsServer::Options o;
    o.address = kLoopback;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.concurrent = true;
    auto site = peers::HttpsServer::Start(*here_, o);
    ASSERT_TRUE(site) << site.error().Text();
    site_ = std::move(*site);
  }

  // Needs site_ from SetUp, whose port it passes on. A failed start is recorded as a non-fatal
  // failure and returns null, so callers assert on the pointer before using it.
  std::unique_ptr<shadowtlsserver::Server> startServer(shadowtlsserver::Fault fault = {}) {
    shadowtlsserver::Server::Options o;
    o.address = kLoopback;
    o.password = "shadow-pass";
    o.site_address = kLoopback;
    o.site_port = site_->port();
    o.backend_address = kLoopback;
    o.backend_port = echo_.port();
    o.fault = fault;
    auto s = shadowtlsserver::Server::Start(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // The default password is the one startServer sets; a test passes another to play a client the
  // server does not know.
  std::unique_ptr<Outbound> outbound(uint16_t port, std::string password = "shadow-pass",
                                     std::string fingerprint = "") {
    ShadowTlsSettings s;
    s.server = {"127.0.0.1", port};
    s.password = base::Secret(std::move(password));
    s.tls = testTls();
    s.tls.fingerprint = std::move(fingerprint);
    auto o = NewShadowTls("proxy-shadowtls", std::move(s), env());
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }

  std::unique_ptr<netns::NetNamespace> here_;
  std::unique_ptr<peers::HttpsServer> site_;
};

TEST_F(ShadowTlsTest, TheStreamReachesTheBackendAfterTheSitesHandshake) {
  // The library's own hello, and a browser's shape on our TLS 1.3 client, which must carry the
  // authenticated session id just the same.
  for (const char* fingerprint : {"", "chrome"}) {
    SCOPED_TRACE(fingerprint);
    // A new server for each fingerprint starts its counters afresh, so the counts below cover just
    // this round.
    auto server = startServer();
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), "shadow-pass", fingerprint);
    ASSERT_TRUE(out);
    // A TLS record holds at most 16384 bytes of plaintext, so 102400 bytes need at least seven.
    const std::string big(100 * 1024, 's');  // several records each way
    for (const std::string& text : {std::string("hello backend"), big}) {
      auto s = out->Dial(base::Context::Background(), echo_.destination());
      ASSERT_TRUE(s) << s.error().Text();
      auto got = RoundTrip(**s, text);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, text);
    }
    // Each text is sent over a Dial of its own, hence two served connections. None may have been
    // relayed, which is how the server counts clients it did not recognise.
    EXPECT_EQ(server->Served(), 2);
    EXPECT_EQ(server->Relayed(), 0);
  }
}

TEST_F(ShadowTlsTest, APeerThatBreaksTheProtocolEndsThatConnectionWithAClearError) {
  struct Case {
    const char* what;
    shadowtlsserver::Fault fault;
    std::string password;
    // Tells where the fault must show: in Dial itself, or only in the round trip after a handshake
    // that succeeded.
    bool dial_fails;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      // The server does not know the hello: the site answers directly, untagged.
      {"wrong password", shadowtlsserver::Fault::kNone, "other-pass", true, "not relayed"},
      {"not a shadowtls server", shadowtlsserver::Fault::kPlainRelay, "shadow-pass", true,
       "not relayed"},
      {"bad tag", shadowtlsserver::Fault::kBadTag, "shadow-pass", false, "failed its check"},
      {"truncated record", shadowtlsserver::Fault::kTruncated, "shadow-pass", false,
       "record truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = startServer(c.fault);
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), c.password);
    auto s = out->Dial(base::Context::Background(), echo_.destination());
    base::Error err;
    // A dial that succeeds is not the end of the case: the fault must then surface in the first
    // exchange, and its error goes through the same checks as a dial error.
    if (s) {
      EXPECT_FALSE(c.dial_fails);
      auto got = RoundTrip(**s, "hello");
      ASSERT_FALSE(got);
      err = got.error();
    } else {
      EXPECT_TRUE(c.dial_fails);
      err = s.error();
      // When the dial fails the server must have passed the connection to the site and never to
      // the backend.
      EXPECT_EQ(server->Relayed(), 1);
      EXPECT_EQ(server->Served(), 0);
    }
    // Whatever the stage, the error must be marked ErrProtocol and its text must name the
    // particular fault, so that one failure is not taken for another.
    EXPECT_TRUE(base::Is(err, ErrProtocol)) << err.Text();
    EXPECT_NE(err.Text().find(c.error_part), std::string::npos) << err.Text();
  }
}

TEST(ShadowTlsSettingsTest, RefusesWithoutTlsOrPassword) {
  ShadowTlsSettings s;
  s.server = {"127.0.0.1", 443};
  s.password = base::Secret("p");
  // TLS is still off here, while the server and password are set.
  EXPECT_FALSE(NewShadowTls("t", s, DialEnv{}));
  // With TLS turned on, the second refusal can only come from the password changed on the next
  // line.
  s.tls.enabled = true;
  s.password = base::Secret("");
  EXPECT_FALSE(NewShadowTls("t", s, DialEnv{}));
}

using ShadowTlsEngineTest = testing::EngineTest;

// The chain the builder writes: Shadowsocks 2022 dialled through ShadowTLS, whose site is the
// peer's own HTTPS server; HTTPS to an IPv4 and an IPv6 server through it.
TEST_F(ShadowTlsEngineTest, CarriesShadowsocksThroughTheDetourToBothFamilies) {
  const base::IpAddress peer = link_->peer_address;
  // startHttps6 asserts inside a helper, which ends only the helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(startHttps6());

  // What the builder writes for the inner profile: the server's key, then the user's.
  const std::string key =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:HxwdHh8ZGhscFRYXGBESExQNDg8QCQoLDAUGBwgBAgM=";
  // The camouflage site: an HTTPS server of its own, so the fixture's servers count only what
  // came through the tunnel.
  peers::HttpsServer::Options so;
  // The parts are tied together by port: the ShadowTLS server listens on 8443, shows the site on
  // 8444 and hands its streams to Shadowsocks on 8390. The numbers recur in the options and
  // settings below and must agree.
  so.address = peer;
  so.port = 8444;
  so.cert_file = certs_.cert_file;
  so.key_file = certs_.key_file;
  so.concurrent = true;
  auto site = peers::HttpsServer::Start(link_->peer, so);
  ASSERT_TRUE(site);
  auto ss = peers::Ss2022Server::Start(link_->peer, peer, 8390, "2022-blake3-aes-256-gcm", key);
  ASSERT_TRUE(ss) << ss.error().Text();
  std::unique_ptr<shadowtlsserver::Server> server;
  (void)link_->peer.Run([&] {
    // This Start takes no namespace argument, so it runs inside the peer's through Run: a socket
    // belongs to the network namespace of the thread that creates it. A failed start leaves server
    // null, which the assertion after the call catches.
    shadowtlsserver::Server::Options o;
    o.address = peer;
    o.port = 8443;
    o.password = "shadow-pass";
    o.site_address = peer;
    o.site_port = 8444;
    o.backend_address = peer;
    o.backend_port = 8390;
    auto s = shadowtlsserver::Server::Start(o);
    if (s) server = std::move(*s);
  });
  ASSERT_TRUE(server);

  OutboundConfig inner;
  inner.type = "shadowsocks";
  // Must equal the tag of the ShadowTLS outbound added below, as the detour is named by tag.
  inner.detour = "proxy-shadowtls";
  inner.settings =
      ShadowsocksSettings{{peer.String(), 8390}, "2022-blake3-aes-256-gcm", base::Secret(key)};
  RunConfig c = testing::builderConfig(inner, peer.String());
  OutboundConfig shadow;
  shadow.type = "shadowtls";
  shadow.tag = "proxy-shadowtls";
  ShadowTlsSettings s;
  s.server = {peer.String(), 8443};
  s.password = base::Secret("shadow-pass");
  s.tls.enabled = true;
  // The TLS name the client asks for; the site answers that handshake with the fixture's
  // certificate.
  s.tls.server_name = "test.example";
  shadow.settings = s;
  c.outbounds.push_back(shadow);
  // startEngine returns an error, so false means it started.
  ASSERT_FALSE(startEngine(std::move(c)));

  EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
  ASSERT_EQ(servers_[0]->Peers().size(), 1u);
  // The web server sees the peer's own address as the client, because the Shadowsocks server there
  // opened the connection. A request that had gone round the tunnel would show the client's
  // address.
  EXPECT_EQ(servers_[0]->Peers()[0], peer.String());
  // curl is bound to the TUN interface, so the request has to enter the engine and cannot leave by
  // another route.
  auto got6 =
      peers::Sh(link_->client, "curl -sS --max-time 60 --interface " + std::string(testing::kTun) +
                                   " --cacert " + certs6_.ca_file + " https://[2001:2::2]/");
  EXPECT_TRUE(got6 && *got6 == "hello from the test server\n")
      << (got6 ? *got6 : got6.error().Text());
  auto peers6 = https6_->Peers();
  ASSERT_EQ(peers6.size(), 1u);
  // As with IPv4, the address seen is the peer's own, here the same one the URL names.
  EXPECT_EQ(peers6[0], "2001:2::2");
  // The two fetches need at least one connection each. The count is a lower bound, so further
  // connections through the tunnel do not fail the test.
  EXPECT_GE(server->Served(), 2);
  // No connection may have fallen through to the site, and the Shadowsocks server must not have
  // refused any, so both layers accepted the client's keys throughout.
  EXPECT_EQ(server->Relayed(), 0);
  EXPECT_GE((*ss)->Served(), 2);
  EXPECT_EQ((*ss)->Refused(), 0);
}

}  // namespace
}  // namespace quilo::datapath
