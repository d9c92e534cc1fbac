// The engine in network namespaces, for the tests of the engine and of what feeds it: a client
// namespace runs the engine and its TUN, a peer namespace holds the test servers and the proxy
// peers. Requests from the client are bound to the TUN interface, so they enter the engine
// whatever the client's routes say.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/engine.h"
#include "testing/netns/impaired_link.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::datapath::testing {

inline constexpr const char* kTun = "qt0";
inline constexpr uint16_t kHttpsPort = 443;  // the builder's DNS-over-HTTPS port

// The configuration the builder writes, with the given proxy outbound and test hosts in place of
// the public DNS server.
inline RunConfig builderConfig(OutboundConfig proxy, const std::string& doh_server) {
  RunConfig c;
  TunConfig t;
  t.name = kTun;
  t.addresses = {{*base::IpAddress::Parse("172.19.0.1"), 30},
                 {*base::IpAddress::Parse("fdfe:dcba:9876::1"), 126}};
  t.mtu = 9000;
  t.auto_route = true;
  t.stack = config::TunStack::kSystem;
  c.tun = t;
  c.dns_servers = {
      {config::DNSServerType::kLocal, "dns-local", "", 0, "", ""},
      {config::DNSServerType::kHTTPS, "dns-remote", doh_server, kHttpsPort, "/dns-query", "proxy"}};
  c.dns_final = "dns-remote";
  c.dns_strategy = "ipv4_only";
  RuleConfig sniff;
  sniff.action = config::RuleAction::kSniff;
  RuleConfig dns;
  dns.action = config::RuleAction::kHijackDns;
  dns.protocol = {"dns"};
  RuleConfig priv;
  priv.ip_is_private = true;
  priv.outbound = "direct";
  c.rules = {sniff, dns, priv};
  c.final_outbound = "proxy";
  c.auto_detect_interface = true;
  c.default_domain_resolver = "dns-local";
  proxy.tag = "proxy";
  OutboundConfig direct;
  direct.type = "direct";
  direct.tag = "direct";
  c.outbounds = {std::move(proxy), direct};
  return c;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    if (impairment_) {
      auto impaired = netns::ImpairedLink::Create(*impairment_);
      ASSERT_TRUE(impaired) << impaired.error().Text();
      impaired_ = std::move(*impaired);
      link_ = std::make_unique<netns::PeerLink>(std::move(impaired_->ends));
    } else {
      auto link = peers::MakeLink();
      ASSERT_TRUE(link) << link.error().Text();
      link_ = std::make_unique<netns::PeerLink>(std::move(*link));
    }
    // A private (unique local) prefix on the same link, for the direct rule.
    ASSERT_TRUE(peers::Sh(link_->peer, "ip addr add fd51:3e7c::2/64 dev veth-p nodad"));
    ASSERT_TRUE(peers::Sh(link_->client, "ip addr add fd51:3e7c::1/64 dev veth-c nodad"));
    auto dir = tempdir::TempDir::Make("quilo-peers-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<peers::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {link_->peer_address, private_}, "test.example");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs_.ca_pem));
    for (const base::IpAddress& a : {link_->peer_address, private_}) {
      peers::HttpsServer::Options o;
      o.address = a;
      o.port = kHttpsPort;
      o.cert_file = certs_.cert_file;
      o.key_file = certs_.key_file;
      o.dns = {{"test.example", link_->peer_address}};
      auto s = peers::HttpsServer::Start(link_->peer, o);
      ASSERT_TRUE(s) << s.error().Text();
      servers_.push_back(std::move(*s));
    }
  }

  void TearDown() override {
    if (engine_) {
      EXPECT_FALSE(engine_->CloseAndWait());
    }
  }

  // Starts the engine inside the client namespace, with resolver for "local" (null: the
  // process's default).
  base::Error startEngine(RunConfig config, std::shared_ptr<base::Resolver> resolver = nullptr) {
    base::Error err;
    (void)link_->client.Run([&] {
      Environment env;
      env.roots = roots_;
      env.resolver = std::move(resolver);
      env.clock = engine_clock_;
      env.transports = transports_;
      env.hysteria2 = hysteria2_;
      env.tuic = tuic_;
      auto e = Engine::Start(base::Context::Background(), std::move(config), env);
      if (!e) {
        err = e.error();
        return;
      }
      engine_ = std::move(*e);
    });
    return err;
  }

  // The VLESS test server on port of the peer, for user id uuid.
  base::Result<std::unique_ptr<vlessserver::Server>> startVless(uint16_t port,
                                                                const std::string& uuid) {
    base::Result<std::unique_ptr<vlessserver::Server>> out = base::Fail(base::Error());
    (void)link_->peer.Run([&] {
      vlessserver::Server::Options o;
      o.address = link_->peer_address;
      o.port = port;
      o.cert_file = certs_.cert_file;
      o.key_file = certs_.key_file;
      o.user = *base::ParseUuid(uuid);
      out = vlessserver::Server::Start(o);
    });
    return out;
  }

  // An HTTPS request from the client namespace bound to the TUN; the body, or the error text.
  std::string fetch(const std::string& host) {
    std::string url =
        host.find(':') != std::string::npos ? "https://[" + host + "]" : "https://" + host;
    auto out = peers::Sh(link_->client, "curl -sS --max-time 60 --interface " + std::string(kTun) +
                                            " --cacert " + certs_.ca_file + " " + url + ":" +
                                            std::to_string(kHttpsPort) + "/");
    return out ? *out : out.error().Text();
  }

  // A second HTTPS server at peer6_ on the peer's side (2001:2::1 on the client's), with a CA of
  // its own (certs6_.ca_file), for tests that reach both address families.
  void startHttps6() {
    ASSERT_TRUE(peers::Sh(link_->peer, "ip addr add 2001:2::2/64 dev veth-p nodad"));
    ASSERT_TRUE(peers::Sh(link_->client, "ip addr add 2001:2::1/64 dev veth-c nodad"));
    auto dir = tempdir::TempDir::Make("quilo-peers6-");
    ASSERT_TRUE(dir);
    dir6_ = std::make_unique<peers::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir6_, {peer6_}, "test.example");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs6_ = *certs;
    peers::HttpsServer::Options o;
    o.address = peer6_;
    o.port = kHttpsPort;
    o.cert_file = certs6_.cert_file;
    o.key_file = certs6_.key_file;
    auto server = peers::HttpsServer::Start(link_->peer, o);
    ASSERT_TRUE(server) << server.error().Text();
    https6_ = std::move(*server);
  }

  // Serves body on port of the peer's IPv4 address and of peer6_ (after startHttps6), and
  // fetches it from each through the TUN: the two bodies curl got, or the failures' texts.
  std::pair<std::string, std::string> fetchFromBoth(uint16_t port, const std::string& body) {
    std::vector<std::unique_ptr<peers::HttpsServer>> servers;
    std::pair<std::string, std::string> got;
    for (const auto& [address, certs, out] : {std::tuple{link_->peer_address, &certs_, &got.first},
                                              std::tuple{peer6_, &certs6_, &got.second}}) {
      peers::HttpsServer::Options o;
      o.address = address;
      o.port = port;
      o.cert_file = certs->cert_file;
      o.key_file = certs->key_file;
      o.body = body;
      auto server = peers::HttpsServer::Start(link_->peer, o);
      if (!server) {
        *out = server.error().Text();
        continue;
      }
      servers.push_back(std::move(*server));
      const std::string host = address.IsV6() ? "[" + address.String() + "]" : address.String();
      auto fetched =
          peers::Sh(link_->client, "curl -sS --max-time 120 --interface " + std::string(kTun) +
                                       " --cacert " + certs->ca_file + " https://" + host + ":" +
                                       std::to_string(port) + "/");
      *out = fetched ? *fetched : fetched.error().Text();
    }
    return got;
  }

  base::IpAddress private_ = *base::IpAddress::Parse("fd51:3e7c::2");
  base::IpAddress peer6_ = *base::IpAddress::Parse("2001:2::2");
  std::unique_ptr<peers::TempDir> dir6_;
  peers::Certificates certs6_;
  std::unique_ptr<peers::HttpsServer> https6_;
  std::unique_ptr<netns::PeerLink> link_;
  std::unique_ptr<peers::TempDir> dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
  std::vector<std::unique_ptr<peers::HttpsServer>> servers_;
  std::unique_ptr<Engine> engine_;
  base::Clock* engine_clock_ = nullptr;  // the engine's Environment::clock
  TransportMaker transports_;            // the engine's Environment::transports
  Hysteria2Maker hysteria2_;             // the engine's Environment::hysteria2
  TuicMaker tuic_;                       // the engine's Environment::tuic
  // Set before SetUp (in a test's constructor): the client and peer then meet over a link that
  // delays and drops frames, held by impaired_ (it goes first, stopping its relay).
  std::optional<netns::ImpairedLink::Options> impairment_;
  std::unique_ptr<netns::ImpairedLink> impaired_;
};

// Sends each message from the client namespace through the TUN to `to`, again after each second
// without its echo, until the echo comes back or attempts run out: for links that lose datagrams.
// The messages whose echo came back from `to`, in order.
inline std::vector<std::string> echoWithRetries(const peers::Netns& client, uint32_t tun_index,
                                                const socket::Address& to,
                                                const std::vector<std::string>& messages,
                                                int attempts = 30) {
  std::vector<std::string> answered;
  (void)client.Run([&] {
    auto sock = socket::UdpSocket::OpenDualStack(tun_index);
    if (!sock) return;
    std::vector<uint8_t> buf(65536);
    for (const std::string& m : messages) {
      const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(m.data()), m.size());
      bool echoed = false;
      for (int i = 0; i < attempts && !echoed; ++i) {
        if (sock->SendTo(to, payload)) return;
        // Echoes of earlier messages, or of this one sent before, may still arrive: skip others.
        while (!echoed && sock->WaitReadable(std::chrono::seconds(1))) {
          auto got = sock->RecvFrom(buf);
          if (!got || !*got) continue;
          echoed = (*got)->second.ip == to.ip &&
                   std::string_view(reinterpret_cast<const char*>(buf.data()), (*got)->first) == m;
        }
      }
      if (echoed) answered.push_back(m);
    }
  });
  return answered;
}

// Sends one DNS query from the client namespace to a captured address and returns the answer.
inline std::optional<std::vector<uint8_t>> askDns(const peers::Netns& ns,
                                                  const std::vector<uint8_t>& q) {
  std::optional<std::vector<uint8_t>> out;
  (void)ns.Run([&] {
    auto s = socket::UdpSocket::OpenDualStack();
    if (!s) return;
    // 198.18.0.53: nobody is there.
    if (s->SendTo({*base::IpAddress::Parse("198.18.0.53"), 53}, q)) return;
    if (!s->WaitReadable(std::chrono::seconds(30))) return;
    std::vector<uint8_t> buf(4096);
    auto got = s->RecvFrom(buf);
    if (!got || !*got || (*got)->first == 0) return;
    buf.resize((*got)->first);
    out = std::move(buf);
  });
  return out;
}

}  // namespace quilo::datapath::testing
