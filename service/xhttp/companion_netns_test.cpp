// The XHTTP companion end to end in network namespaces: the engine's companion slot starts it
// with a stand-in engine that serves SOCKS5 on the handed-over listener, the first engine runs
// the rewritten configuration over a TUN, and traffic reaches a test host through both.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/json.h"
#include "platform/netif/netif.h"
#include "proxyengine/config/engine.h"
#include "proxyengine/datapath/instance.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/socks5/protocol.h"
#include "service/engine/companion.h"
#include "service/engine/testing/companion_slot.h"
#include "service/engineconfig/config.h"
#include "service/xhttp/testing/kind_state.h"
#include "service/xhttp/testing/socks_standin.h"
#include "service/xhttp/xhttp.h"

namespace quilo::xhttp {
namespace {

// The companion's server: an address nobody answers on, so that its host route (which the first
// engine sends direct) is distinct from the test host that traffic must reach.
constexpr const char* kServerAddress = "198.18.7.77";

server::Server xhttpProfile() {
  server::Server s;
  s.protocol = server::Protocol::kVLESS;
  s.address = kServerAddress;
  s.port = 443;
  s.uuid = "0c9a6e1d-2b3f-4a5c-9d7e-8f1a2b3c4d5e";
  s.transport.type = "xhttp";
  s.transport.path = "/xh";
  s.tls.enabled = true;
  s.tls.server_name = "test.example";
  return s;
}

engine::PreparedCompanion prepare(const engine::CompanionFamilies& families,
                                  engine::SocketProtector protector) {
  return engine::prepareDesktopCompanionWith(
      [&] { return base::Result<engine::SocketProtector>(protector); },
      [&](server::Protocol protocol, engine::SocketProtector p) {
        engine::setDesktopCompanionProtector(families, protocol, std::move(p));
      },
      [&](const server::Server& s) { return engine::startDesktopProtocolCompanion(families, s); },
      xhttpProfile());
}

uint16_t portOf(const std::string& proxy_address) {
  base::Result<base::HostPort> hp = base::HostPort::Parse(proxy_address);
  return hp ? hp->port : 0;
}

// A SOCKS5 CONNECT from this thread's namespace through the proxy on 127.0.0.1:port; the reply
// code, or -1 when the exchange broke off.
int socksConnect(uint16_t port, const base::IpAddress& target, uint16_t target_port) {
  auto conn = socket::DialTcp(base::Context(), *base::IpAddress::Parse("127.0.0.1"), port);
  if (!conn) return -1;
  std::string out = {0x05, 0x01, 0x00};
  out += *socks5::EncodeRequest({socks5::Command::kConnect, {target, "", target_port}});
  if (conn->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()))) return -1;
  std::vector<uint8_t> in(2 + 10);
  size_t got = 0;
  while (got < in.size()) {
    base::Result<size_t> n = conn->Read(std::span(in).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got < 4 || in[0] != 0x05 || in[1] != 0x00 || in[2] != 0x05) return -1;
  return in[3];
}

class CompanionRunTest : public datapath::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    families_.xhttp = std::make_shared<Family>(Options{.start_retained = standin_.Func()});
  }
  void TearDown() override {
    EngineTest::TearDown();
    engine::ReleaseCompanionSlot();
    ReleaseRunningFlagForTests();
  }

  testing::SocksStandIn standin_;
  engine::CompanionFamilies families_;
};

TEST_F(CompanionRunTest, AVLESSXHTTPDocumentRunsThroughTheTunAndClosesClean) {
  engine::PreparedCompanion prepared;
  // The companion's own sockets leave over veth-c, outside the tunnel, as the production
  // protector pins them to the physical interface.
  const uint32_t physical = static_cast<uint32_t>(link_->client_ifindex);
  ASSERT_TRUE(link_->client.Run([&] {
    prepared = prepare(families_, [physical](int64_t fd) {
      return !netif::BindSocketToInterface(static_cast<int>(fd), physical);
    });
  }));
  ASSERT_FALSE(prepared.error) << prepared.error.Text();
  EXPECT_TRUE(RunningForTests());
  const std::string proxy = prepared.companion->ProxyAddress();
  const uint16_t port = portOf(proxy);
  ASSERT_NE(port, 0) << proxy;
  EXPECT_EQ(prepared.companion->RouteExclusions(),
            std::vector<std::string>{std::string(kServerAddress) + "/32"});

  // The first engine's configuration gets the companion's port and its server's host route.
  engineconfig::Options o = engineconfig::DefaultOptions();
  o.dns_server = link_->peer_address.String();
  base::Result<std::string> text = engineconfig::BuildCompanionConfig(o, xhttpProfile());
  ASSERT_TRUE(text) << text.error().Text();
  base::Result<std::string> rewritten = engineconfig::RewriteCompanionProxyWithRoutes(
      *text, proxy, prepared.companion->RouteExclusions());
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  base::Result<json::Value> doc = json::Parse(*rewritten, 1 << 20);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->Find("outbounds")->Items()[0].Find("server_port")->AsInteger<uint16_t>(), port);
  bool excluded = false;
  for (const json::Value& in : doc->Find("inbounds")->Items()) {
    if (const json::Value* ex = in.Find("route_exclude_address")) {
      for (const json::Value& e : ex->Items())
        excluded |= e.AsString() == kServerAddress + std::string("/32");
    }
  }
  EXPECT_TRUE(excluded);

  base::Result<config::Options> options =
      config::ParseConfig(config::Registries::Default(), *rewritten);
  ASSERT_TRUE(options) << options.error().Text();
  options->log.disabled = true;
  // The first engine pins every outbound socket to the default interface when it detects one,
  // and on Linux a socket pinned to veth-c cannot reach 127.0.0.1: the companion is reached only
  // without the detection.
  options->route.auto_detect_interface = false;
  options->inbounds[0].Tun()->interface_name = datapath::testing::kTun;
  datapath::Environment env;
  env.roots = roots_;
  base::Result<std::unique_ptr<datapath::Instance>> first =
      datapath::Instance::New(base::Context::Background(), std::move(*options), env);
  ASSERT_TRUE(first) << first.error().Text();
  base::Error started;
  ASSERT_TRUE(link_->client.Run([&] { started = (*first)->Start(); }));
  ASSERT_FALSE(started) << started.Text();

  const size_t seen = servers_[0]->Peers().size();
  EXPECT_EQ(fetch(link_->peer_address.String()), "hello from the test server\n");
  EXPECT_EQ(servers_[0]->Peers().size(), seen + 1);
  EXPECT_GE(standin_.dials(), 1);
  EXPECT_EQ(standin_.refused(), 0);

  EXPECT_FALSE((*first)->CloseAndWait());
  EXPECT_FALSE(prepared.companion->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
  // The port is free again once the companion is gone.
  ASSERT_TRUE(link_->client.Run(
      [&] { EXPECT_TRUE(socket::Listener::Listen(*base::IpAddress::Parse("127.0.0.1"), port)); }));
}

TEST_F(CompanionRunTest, ARefusingProtectorLetsNoConnectionOut) {
  // The test host: a listener that would hold any connection that reached it.
  base::Result<socket::Listener> host = base::Fail(base::Error());
  ASSERT_TRUE(link_->peer.Run(
      [&] { host = socket::Listener::Listen(link_->peer_address, 8080, {.nonblocking = true}); }));
  ASSERT_TRUE(host) << host.error().Text();

  engine::PreparedCompanion prepared;
  ASSERT_TRUE(
      link_->client.Run([&] { prepared = prepare(families_, [](int64_t) { return false; }); }));
  ASSERT_FALSE(prepared.error) << prepared.error.Text();
  const uint16_t port = portOf(prepared.companion->ProxyAddress());
  int reply = -1;
  ASSERT_TRUE(link_->client.Run([&] { reply = socksConnect(port, link_->peer_address, 8080); }));
  EXPECT_EQ(reply, static_cast<int>(socks5::ReplyCode::kConnectionRefused));
  EXPECT_EQ(standin_.refused(), 1);
  // A connect that had been attempted would have finished before the refusal came back.
  EXPECT_FALSE(host->Accept());

  EXPECT_FALSE(prepared.companion->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
}

TEST(CompanionCycles, EveryStartKeepsItsPortBesideABusyBinder) {
  if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  base::Result<netns::NetNamespace> ns = netns::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  testing::SocksStandIn standin;
  Family family(Options{.start_retained = standin.Func()});
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");

  std::atomic<bool> stop{false};
  std::atomic<int> bound{0};
  std::thread binder;
  ASSERT_TRUE(ns->Run([&] {
    // Threads made here stay in the namespace.
    binder = std::thread([&] {
      std::vector<socket::Listener> held(16);
      for (size_t i = 0; !stop.load(); ++i) {
        // Takes a fresh port and lets go of the oldest, so ports keep coming free and being taken.
        if (auto l = socket::Listener::Listen(loopback, 0)) {
          held[i % held.size()] = std::move(*l);
          ++bound;
        }
      }
    });
  }));

  int started = 0;
  ASSERT_TRUE(ns->Run([&] {
    for (int i = 0; i < 200; ++i) {
      enginelifetime::StartResult r = family.Start(xhttpProfile());
      if (r.error || !r.tunnel) {
        ADD_FAILURE() << "cycle " << i << ": " << r.error.Text();
        break;
      }
      // The proxy answers a greeting on the port it names.
      auto conn = socket::DialTcp(base::Context(), loopback, portOf(r.tunnel->ProxyAddress()));
      std::array<uint8_t, 2> reply{};
      const std::array<uint8_t, 3> greeting = {0x05, 0x01, 0x00};
      const bool answered = conn && !conn->Write(greeting) && conn->Read(reply).value_or(0) == 2;
      EXPECT_TRUE(answered && reply[0] == 0x05 && reply[1] == 0x00) << "cycle " << i;
      EXPECT_FALSE(r.tunnel->CloseAndWait());
      ++started;
    }
  }));
  stop = true;
  binder.join();
  EXPECT_EQ(started, 200);
  EXPECT_EQ(standin.served(), 200);
  EXPECT_GT(bound.load(), 0);
  EXPECT_FALSE(RunningForTests());
}

}  // namespace
}  // namespace quilo::xhttp
