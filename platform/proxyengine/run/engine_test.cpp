// The engine in network namespaces: a client namespace runs the engine and its TUN, a peer
// namespace holds the test servers and the proxy peers. Requests from the client are bound to the
// TUN interface, so they enter the engine whatever the client's routes say.
#include "platform/proxyengine/run/engine.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/netif/netif.h"
#include "platform/proxyengine/run/dns.h"
#include "testing/peers/peers.h"

namespace quilo::run {
namespace {

constexpr const char* kTun = "qt0";
constexpr uint16_t kHttpsPort = 8443;

size_t countEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Footprint {
  size_t threads = countEntries("/proc/self/task");
  size_t fds = countEntries("/proc/self/fd");
};

// The configuration the builder writes, with the given proxy outbound and test hosts in place of
// the public DNS server.
RunConfig builderConfig(OutboundConfig proxy, const std::string& doh_server) {
  RunConfig c;
  TunConfig t;
  t.name = kTun;
  t.addresses = {{*base::IpAddress::Parse("172.19.0.1"), 30},
                 {*base::IpAddress::Parse("fdfe:dcba:9876::1"), 126}};
  t.mtu = 9000;
  t.auto_route = true;
  t.stack = "system";
  c.tun = t;
  c.dns_servers = {{"local", "dns-local", "", 0, "", ""},
                   {"https", "dns-remote", doh_server, kHttpsPort, "/dns-query", "proxy"}};
  c.dns_final = "dns-remote";
  c.dns_strategy = "ipv4_only";
  RuleConfig sniff;
  sniff.action = "sniff";
  RuleConfig dns;
  dns.action = "hijack-dns";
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
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto link = peers::Link::Create();
    ASSERT_TRUE(link) << link.error().Text();
    link_ = std::make_unique<peers::Link>(std::move(*link));
    // A private (unique local) prefix on the same link, for the direct rule.
    ASSERT_TRUE(peers::Sh(link_->peer, "ip addr add fd51:3e7c::2/64 dev veth-p nodad"));
    ASSERT_TRUE(peers::Sh(link_->client, "ip addr add fd51:3e7c::1/64 dev veth-c nodad"));
    auto dir = peers::TempDir::Create();
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<peers::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {link_->peer_address, private_},
                                           "test.example");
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

  // Starts the engine inside the client namespace.
  base::Error startEngine(RunConfig config) {
    base::Error err;
    link_->client.Run([&] {
      Environment env;
      env.roots = roots_;
      auto e = Engine::Start(base::Context::Background(), std::move(config), env);
      if (!e) {
        err = e.error();
        return;
      }
      engine_ = std::move(*e);
    });
    return err;
  }

  // An HTTPS request from the client namespace bound to the TUN; the body, or the error text.
  std::string fetch(const std::string& host) {
    std::string url = host.find(':') != std::string::npos ? "https://[" + host + "]" : "https://" + host;
    auto out = peers::Sh(link_->client, "curl -sS --max-time 10 --interface " + std::string(kTun) +
                                            " --cacert " + certs_.ca_file + " " + url + ":" +
                                            std::to_string(kHttpsPort) + "/");
    return out ? *out : out.error().Text();
  }

  base::IpAddress private_ = *base::IpAddress::Parse("fd51:3e7c::2");
  std::unique_ptr<peers::Link> link_;
  std::unique_ptr<peers::TempDir> dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
  std::vector<std::unique_ptr<peers::HttpsServer>> servers_;
  std::unique_ptr<Engine> engine_;
};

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
  ASSERT_TRUE(peers::HaveProgram("microsocks"));
  auto socks = peers::StartMicrosocks(link_->peer, *dir_, link_->peer_address, 1080, "quilo", "pw");
  ASSERT_TRUE(socks) << socks.error().Text();
  ASSERT_FALSE(startEngine(builderConfig(
      socksOutbound(link_->peer_address, 1080, "quilo", "pw"), link_->peer_address.String())));

  // Through the peer: the test server sees the proxy's address, not the client's.
  EXPECT_EQ(fetch(link_->peer_address.String()), "hello from the test server\n");
  ASSERT_EQ(servers_[0]->Peers().size(), 1u);
  EXPECT_EQ(servers_[0]->Peers()[0], link_->peer_address.String());

  // A private destination goes direct: the server sees the client's own address.
  EXPECT_EQ(fetch(private_.String()), "hello from the test server\n");
  ASSERT_EQ(servers_[1]->Peers().size(), 1u);
  EXPECT_EQ(servers_[1]->Peers()[0], "fd51:3e7c::1");
}

}  // namespace
}  // namespace quilo::run
