// The engine in network namespaces (the fixture is in testing/engine_fixture.h).
#include "proxyengine/datapath/engine.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/scope_guard.h"
#include "platform/dnsclient/client.h"
#include "platform/socket/poller.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/dns.h"
#include "proxyengine/datapath/instance.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "testing/fakedns/fake_dns.h"
#include "testing/peers/peers.h"
#include "testing/testos/testos.h"
#include "testing/realityserver/realityserver.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::datapath {
namespace {

using testing::askDns;
using testing::builderConfig;
using testing::EngineTest;
using testing::kHttpsPort;
using testing::kTun;
using testos::Footprint;

// Leaving user and pass empty gives an outbound without credentials, as the cases against a
// microsocks started without a user need. The tag and detour stay empty here; callers hand the
// result to builderConfig rather than to the engine directly.
OutboundConfig socksOutbound(const base::IpAddress& peer, uint16_t port, std::string user = "",
                             std::string pass = "") {
  OutboundConfig o;
  o.type = "socks";
  SocksSettings s;
  s.server = {peer.String(), port};
  s.username = std::move(user);
  s.password = base::Secret(std::move(pass));
  o.settings = s;
  return o;
}

TEST_F(EngineTest, SocksCarriesHttpsDnsAndPrivateGoesDirect) {
  // An assertion rather than a skip: a machine without the program fails the test, so absent
  // coverage cannot pass unnoticed.
  ASSERT_TRUE(peers::HaveProgram("microsocks"));
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080, "quilo", "pw");
  ASSERT_TRUE(socks) << socks.error().Text();
  // startEngine returns a base::Error, which tests true when it holds a failure, so ASSERT_FALSE
  // means the engine started. The tests that expect a refusal use the opposite check.
  ASSERT_FALSE(startEngine(builderConfig(
      socksOutbound(link_->peer_address, 1080, "quilo", "pw"), link_->peer_address.String())));

  // Through the peer: the test server sees the proxy's address, not the client's.
  EXPECT_EQ(fetch(link_->peer_address.String()), "hello from the test server\n");
  // The count is asserted before the element is read, because an EXPECT would go on and index an
  // empty vector. Exactly one also shows that a single fetch made a single connection to the
  // server.
  ASSERT_EQ(servers_[0]->Peers().size(), 1u);
  EXPECT_EQ(servers_[0]->Peers()[0], link_->peer_address.String());

  // A private destination goes direct: the server sees the client's own address.
  EXPECT_EQ(fetch(private_.String()), "hello from the test server\n");
  // servers_[1] keeps its own list of peers, so one entry here belongs to this second fetch and
  // cannot be the proxied one recorded by servers_[0].
  ASSERT_EQ(servers_[1]->Peers().size(), 1u);
  EXPECT_EQ(servers_[1]->Peers()[0], "fd51:3e7c::1");
}

OutboundConfig httpOutbound(const base::IpAddress& peer, uint16_t port) {
  OutboundConfig o;
  o.type = "http";
  HttpSettings s;
  s.server = {peer.String(), port};
  o.settings = s;
  return o;
}

// The outbounds dial their peer by IP address, so the TLS name has to be given separately. Every
// TLS outbound in these tests shares this one.
TlsOutboundSettings testTls() {
  TlsOutboundSettings t;
  t.enabled = true;
  t.server_name = "test.example";
  return t;
}

// Every outbound type reaches the test server through its peer: the server sees the peer's
// address, and the answer comes back to the client.
TEST_F(EngineTest, EachOutboundCarriesHttpsThroughItsPeer) {
  const base::IpAddress peer = link_->peer_address;
  const std::string kUuid = "7f3c1e52-9a4b-4c1d-8e2f-0a1b2c3d4e5f";
  // Declared ahead of the cases because their lambdas capture it by reference, and because the
  // server must outlive the loop for its counters to be read at the end.
  std::unique_ptr<vlessserver::Server> vless;
  struct Case {
    std::string what;
    std::string program;
    std::function<base::Result<peers::Process>()> start_peer;
    std::function<OutboundConfig()> outbound;
  };
  // Both the peer and the outbound are made by functions, not values, so that nothing starts until
  // the loop reaches its case. That lets several cases share a port, as the four ss-server methods
  // do with 8388.
  std::vector<Case> cases = {
      {"socks without credentials", "microsocks",
       [&] { return peers::StartMicrosocks(link_->peer, *dir_, peer, 1081); },
       [&] { return socksOutbound(peer, 1081); }},
      {"http", "tinyproxy", [&] { return peers::StartTinyproxy(link_->peer, *dir_, peer, 8888); },
       [&] { return httpOutbound(peer, 8888); }},
  };
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    // method is captured by value: the loop variable is gone by the time the lambdas run, while
    // the names captured by reference belong to the whole test.
    cases.push_back({std::string("shadowsocks ") + method, "ss-server",
                     [&, method] {
                       return peers::StartSsServer(link_->peer, *dir_, peer, 8388, method, "s3cret");
                     },
                     [&, method] {
                       OutboundConfig o;
                       o.type = "shadowsocks";
                       ShadowsocksSettings s;
                       s.server = {peer.String(), 8388};
                       s.method = method;
                       s.password = base::Secret("s3cret");
                       o.settings = s;
                       return o;
                     }});
  }
  // One slot for all the 2022 methods: each case replaces the server of the case before it, so
  // after the loop it holds the last one started, the ChaCha20 server.
  std::unique_ptr<peers::Ss2022Server> ss2022;
  for (const auto& [method, key] :
       std::vector<std::pair<std::string, std::string>>{
           {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
           {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
           {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}) {
    cases.push_back({"shadowsocks " + method, "",
                     [&, method, key]() -> base::Result<peers::Process> {
                       // The previous server is destroyed before the new one starts, since both
                       // use port 8390. Assigning over it later would leave the old server holding
                       // the port while the new one tries to bind it.
                       ss2022.reset();
                       auto s = peers::Ss2022Server::Start(link_->peer, peer, 8390, method, key);
                       if (!s) return base::Fail(s.error());
                       ss2022 = std::move(*s);
                       // There is no child process to return for a server that runs in this
                       // process, so success is told by a failed Result carrying an empty error. A
                       // real failure carries a non-empty one, and the loop tells the two apart.
                       return base::Fail(base::Error());
                     },
                     [&, method, key] {
                       OutboundConfig o;
                       o.type = "shadowsocks";
                       ShadowsocksSettings s;
                       s.server = {peer.String(), 8390};
                       s.method = method;
                       s.password = base::Secret(key);
                       o.settings = s;
                       return o;
                     }});
  }
  cases.push_back({"trojan", "trojan",
                   [&] { return peers::StartTrojan(link_->peer, *dir_, peer, 4443, "tr0jan", certs_); },
                   [&] {
                     OutboundConfig o;
                     o.type = "trojan";
                     TrojanSettings s;
                     s.server = {peer.String(), 4443};
                     s.password = base::Secret("tr0jan");
                     s.tls = testTls();
                     o.settings = s;
                     return o;
                   }});
  cases.push_back({"vless", "",
                   [&]() -> base::Result<peers::Process> {
                     // The same convention as for the 2022 servers: the server itself goes to
                     // vless, and the empty error reports that it started.
                     auto v = startVless(4444, kUuid);
                     if (!v) return base::Fail(v.error());
                     vless = std::move(*v);
                     return base::Fail(base::Error());
                   },
                   [&] {
                     OutboundConfig o;
                     o.type = "vless";
                     VlessSettings s;
                     s.server = {peer.String(), 4444};
                     s.uuid = kUuid;
                     s.tls = testTls();
                     o.settings = s;
                     return o;
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.program.empty()) {
      ASSERT_TRUE(peers::HaveProgram(c.program));
    }
    // proc stays in scope for the whole iteration, so a peer program is held until its engine has
    // been closed, and is released before the next case starts its own peer.
    auto proc = c.start_peer();
    if (!proc) {
      // A failed Result is accepted here only when its error is empty, which is how the in-process
      // peers report success.
      ASSERT_FALSE(proc.error()) << proc.error().Text();
    }
    // servers_[0] serves every case and its list keeps growing, so each case compares with the
    // length it found: the first goes from 0 to 1, the second from 1 to 2. An exact count would
    // catch a connection made twice.
    size_t seen = servers_[0]->Peers().size();
    ASSERT_FALSE(startEngine(builderConfig(c.outbound(), peer.String())));
    EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
    ASSERT_EQ(servers_[0]->Peers().size(), seen + 1);
    EXPECT_EQ(servers_[0]->Peers().back(), peer.String());
    // The next iteration starts another engine in the same client namespace, so this one has to
    // give up its TUN and routing first. The close is checked for every outbound type, not just
    // performed.
    EXPECT_FALSE(engine_->CloseAndWait());
    engine_.reset();
  }
  ASSERT_TRUE(vless);
  // A single case uses this server and makes a single fetch, hence one.
  EXPECT_EQ(vless->Served(), 1);
  ASSERT_TRUE(ss2022);
  // The count is that of the last 2022 server alone, as the earlier ones were replaced. Their
  // cases are covered by the checks inside the loop.
  EXPECT_EQ(ss2022->Served(), 1);
  EXPECT_EQ(ss2022->Refused(), 0);
}

// VLESS (a vision account) over Reality: our Reality peer opens the hello and fronts the VLESS
// test server; with a key the peer does not hold, the hello goes on to the camouflage site (the
// peer's web server), whose certificate the client refuses, so the VLESS server never sees a
// byte.
TEST_F(EngineTest, VlessOverRealityReachesTheServerOnlyWithTheKey) {
  const base::IpAddress peer = link_->peer_address;
  const std::string kUuid = "7f3c1e52-9a4b-4c1d-8e2f-0a1b2c3d4e5f";
  auto vless = startVless(4444, kUuid);
  ASSERT_TRUE(vless) << vless.error().Text();
  auto keys = reality::GenerateKeyPair();
  ASSERT_TRUE(keys);
  // An ASSERT inside the lambda passed to Run would return from the lambda and let the test
  // continue. The lambda therefore only fills front on success, and the assertion after it stops
  // the test.
  std::unique_ptr<realityserver::Server> front;
  (void)link_->peer.Run([&] {
    realityserver::Server::Options o;
    o.address = peer;
    o.port = 8443;
    // The private half stays with the front, while the outbound gets the public half. A hello that
    // matches goes to the backend on 4444, and one that does not goes to the target on the HTTPS
    // port.
    o.private_key = keys->private_key;
    o.short_ids = {std::string("\x5e\x11", 2)};
    o.target_address = peer;
    o.target_port = kHttpsPort;
    o.backend_address = peer;
    o.backend_port = 4444;
    auto s = realityserver::Server::Start(o);
    if (s) front = std::move(*s);
  });
  ASSERT_TRUE(front);
  // The public key is the only parameter, so the two runs below differ in nothing else and the
  // different outcome can be put down to the key.
  auto outbound = [&](const std::string& public_key) {
    OutboundConfig o;
    o.type = "vless";
    VlessSettings s;
    s.server = {peer.String(), 8443};
    s.uuid = kUuid;
    s.flow = "xtls-rprx-vision";  // named in the header, the bytes unpadded
    s.tls = testTls();
    // The short id must be one of those given to the front. The explicit length of 2 matches the
    // one used there, so both sides hold the same two bytes.
    s.tls.reality = RealityOutboundSettings{public_key, std::string("\x5e\x11", 2), "chrome"};
    o.settings = s;
    return o;
  };
  ASSERT_FALSE(startEngine(builderConfig(outbound(keys->public_key), peer.String())));
  EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
  EXPECT_GE((*vless)->Served(), 1);
  // The page alone would not prove the path taken. Zero passed hellos, together with the served
  // count, shows that the front opened the hello instead of relaying it to the web server.
  EXPECT_EQ(front->Passed(), 0);
  EXPECT_FALSE(engine_->CloseAndWait());
  engine_.reset();

  // Read after the first engine has closed and compared after the second run, so that the run with
  // the wrong key is judged by the change alone: if one was served before, one must still be
  // served after.
  const int served = (*vless)->Served();
  const int refused = (*vless)->Refused();
  // A fresh pair is generated and its private half dropped, so the front cannot hold it. The
  // engine still starts, since a well-formed key that the peer does not know shows only once a
  // connection is tried.
  ASSERT_FALSE(startEngine(
      builderConfig(outbound(reality::GenerateKeyPair()->public_key), peer.String())));
  EXPECT_NE(fetch(peer.String()), "hello from the test server\n");
  // Without this the unchanged VLESS counters could also mean that the client never reached the
  // front. At least one passed hello shows that it did, and was sent to the camouflage site.
  EXPECT_GE(front->Passed(), 1);
  EXPECT_EQ((*vless)->Served(), served);
  EXPECT_EQ((*vless)->Refused(), refused);
}

TEST_F(EngineTest, WrongCredentialsFailTheConnectionNotTheEngine) {
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080, "quilo", "pw");
  ASSERT_TRUE(socks) << socks.error().Text();
  // Starting succeeds with the wrong password, because the credentials are tested by the proxy
  // when a connection is made and not by the engine at its start.
  ASSERT_FALSE(startEngine(builderConfig(
      socksOutbound(link_->peer_address, 1080, "quilo", "wrong"), link_->peer_address.String())));
  EXPECT_NE(fetch(link_->peer_address.String()), "hello from the test server\n");
  // No peer recorded means the refused connection did not fall back to another outbound, such as
  // the direct one.
  EXPECT_TRUE(servers_[0]->Peers().empty());
  // The engine goes on: its connection table and tasks are released.
  EXPECT_EQ(engine_->Stats().connections, 0u);
  EXPECT_FALSE(engine_->CloseAndWait());
  engine_.reset();

  // A 2022 key the server does not know: its request fails authentication there.
  auto ss = peers::Ss2022Server::Start(link_->peer, link_->peer_address, 8390,
                                       "2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_TRUE(ss) << ss.error().Text();
  // Filled by hand, keeping st apart from o, so that the last step can change the password alone
  // and assign the settings again.
  OutboundConfig o;
  o.type = "shadowsocks";
  ShadowsocksSettings st;
  st.server = {link_->peer_address.String(), 8390};
  st.method = "2022-blake3-aes-128-gcm";
  st.password = base::Secret("DwAAAAAAAAAAAAAAAAAAAA==");
  o.settings = st;
  ASSERT_FALSE(startEngine(builderConfig(o, link_->peer_address.String())));
  EXPECT_NE(fetch(link_->peer_address.String()), "hello from the test server\n");
  // The two counters together show where it failed: refused once means that the request reached
  // the server and was turned down, rather than being lost on the way.
  EXPECT_EQ((*ss)->Served(), 0);
  EXPECT_EQ((*ss)->Refused(), 1);
  EXPECT_TRUE(servers_[0]->Peers().empty());

  // A key of the wrong length never gets that far.
  st.password = base::Secret("AAEC");
  o.settings = st;
  // An error is wanted this time. The length of the key can be judged without the server, so the
  // engine refuses to start, whereas the two wrong credentials above fail only per connection.
  EXPECT_TRUE(startEngine(builderConfig(o, link_->peer_address.String())));
}

TEST_F(EngineTest, DnsHijackAnswersFromTheConfiguredServer) {
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080);
  ASSERT_TRUE(socks) << socks.error().Text();
  ASSERT_FALSE(startEngine(
      builderConfig(socksOutbound(link_->peer_address, 1080), link_->peer_address.String())));

  // A DNS message starts with its 16-bit id, so 0x4242 must come back as 0x42 in each of the first
  // two bytes. Without the same id a client would discard the answer.
  auto query = BuildQuery("test.example", kTypeA, 0x4242);
  ASSERT_TRUE(query);
  auto answer = askDns(link_->client, *query);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], 0x42);
  EXPECT_EQ((*answer)[1], 0x42);
  auto parsed = ParseAnswer(*answer, 0x4242, "test.example", kTypeA);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, kRcodeNoError);
  ASSERT_EQ(parsed->second.size(), 1u);
  EXPECT_EQ(parsed->second[0], link_->peer_address);
  // The running count is followed through the test: one after this query, two after the unknown
  // name, and still two after the AAAA query.
  EXPECT_EQ(servers_[0]->DnsQueries(), 1);
  // The server was reached through the proxy outbound (its detour).
  EXPECT_EQ(servers_[0]->Peers().back(), link_->peer_address.String());

  // The name is not known to the server, and its NXDOMAIN has to pass through the hijack as an
  // answer. A missing reply would leave the client waiting instead.
  auto missing = askDns(link_->client, *BuildQuery("nowhere.example", kTypeA, 7));
  ASSERT_TRUE(missing);
  EXPECT_EQ(ParseAnswer(*missing, 7, "nowhere.example", kTypeA)->first, kRcodeNxDomain);

  // ipv4_only: an AAAA query is answered empty without asking the server.
  auto v6 = askDns(link_->client, *BuildQuery("test.example", kTypeAAAA, 8));
  ASSERT_TRUE(v6);
  auto v6parsed = ParseAnswer(*v6, 8, "test.example", kTypeAAAA);
  ASSERT_TRUE(v6parsed);
  // The code is NOERROR with no addresses, not NXDOMAIN: the name exists, it only has no address
  // of this family, so a client goes on using its A record.
  EXPECT_EQ(v6parsed->first, kRcodeNoError);
  EXPECT_TRUE(v6parsed->second.empty());
  // The two are the A queries for test.example and nowhere.example. A third would mean that the
  // AAAA query had been forwarded.
  EXPECT_EQ(servers_[0]->DnsQueries(), 2);
}

TEST_F(EngineTest, ADnsOverHttpsAnswerInChunkedCodingIsRead) {
  peers::HttpsServer::Options o;
  // A second server beside the one from the fixture, on its own port. It uses the same
  // certificate, so the engine's trust settings need no change and the coding of the answer is the
  // difference being tested.
  o.address = link_->peer_address;
  o.port = 8443;
  o.cert_file = certs_.cert_file;
  o.key_file = certs_.key_file;
  o.dns = {{"test.example", link_->peer_address}};
  o.chunked_dns = true;
  auto chunked = peers::HttpsServer::Start(link_->peer, o);
  ASSERT_TRUE(chunked) << chunked.error().Text();
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080);
  ASSERT_TRUE(socks) << socks.error().Text();
  RunConfig c = builderConfig(socksOutbound(link_->peer_address, 1080), link_->peer_address.String());
  // Entry 1 is the DNS-over-HTTPS server. Moving its port is enough to send the hijacked queries
  // to the chunked server.
  c.dns_servers[1].port = 8443;
  ASSERT_FALSE(startEngine(std::move(c)));

  auto answer = askDns(link_->client, *BuildQuery("test.example", kTypeA, 0x5151));
  ASSERT_TRUE(answer);
  auto parsed = ParseAnswer(*answer, 0x5151, "test.example", kTypeA);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, kRcodeNoError);
  ASSERT_EQ(parsed->second.size(), 1u);
  EXPECT_EQ(parsed->second[0], link_->peer_address);
  // Counted on the new server, so an answer from the fixture's ordinary server could not satisfy
  // the test.
  EXPECT_EQ((*chunked)->DnsQueries(), 1);
}

// Share links name their server by host name. The engine looks the name up itself, at a DNS
// server beyond the tunnel, on sockets pinned like its connections: the lookup never reaches the
// tunnel's hijack, whose DNS-over-HTTPS server sits behind that very server.
class HostNameTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check the lines below would go on with a link that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)link_->peer.Run([&] {
      auto s = fakedns::Server::Start(link_->peer_address, 53);
      ASSERT_TRUE(s) << s.error().Text();
      dns_ = std::move(*s);
    });
    // The assertion inside the lambda ends the lambda alone, so the result is checked again here
    // before dns_ is dereferenced.
    ASSERT_TRUE(dns_);
    dns_->Add("proxy.example", link_->peer_address);
    auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080);
    ASSERT_TRUE(socks) << socks.error().Text();
    // Moved into a member so that the proxy lives until the test body is done. As a local it would
    // be released when SetUp returns.
    socks_ = std::make_unique<peers::Process>(std::move(*socks));
  }

  RunConfig namedConfig() {
    OutboundConfig proxy = socksOutbound(link_->peer_address, 1080);
    // Only the host is replaced; the port stays 1080. The name resolves to the address where the
    // proxy listens, so the lookup is the one thing that differs from the tests using an address.
    std::get<SocksSettings>(proxy.settings).server.server = "proxy.example";
    return builderConfig(proxy, link_->peer_address.String());
  }
  std::shared_ptr<base::Resolver> farResolver() {
    dnsclient::Options o;
    o.servers = {{link_->peer_address, 53}};
    return std::make_shared<dnsclient::Client>(o);
  }

  std::unique_ptr<fakedns::Server> dns_;
  std::unique_ptr<peers::Process> socks_;
};

TEST_F(HostNameTest, AServerNamedByHostNameCarriesHttps) {
  ASSERT_FALSE(startEngine(namedConfig(), farResolver()));
  EXPECT_EQ(fetch(link_->peer_address.String()), "hello from the test server\n");
  ASSERT_EQ(servers_[0]->Peers().size(), 1u);
  EXPECT_EQ(servers_[0]->Peers()[0], link_->peer_address.String());
  // At least one, not exactly one, as the test does not fix how often the engine looks the name
  // up.
  EXPECT_GE(dns_->udp_queries(), 1);
  // Zero here is what shows that the lookup did not enter the tunnel: a hijacked query would have
  // been sent to this server, which is itself reached through the proxy still being looked up.
  EXPECT_EQ(servers_[0]->DnsQueries(), 0);

  // The tunnel's own queries still reach the DNS-over-HTTPS server through the named server.
  auto answer = askDns(link_->client, *BuildQuery("test.example", kTypeA, 0x0202));
  ASSERT_TRUE(answer);
  auto parsed = ParseAnswer(*answer, 0x0202, "test.example", kTypeA);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->second.size(), 1u);
  EXPECT_EQ(parsed->second[0], link_->peer_address);
  EXPECT_EQ(servers_[0]->DnsQueries(), 1);
}

// A lookup that cannot bypass the tunnel fails at once: the client's connection ends without
// waiting out its time limit, nobody is asked, and nothing reaches the hijack.
TEST_F(HostNameTest, ALookupThatCannotBypassTheTunnelFailsAtOnce) {
  // A resolver that cannot pin its sockets (as the system's cannot) is never asked.
  class Unpinnable : public base::Resolver {
   public:
    base::Result<std::vector<base::IpAddress>> Lookup(const base::Context&, std::string_view,
                                                      Want) override {
      // Counted before the failure is returned, so that even one unsuccessful call would be
      // visible to the test. The counter is atomic because a lookup may come from a thread of the
      // engine.
      ++lookups;
      return base::Fail(base::ErrNameNotFound);
    }
    std::atomic<int> lookups{0};
  };
  auto unpinnable = std::make_shared<Unpinnable>();
  ASSERT_FALSE(startEngine(namedConfig(), unpinnable));
  std::string out = fetch(link_->peer_address.String());
  EXPECT_NE(out, "hello from the test server\n");
  // A failed fetch alone would not do, since a stalled one fails as well. The missing \"timed
  // out\" in the output separates a connection ended by the engine from one given up by the
  // client.
  EXPECT_EQ(out.find("timed out"), std::string::npos) << out;
  EXPECT_EQ(unpinnable->lookups.load(), 0);
  EXPECT_EQ(engine_->Stats().connections, 0u);
  EXPECT_FALSE(engine_->CloseAndWait());
  engine_.reset();

  // With no default route there is no interface to pin to: the lookup fails before a query.
  ASSERT_TRUE(peers::Sh(link_->client, "ip route del default"));
  // This resolver is the one that works in the test above, so only the deleted default route can
  // make the lookup fail.
  ASSERT_FALSE(startEngine(namedConfig(), farResolver()));
  out = fetch(link_->peer_address.String());
  EXPECT_NE(out, "hello from the test server\n");
  EXPECT_EQ(out.find("timed out"), std::string::npos) << out;
  // UDP and TCP are added because a resolver may use either one, and no query at all may leave in
  // this state.
  EXPECT_EQ(dns_->udp_queries() + dns_->tcp_queries(), 0);
  EXPECT_TRUE(servers_[0]->Peers().empty());
  EXPECT_EQ(servers_[0]->DnsQueries(), 0);
}

// UDP goes per datagram: to a private address through the direct outbound, answers back into
// the TUN to the client's own socket.
TEST_F(EngineTest, UdpDatagramsGoDirectAndAnswersComeBack) {
  std::atomic<int> echoed{0};
  // Bound inside the peer namespace but used from a thread outside it. A socket keeps the network
  // namespace it was created in, so the thread has no need to enter it.
  socket::UdpSocket echo;
  (void)link_->peer.Run([&] {
    auto s = socket::UdpSocket::Bind(private_, 7007);
    ASSERT_TRUE(s) << s.error().Text();
    echo = std::move(*s);
  });
  // The echo waits through the engine's start below, which a busy machine may make slow: its
  // limit, like the client's, is only a safety net.
  std::thread echo_thread([&] {
    // Two rounds for the two datagrams the client sends. Each wait is limited, so when a datagram
    // is lost the thread still ends and the join below returns.
    for (int i = 0; i < 2; ++i) {
      if (!echo.WaitReadable(std::chrono::seconds(30))) return;
      std::vector<uint8_t> buf(512);
      auto got = echo.RecvFrom(buf);
      if (!got || !*got || (*got)->first == 0) return;
      (void)echo.SendTo((*got)->second, std::span<const uint8_t>(buf.data(), (*got)->first));
      ++echoed;
    }
  });
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080);
  ASSERT_TRUE(socks) << socks.error().Text();
  ASSERT_FALSE(startEngine(
      builderConfig(socksOutbound(link_->peer_address, 1080), link_->peer_address.String())));
  std::vector<std::string> got;
  (void)link_->client.Run([&] {
    auto s = socket::UdpSocket::OpenDualStack(engine_->TunIndex());
    ASSERT_TRUE(s) << s.error().Text();
    // In lock step: the second message is sent only after the first has been answered, so the
    // order of the results does not depend on scheduling.
    for (const char* msg : {"first", "second"}) {
      std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(msg), std::strlen(msg));
      ASSERT_FALSE(s->SendTo({private_, 7007}, payload));
      ASSERT_TRUE(s->WaitReadable(std::chrono::seconds(30)));
      std::vector<uint8_t> buf(512);
      auto answer = s->RecvFrom(buf);
      ASSERT_TRUE(answer && *answer);
      ASSERT_GT((*answer)->first, 0u);
      got.emplace_back(reinterpret_cast<const char*>(buf.data()), (*answer)->first);
      // The answer comes from the address the datagram went to.
      EXPECT_EQ((*answer)->second.ip, private_);
      EXPECT_EQ((*answer)->second.port, 7007);
    }
  });
  // Joined before echoed is read. The thread sends its answer first and counts afterwards, so the
  // client can have both answers while the counter still shows 1.
  echo_thread.join();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(echoed.load(), 2);
  // One flow for both datagrams of the same client socket.
  EXPECT_EQ(engine_->Stats().udp_associations, 1u);
}

// A TCP server in the peer namespace that echoes what it reads on each connection (one at a
// time) and counts the connections it accepted and saw end.
class CountingEcho {
 public:
  // The handler runs on the server's thread and uses the mutex and counters, which are built
  // before server_ because they are declared before it. A connection accepted at once therefore
  // finds them ready.
  CountingEcho(const peers::Netns& ns, const base::IpAddress& address, uint16_t port)
      : server_(ns, address, port, [this](socket::Conn& conn) {
          // Counted before the first read, so a connection that never carries a byte is seen too.
          // The test of the unfinished handshake depends on that.
          note(accepted_);
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = conn.Read(buf);
            // A read of 0 is the client's orderly end and a failed Result is a broken connection.
            // Both leave the loop, so each accepted connection is counted as ended.
            if (!n || *n == 0) break;
            if (conn.Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          note(ended_);
        }) {}
  bool ok() const { return server_.ok(); }
  // Waits until accepted and ended reach at least the given counts; false after a safety limit.
  bool WaitFor(int accepted, int ended) {
    std::unique_lock lock(mu_);
    // The counts are cumulative and compared with at least: WaitFor(1, 0) returns once a
    // connection is accepted, WaitFor(1, 1) once one has ended as well. The condition is tested
    // before sleeping, so an event that came earlier is not missed.
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return accepted_ >= accepted && ended_ >= ended; });
  }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  // The counter changes under the mutex that WaitFor holds while testing its condition, so a
  // change cannot slip in between that test and the sleep. The notification comes after the
  // unlock, so a woken waiter need not block on the mutex again.
  void note(int& counter) {
    {
      std::lock_guard lock(mu_);
      ++counter;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  int ended_ = 0;
  peers::ConnServer server_;  // last: its thread is joined before the counters go
};

// The outbound is dialled as the client's SYN arrives. A SYN whose handshake never completes
// (its SYN-ACK is dropped here) leaves that connection open only until the wait for the accept
// ends; connections after it are served as usual.
TEST_F(EngineTest, AConnectionDialledAtItsSynIsClosedWhenNeverAccepted) {
  constexpr uint16_t kPort = 7010;
  CountingEcho echo(link_->peer, link_->peer_address, kPort);
  ASSERT_TRUE(echo.ok());
  base::FakeClock clock;
  engine_clock_ = &clock;
  // The empty outbound only fills the first place and is erased on the next line. What remains is
  // the direct outbound, which lets the echo server see the engine's dial itself.
  RunConfig config = builderConfig(OutboundConfig{}, link_->peer_address.String());
  config.outbounds.erase(config.outbounds.begin());  // direct only
  config.final_outbound = "direct";
  // The second DNS server is reached through the proxy outbound, which no longer exists, so it
  // goes too. dns_final is cleared so that it cannot name a removed server.
  config.dns_servers = {config.dns_servers[0]};
  config.dns_final.clear();
  ASSERT_FALSE(startEngine(std::move(config)));
  // The rule drops packets that arrive from the TUN with both SYN and ACK set. The client's SYN
  // still reaches the engine and starts the dial, but the reply is lost, so the handshake stays
  // half done.
  const std::string drop = std::string(
                               "nft add table inet synack && nft add chain inet synack in "
                               "'{ type filter hook input priority 0; }' && nft add rule "
                               "inet synack in iifname ") +
                           kTun + " 'tcp flags & (syn|ack) == syn|ack' drop";
  ASSERT_TRUE(peers::Sh(link_->client, drop));

  auto cancellable = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel_dial = cancellable.cancel;
  // The dial blocks for as long as the SYN-ACK is dropped, so it runs on a thread of its own and
  // is ended through the cancellable context.
  std::thread stalled([&, ctx = cancellable.ctx] {
    (void)link_->client.Run(
        [&] { (void)socket::DialTcp(ctx, link_->peer_address, kPort, engine_->TunIndex()); });
  });
  // Called by hand below and again by the guard when the test leaves, so joinable keeps the thread
  // from being joined twice. The guard covers a failed assertion in between, where destroying a
  // joinable std::thread would terminate the process.
  auto stopDial = [&] {
    cancel_dial();
    if (stalled.joinable()) stalled.join();
  };
  base::ScopeGuard stop_dial(stopDial);
  // Dialled although the client's handshake is stuck; closed once the wait for it ends.
  ASSERT_TRUE(echo.WaitFor(1, 0));
  // The engine must already be waiting on the fake clock before it is advanced. If the time moved
  // first, the wait would begin at the later time and nothing would ever end it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Fake time, so nothing sleeps here. It ends any wait of three seconds or less.
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(echo.WaitFor(1, 1));
  // The client gives up before the drop rule is removed. Otherwise a repeated SYN could complete
  // the old handshake and bring the echo server a connection that the final count of two does not
  // allow for.
  stopDial();
  ASSERT_TRUE(peers::Sh(link_->client, "nft delete table inet synack"));

  // The next connection is carried both ways and ends cleanly.
  std::string answer;
  (void)link_->client.Run([&] {
    auto conn = socket::DialTcp(base::Context::Background(), link_->peer_address, kPort,
                                engine_->TunIndex());
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_FALSE(
        conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4)));
    std::vector<uint8_t> buf(16);
    auto n = conn->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    answer.assign(reinterpret_cast<const char*>(buf.data()), *n);
  });
  EXPECT_EQ(answer, "ping");
  // The client's socket closes when the lambda above returns, which the engine must pass on for
  // the second connection to count as ended.
  EXPECT_TRUE(echo.WaitFor(2, 2));
  // WaitFor is satisfied by two or more, so the exact number is checked separately: one dial for
  // the stuck SYN and one for the good connection.
  EXPECT_EQ(echo.Accepted(), 2);
}

// UDP echo servers in the peer namespace, one per address, answering each datagram to its
// sender until the object goes away.
class UdpEcho {
 public:
  // A failed bind is left out of sockets_ and shows as a difference in size: two addresses with
  // one socket make ok() false. The thread starts last, when the vector is complete, because it
  // uses positions in it as poller keys.
  UdpEcho(const peers::Netns& ns, std::vector<base::IpAddress> addresses, uint16_t port) {
    (void)ns.Run([&] {
      for (const base::IpAddress& a : addresses) {
        auto s = socket::UdpSocket::Bind(a, port);
        if (s) sockets_.push_back(std::move(*s));
      }
    });
    ok_ = sockets_.size() == addresses.size();
    thread_ = std::jthread([this](std::stop_token stop) {
      auto poller = socket::Poller::Create();
      if (!poller) return;
      for (size_t i = 0; i < sockets_.size(); ++i) (void)poller->Add(sockets_[i].handle(), i);
      socket::Poller::Ready ready[4];
      while (!stop.stop_requested()) {
        // The limit of 100 ms is what lets the loop notice a stop request when no datagram
        // arrives, so destroying the object takes about that long at most when idle.
        auto n = poller->Wait(ready, std::chrono::milliseconds(100));
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) {
          socket::UdpSocket& s = sockets_[ready[i].key];
          std::vector<uint8_t> buf(2048);
          auto got = s.RecvFrom(buf);
          // Readiness does not guarantee a datagram: RecvFrom may fail or bring nothing, and then
          // the loop goes on with the next ready socket instead of ending the server.
          if (!got || !*got) continue;
          (void)s.SendTo((*got)->second, std::span<const uint8_t>(buf.data(), (*got)->first));
          ++echoed_;
        }
      }
    });
  }
  bool ok() const { return ok_; }
  int Echoed() const { return echoed_.load(); }

 private:
  std::vector<socket::UdpSocket> sockets_;
  bool ok_ = false;
  std::atomic<int> echoed_{0};
  // Declared last so that it is destroyed first: the jthread requests the stop and joins before
  // the sockets and the counter it uses are gone.
  std::jthread thread_;
};

// Every proxy outbound carries UDP to both families through its real peer: the echo answers come
// back in the order sent, from the address they went to; closing the engine ends the flows and
// leaves no thread or socket of ours.
TEST_F(EngineTest, UdpEchoThroughEachProxyOutboundBothFamilies) {
  const base::IpAddress peer = link_->peer_address;
  const base::IpAddress peer6 = *base::IpAddress::Parse("2001:2::2");
  // nodad makes the address usable at once. With duplicate address detection it would stay
  // tentative for a while, and the bind of the echo server that follows could fail.
  ASSERT_TRUE(peers::Sh(link_->peer, "ip addr add 2001:2::2/64 dev veth-p nodad"));
  ASSERT_TRUE(peers::Sh(link_->client, "ip addr add 2001:2::1/64 dev veth-c nodad"));
  UdpEcho echo(link_->peer, {peer, peer6}, 7007);
  ASSERT_TRUE(echo.ok());
  const std::string kUuid = "7f3c1e52-9a4b-4c1d-8e2f-0a1b2c3d4e5f";
  std::unique_ptr<vlessserver::Server> vless;
  // A vector, where the TCP test has a single slot: both 2022 servers stay alive to the end so
  // that each one's counters can be checked.
  std::vector<std::unique_ptr<peers::Ss2022Server>> ss2022;
  struct Case {
    std::string what;
    std::string program;  // a peer program; "" for our own in-process peers
    std::function<base::Result<peers::Process>()> start_peer;
    std::function<OutboundConfig()> outbound;
  };
  // Gives the in-process peers the same return type as the programs: an empty error means started,
  // any other is a real failure.
  auto inProcess = [](base::Error err) -> base::Result<peers::Process> {
    return base::Fail(err);
  };
  std::vector<Case> cases = {
      {"socks (dante)", "danted",
       [&] { return peers::StartDante(link_->peer, *dir_, peer, 1080, {peer6}); },
       [&] { return socksOutbound(peer, 1080); }},
      {"shadowsocks aes-128-gcm", "ss-server",
       [&] { return peers::StartSsServer(link_->peer, *dir_, peer, 8388, "aes-128-gcm", "s3cret"); },
       [&] {
         OutboundConfig o;
         o.type = "shadowsocks";
         o.settings = ShadowsocksSettings{{peer.String(), 8388}, "aes-128-gcm", base::Secret("s3cret")};
         return o;
       }},
      {"trojan", "trojan",
       [&] { return peers::StartTrojan(link_->peer, *dir_, peer, 4443, "tr0jan", certs_); },
       [&] {
         OutboundConfig o;
         o.type = "trojan";
         o.settings = TrojanSettings{{peer.String(), 4443}, base::Secret("tr0jan"), testTls()};
         return o;
       }},
      {"vless", "",
       [&] {
         auto v = startVless(4444, kUuid);
         if (!v) return inProcess(v.error());
         vless = std::move(*v);
         return inProcess(base::Error());
       },
       [&] {
         OutboundConfig o;
         o.type = "vless";
         o.settings = VlessSettings{{peer.String(), 4444}, kUuid, "", testTls()};
         return o;
       }},
  };
  // The 2022 methods: the AES ones with a sealed separate header, ChaCha20 with XChaCha20.
  for (const auto& [method, key] : std::vector<std::pair<std::string, std::string>>{
           {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
           {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}) {
    // Computed while the list is being built, when ss2022 is still empty and cases holds 4 and
    // then 5 entries, so the ports are 8394 and 8395. They must differ because the first server
    // keeps running while the second starts.
    uint16_t port = static_cast<uint16_t>(8390 + ss2022.size() + cases.size());
    cases.push_back({"shadowsocks " + method, "",
                     [&, method, key, port] {
                       auto s = peers::Ss2022Server::Start(link_->peer, peer, port, method, key);
                       if (!s) return inProcess(s.error());
                       ss2022.push_back(std::move(*s));
                       return inProcess(base::Error());
                     },
                     [&, method, key, port] {
                       OutboundConfig o;
                       o.type = "shadowsocks";
                       o.settings = ShadowsocksSettings{{peer.String(), port}, method,
                                                        base::Secret(key)};
                       return o;
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.program.empty()) {
      ASSERT_TRUE(peers::HaveProgram(c.program));
    }
    auto proc = c.start_peer();
    if (!proc) {
      ASSERT_FALSE(proc.error()) << proc.error().Text();
    }
    // Our own peers run threads and sockets in this process; the footprint is checked with the
    // peer programs only.
    std::optional<Footprint> before;
    // Taken once the peer program runs and before the engine starts, so what the test holds for
    // the peer is in both measurements and the difference is the engine's own.
    if (!c.program.empty()) before.emplace();
    ASSERT_FALSE(startEngine(builderConfig(c.outbound(), peer.String())));
    std::vector<std::string> v4 = {"four-1", "four-2", "four-3"};
    std::vector<std::string> v6 = {"six-1", "six-2", "six-3"};
    std::vector<std::string> got4, got6;
    (void)link_->client.Run([&] {
      auto s = socket::UdpSocket::OpenDualStack(engine_->TunIndex());
      ASSERT_TRUE(s) << s.error().Text();
      // One client socket serves both families in turn, each with its own messages and results.
      // The flows of both are therefore open together when the statistics are read below.
      for (const auto& [to, msgs, got] :
           {std::tuple{socket::Address{peer, 7007}, &v4, &got4},
            std::tuple{socket::Address{peer6, 7007}, &v6, &got6}}) {
        // All three are sent before any answer is read, so that several datagrams are under way at
        // once and the order of the answers is really put to the test.
        for (const std::string& m : *msgs) {
          ASSERT_FALSE(s->SendTo(to, std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(m.data()), m.size())));
        }
        // Ends with three answers or after ten quiet seconds. A lost datagram then shows as a
        // shorter list in the comparison below instead of hanging the test.
        while (got->size() < msgs->size() && s->WaitReadable(std::chrono::seconds(10))) {
          std::vector<uint8_t> buf(2048);
          auto answer = s->RecvFrom(buf);
          if (!answer || !*answer) continue;
          EXPECT_EQ((*answer)->second.ip, to.ip);
          EXPECT_EQ((*answer)->second.port, 7007);
          got->emplace_back(reinterpret_cast<const char*>(buf.data()), (*answer)->first);
        }
      }
    });
    EXPECT_EQ(got4, v4);
    EXPECT_EQ(got6, v6);
    // The client's socket shows as one endpoint per family: a flow each.
    EXPECT_EQ(engine_->Stats().udp_associations, 2u);
    EXPECT_FALSE(engine_->CloseAndWait());
    engine_.reset();
    if (before) {
      Footprint after;
      EXPECT_EQ(after.threads, before->threads);
      EXPECT_EQ(after.fds, before->fds);
    }
  }
  ASSERT_TRUE(vless);
  // Three datagrams for each of the two families make six, here and for each of the 2022 servers.
  EXPECT_EQ(vless->UdpDatagrams(), 6);
  ASSERT_EQ(ss2022.size(), 2u);
  for (const auto& server : ss2022) {
    EXPECT_EQ(server->UdpServed(), 6);
    EXPECT_EQ(server->UdpRefused(), 0);
  }
}

TEST_F(EngineTest, CloseRemovesTheTunAndLeavesNoThreadOrSocket) {
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080);
  ASSERT_TRUE(socks) << socks.error().Text();
  // Taken after the proxy has started, so that only what the engine adds and fails to release can
  // change the numbers.
  Footprint before;
  ASSERT_FALSE(startEngine(
      builderConfig(socksOutbound(link_->peer_address, 1080), link_->peer_address.String())));
  // The engine is closed after real work, one TCP connection and one DNS query, so that the
  // sockets and tasks made for them are part of what has to be released.
  EXPECT_EQ(fetch(link_->peer_address.String()), "hello from the test server\n");
  ASSERT_TRUE(askDns(link_->client, *BuildQuery("test.example", kTypeA, 1)));
  // Shows that the command succeeds while the TUN exists, which gives the failure of the same
  // command after the close its meaning.
  EXPECT_TRUE(peers::Sh(link_->client, std::string("ip link show ") + kTun));

  EXPECT_FALSE(engine_->CloseAndWait());
  EXPECT_FALSE(engine_->CloseAndWait());  // the same result again
  engine_.reset();
  Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_FALSE(peers::Sh(link_->client, std::string("ip link show ") + kTun));
  // Policy rules are listed separately for IPv4 and IPv6, and one left behind in either would go
  // on steering traffic to a table whose interface is gone.
  auto rules = peers::Sh(link_->client, "ip rule show; ip -6 rule show");
  ASSERT_TRUE(rules);
  // 2022 is the default route_table of Environment, so a rule of the engine would be listed with
  // this text.
  EXPECT_EQ(rules->find("lookup 2022"), std::string::npos) << *rules;
}

TEST_F(EngineTest, UnimplementedOutboundTypeRefusesStartCleanly) {
  Footprint before;
  OutboundConfig vmess;
  vmess.type = "vmess";
  // The reason is left empty, yet the error must still name the type in quotes, so that a user can
  // tell which outbound was refused.
  vmess.settings = UnsupportedSettings{};
  base::Error err = startEngine(builderConfig(vmess, link_->peer_address.String()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrUnsupported));
  EXPECT_NE(err.Text().find("\"vmess\""), std::string::npos) << err.Text();
  EXPECT_EQ(engine_, nullptr);
  Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_FALSE(peers::Sh(link_->client, std::string("ip link show ") + kTun));
}

TEST_F(EngineTest, RefusedConfigurationsLeaveNothing) {
  struct Case {
    const char* what;
    std::function<void(RunConfig&)> change;
  };
  // Each change breaks one thing in a configuration that is otherwise the usual one. The indices
  // rely on the order builderConfig uses: the first outbound is tagged \"proxy\", so giving the
  // second that tag makes a duplicate. A prefix of 32 bits holds a single IPv4 address.
  std::vector<Case> cases = {
      {"unknown final", [](RunConfig& c) { c.final_outbound = "nowhere"; }},
      {"rule to unknown outbound", [](RunConfig& c) { c.rules[2].outbound = "nowhere"; }},
      {"dns detour unknown", [](RunConfig& c) { c.dns_servers[1].detour = "nowhere"; }},
      {"tun without name", [](RunConfig& c) { c.tun->name = ""; }},
      {"duplicate tag", [](RunConfig& c) { c.outbounds[1].tag = "proxy"; }},
      {"strategy", [](RunConfig& c) { c.dns_strategy = "ipv5_only"; }},
      {"tun prefix without room", [](RunConfig& c) { c.tun->addresses[0].bits = 32; }},
  };
  Footprint before;
  for (const Case& k : cases) {
    // Built anew for every case, so no change carries over to the next. No proxy is started in
    // this test, and none is needed for the refusal.
    RunConfig c = builderConfig(socksOutbound(link_->peer_address, 1080), "198.18.0.2");
    k.change(c);
    EXPECT_TRUE(startEngine(std::move(c))) << k.what;
    EXPECT_EQ(engine_, nullptr) << k.what;
    EXPECT_FALSE(peers::Sh(link_->client, std::string("ip link show ") + kTun)) << k.what;
  }
  // One pair of measurements spans all the cases, so something left by any of them would show
  // here.
  Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

}  // namespace
}  // namespace quilo::datapath
