// The Snell outbound against our Snell peer: each disguise on loopback, the peer's protocol
// faults, and HTTPS through the engine in namespaces.
#include <gtest/gtest.h>

#include "proxyengine/datapath/engine.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/datapath/testing/loopback_peer.h"
#include "testing/snellserver/snellserver.h"

namespace quilo::datapath {
namespace {

using testing::kLoopback;

// The two helpers' defaults agree on key and user, so a test passes only the values it wants to
// differ. The disguise has no default and goes to each side separately, which lets a test mismatch
// them.
class SnellTest : public testing::LoopbackPeerTest {
 protected:
  std::unique_ptr<snellserver::Server> startServer(std::string obfs,
                                                   snellserver::Fault fault = {}) {
    snellserver::Server::Options o;
    // No port is set here, so tests read the one in use from server->port().
    o.address = kLoopback;
    o.psk = "snell-psk";
    o.userkey = "user-1";
    o.obfs_mode = std::move(obfs);
    o.fault = fault;
    auto s = snellserver::Server::Start(o);
    // A fatal assertion cannot be used in a function that returns a value, so a failed start is
    // recorded here and returned as null; callers assert on the pointer before using it.
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  std::unique_ptr<Outbound> outbound(uint16_t port, std::string obfs, std::string psk = "snell-psk",
                                     std::string userkey = "user-1") {
    SnellSettings s;
    s.server = {"127.0.0.1", port};
    s.psk = base::Secret(std::move(psk));
    s.userkey = std::move(userkey);
    s.obfs_mode = std::move(obfs);
    s.obfs_host = "obfs.example";
    auto o = NewSnell("proxy", std::move(s), env());
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }
};

TEST_F(SnellTest, EachDisguiseCarriesTheStream) {
  // At 102400 bytes this is more than a 16-bit length can express, unlike the 11-byte text sent
  // before it.
  const std::string big(100 * 1024, 'n');
  for (const char* obfs : {"off", "http", "tls"}) {
    SCOPED_TRACE(obfs);
    auto server = startServer(obfs);
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), obfs);
    ASSERT_TRUE(out);
    for (const std::string& text : {std::string("hello snell"), big}) {
      // Each text gets a stream of its own, so one server sees two dials.
      auto s = out->Dial(base::Context::Background(), echo_.destination());
      ASSERT_TRUE(s) << s.error().Text();
      auto got = RoundTrip(**s, text);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, text);
    }
    // The server is new for each disguise, so the count covers only the two texts of this round.
    EXPECT_EQ(server->Served(), 2);
    EXPECT_EQ(server->Refused(), 0);
  }
}

TEST_F(SnellTest, APeerThatBreaksTheProtocolEndsThatStreamWithAClearError) {
  struct Case {
    const char* what;
    std::string server_obfs, client_obfs;
    snellserver::Fault fault;
    std::string psk, userkey;
    base::Error sentinel;
    std::string error_part;
  };
  // Each row departs from a working setup in one respect: the key, the user, the peer's behaviour
  // or the disguise. Four rows share ErrProtocol, so error_part is what tells their causes apart.
  const std::vector<Case> cases = {
      {"wrong psk", "off", "off", {}, "other", "user-1", ErrProtocol, "closed before answering"},
      {"wrong user key", "off", "off", {}, "snell-psk", "user-2", ErrDial, "unknown user"},
      {"bad chunk", "tls", "tls", snellserver::Fault::kBadChunk, "snell-psk", "user-1", ErrProtocol,
       "failed to open"},
      {"truncated chunk", "http", "http", snellserver::Fault::kTruncatedChunk, "snell-psk",
       "user-1", ErrProtocol, "truncated"},
      {"disguise the server does not wear",
       "off",
       "http",
       {},
       "snell-psk",
       "user-1",
       ErrProtocol,
       "closed before its obfs http answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = startServer(c.server_obfs, c.fault);
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), c.client_obfs, c.psk, c.userkey);
    auto s = out->Dial(base::Context::Background(), echo_.destination());
    // Dial succeeds in every row, even for the unknown user that ends in ErrDial; the failure has
    // to surface in RoundTrip.
    ASSERT_TRUE(s) << s.error().Text();
    auto got = RoundTrip(**s, "hello");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.error_part), std::string::npos) << got.error().Text();
  }
}

TEST(SnellSettingsTest, RefusesVersionsObfsModesAndAnEmptyPsk) {
  SnellSettings s;
  s.server = {"127.0.0.1", 443};
  s.psk = base::Secret("p");
  // The unchanged settings must be accepted first, or the refusals below would prove nothing about
  // the one field each copy changes.
  EXPECT_TRUE(NewSnell("t", s, DialEnv{}));
  for (int64_t v : {0, 5, 6}) {
    SnellSettings bad = s;
    bad.version = v;
    EXPECT_FALSE(NewSnell("t", bad, DialEnv{})) << v;
  }
  SnellSettings obfs = s;
  // Mode names are case-sensitive: "tls" works in the tests above, "TLS" is refused.
  obfs.obfs_mode = "TLS";
  EXPECT_FALSE(NewSnell("t", obfs, DialEnv{}));
  SnellSettings empty = s;
  empty.psk = base::Secret("");
  EXPECT_FALSE(NewSnell("t", empty, DialEnv{}));
}

using SnellEngineTest = testing::EngineTest;

TEST_F(SnellEngineTest, CarriesHttpsToBothFamilies) {
  const base::IpAddress peer = link_->peer_address;
  // A fatal failure inside a helper only leaves the helper; the macro makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(startHttps6());
  std::unique_ptr<snellserver::Server> server;
  (void)link_->peer.Run([&] {
    snellserver::Server::Options o;
    o.address = peer;
    o.port = 6333;
    o.psk = "snell-psk";
    o.obfs_mode = "tls";
    // Started inside the peer's namespace so that it listens there. The result leaves through the
    // captured pointer, which stays null on failure and is asserted after Run.
    auto s = snellserver::Server::Start(o);
    if (s) server = std::move(*s);
  });
  ASSERT_TRUE(server);
  OutboundConfig o;
  o.type = "snell";
  SnellSettings s;
  s.server = {peer.String(), 6333};
  s.psk = base::Secret("snell-psk");
  s.obfs_mode = "tls";
  s.obfs_host = "obfs.example";
  o.settings = s;
  ASSERT_FALSE(startEngine(testing::builderConfig(o, peer.String())));
  EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
  ASSERT_EQ(servers_[0]->Peers().size(), 1u);
  // The HTTPS server must see the peer's address, which shows the request came by way of the Snell
  // server.
  EXPECT_EQ(servers_[0]->Peers()[0], peer.String());
  auto got6 =
      peers::Sh(link_->client, "curl -sS --max-time 60 --interface " + std::string(testing::kTun) +
                                   " --cacert " + certs6_.ca_file + " https://[2001:2::2]/");
  EXPECT_TRUE(got6 && *got6 == "hello from the test server\n")
      << (got6 ? *got6 : got6.error().Text());
  EXPECT_EQ(https6_->Peers().size(), 1u);
  // One stream for each address family, so both fetches went through Snell.
  EXPECT_EQ(server->Served(), 2);
  EXPECT_EQ(server->Refused(), 0);
}

}  // namespace
}  // namespace quilo::datapath
