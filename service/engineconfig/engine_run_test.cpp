// The whole chain in network namespaces: a server record, the builder's configuration text, the
// engine's parser and validation, and the engine running it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxyengine/config/engine.h"
#include "proxyengine/datapath/dns.h"
#include "proxyengine/datapath/instance.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "service/engineconfig/config.h"
#include "service/server/server.h"
#include "testing/testos/testos.h"

namespace quilo::engineconfig {
namespace {

using datapath::Environment;
using datapath::ErrUnsupported;
using datapath::Instance;
using datapath::testing::askDns;
using datapath::testing::EngineTest;
using datapath::testing::kTun;
using testos::Footprint;

// The whole chain: a server record, the builder's configuration text, the configuration side's
// parser and validation, and this engine running it.
class BuilderTest : public EngineTest {
 protected:
  base::Result<std::unique_ptr<Instance>> fromBuilder(const server::Server& s) {
    Options o = DefaultOptions();
    o.dns_server = link_->peer_address.String();
    auto text = BuildConfig(o, s);
    if (!text) return base::Fail(text.error());
    auto options = config::ParseConfig(config::Registries::Default(), *text);
    if (!options) return base::Fail(options.error());
    options->log.disabled = true;
    options->inbounds[0].Tun()->interface_name = kTun;
    Environment env;
    env.roots = roots_;
    return Instance::New(base::Context::Background(), std::move(*options), env);
  }

  base::Error startIn(Instance& i) {
    base::Error err;
    (void)link_->client.Run([&] { err = i.Start(); });
    return err;
  }
};

TEST_F(BuilderTest, EveryImplementedOutboundRunsFromTheBuildersConfiguration) {
  const base::IpAddress peer = link_->peer_address;
  const std::string kUuid = "0c9a6e1d-2b3f-4a5c-9d7e-8f1a2b3c4d5e";
  auto record = [&](const char* protocol, uint16_t port) {
    server::Server s;
    s.SetProtocol(protocol);
    s.address = peer.String();
    s.port = port;
    return s;
  };
  struct Case {
    server::Server server;
    std::function<base::Error()> start_peer;
  };
  std::vector<peers::Process> procs;
  std::unique_ptr<vlessserver::Server> vless;
  auto keep = [&](base::Result<peers::Process> p) {
    if (!p) return p.error();
    procs.push_back(std::move(*p));
    return base::Error();
  };
  std::vector<Case> cases;
  {
    server::Server s = record("socks", 1082);
    s.username = "quilo";
    s.password = "pw";
    cases.push_back({s, [&] {
                       return keep(peers::StartMicrosocks(link_->peer, *dir_, peer, 1082, "quilo", "pw"));
                     }});
  }
  cases.push_back({record("http", 8889),
                   [&] { return keep(peers::StartTinyproxy(link_->peer, *dir_, peer, 8889)); }});
  {
    server::Server s = record("shadowsocks", 8389);
    s.method = "aes-256-gcm";
    s.password = "s3cret";
    cases.push_back({s, [&] {
                       return keep(peers::StartSsServer(link_->peer, *dir_, peer, 8389, "aes-256-gcm", "s3cret"));
                     }});
  }
  {
    server::Server s = record("trojan", 4445);
    s.password = "tr0jan";
    s.tls.enabled = true;
    s.tls.server_name = "test.example";
    cases.push_back({s, [&] {
                       return keep(peers::StartTrojan(link_->peer, *dir_, peer, 4445, "tr0jan", certs_));
                     }});
  }
  {
    server::Server s = record("vless", 4446);
    s.uuid = kUuid;
    s.tls.enabled = true;
    s.tls.server_name = "test.example";
    cases.push_back({s, [&] {
                       auto v = startVless(4446, kUuid);
                       if (!v) return v.error();
                       vless = std::move(*v);
                       return base::Error();
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server.ProtocolText()));
    ASSERT_FALSE(c.start_peer());
    auto instance = fromBuilder(c.server);
    ASSERT_TRUE(instance) << instance.error().Text();
    EXPECT_EQ((*instance)->InterfaceIndex(), 0u);
    ASSERT_FALSE(startIn(**instance));
    EXPECT_EQ((*instance)->InterfaceName(), kTun);
    EXPECT_NE((*instance)->InterfaceIndex(), 0u);

    size_t seen = servers_[0]->Peers().size();
    EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
    ASSERT_EQ(servers_[0]->Peers().size(), seen + 1);
    EXPECT_EQ(servers_[0]->Peers().back(), peer.String());

    // DNS through the hijack reaches the builder's DNS-over-HTTPS server through the proxy.
    int queries = servers_[0]->DnsQueries();
    auto answer = askDns(link_->client, *datapath::BuildQuery("test.example", datapath::kTypeA, 9));
    ASSERT_TRUE(answer);
    auto parsed = datapath::ParseAnswer(*answer, 9, "test.example", datapath::kTypeA);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->second.size(), 1u);
    EXPECT_EQ(parsed->second[0], peer);
    EXPECT_EQ(servers_[0]->DnsQueries(), queries + 1);
    EXPECT_EQ(servers_[0]->Peers().back(), peer.String());

    EXPECT_FALSE((*instance)->CloseAndWait());
    EXPECT_FALSE(peers::Sh(link_->client, std::string("ip link show ") + kTun));
  }
}

TEST_F(BuilderTest, UnimplementedTypesAreValidatedAndRefuseStart) {
  Footprint before;
  for (const char* protocol : {"hysteria2", "tuic"}) {
    SCOPED_TRACE(protocol);
    server::Server s;
    s.SetProtocol(protocol);
    s.address = link_->peer_address.String();
    s.port = 443;
    s.uuid = "0c9a6e1d-2b3f-4a5c-9d7e-8f1a2b3c4d5e";
    s.password = "pw";
    s.tls.enabled = true;
    s.tls.server_name = "test.example";
    auto instance = fromBuilder(s);
    ASSERT_TRUE(instance) << instance.error().Text();  // validation accepts it
    base::Error err = startIn(**instance);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrUnsupported)) << err.Text();
    EXPECT_NE(err.Text().find(std::string("\"") + protocol + "\""), std::string::npos) << err.Text();
    EXPECT_FALSE(peers::Sh(link_->client, std::string("ip link show ") + kTun));
    EXPECT_FALSE((*instance)->CloseAndWait());
  }
  Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

}  // namespace
}  // namespace quilo::engineconfig
