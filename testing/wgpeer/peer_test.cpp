// Our responder against the tunnel device in its initiator role: a client namespace and a peer
// namespace joined by a veth, the client's device on a kernel TUN of its own, and a test host on
// the peer's loopback that the client reaches only through the tunnel.
#include "testing/wgpeer/peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto_wg.h"
#include "base/encoding.h"
#include "platform/socket/socket.h"
#include "proxyengine/wireguard/bind.h"
#include "testing/netns/netns.h"
#include "testing/netns/sockets.h"

namespace quilo::wgpeer {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"

const base::IpAddress kHost = *base::IpAddress::Parse("198.18.77.1");
constexpr uint16_t kPeerPort = 51820;

struct Keys {
  base::Secret private_key;
  std::string public_key;
};

Keys newKeys() {
  base::Result<base::Secret> priv = base::X25519GeneratePrivateKey();
  EXPECT_TRUE(priv.has_value());
  base::Result<std::string> pub = base::X25519PublicKey(*priv);
  EXPECT_TRUE(pub.has_value());
  return {*priv, *pub};
}

// The initiator's configuration, as a client of the peer writes it.
std::string clientConfig(const Keys& client, const std::string& peer_public,
                         const socket::Address& endpoint,
                         const std::optional<server::AmneziaWGOptions>& a) {
  std::string t = "private_key=" + base::HexEncode(client.private_key.Reveal()) + "\n";
  if (a) {
    t += "jc=" + std::to_string(a->jc) + "\njmin=" + std::to_string(a->jmin) +
         "\njmax=" + std::to_string(a->jmax) + "\ns1=" + std::to_string(a->s1) +
         "\ns2=" + std::to_string(a->s2) + "\nh1=" + std::to_string(a->h1) +
         "\nh2=" + std::to_string(a->h2) + "\nh3=" + std::to_string(a->h3) +
         "\nh4=" + std::to_string(a->h4) + "\n";
  }
  t += "replace_peers=true\npublic_key=" + base::HexEncode(peer_public) +
       "\nendpoint=" + base::HostPort{endpoint.ip.String(), endpoint.port}.String() +
       "\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nprotocol_version=1\n";
  return t;
}

// Two namespaces over a veth; the peer's host address on its loopback.
struct World {
  netns::PeerLink link;
  Keys client = newKeys();
  Keys peer = newKeys();

  PeerOptions peerOptions(std::optional<server::AmneziaWGOptions> obfuscation) const {
    PeerOptions o;
    o.ifname = "wgp0";
    o.addresses = {{*base::IpAddress::Parse("10.66.0.1"), 24}};
    o.listen = {link.peer_address, kPeerPort};
    o.private_key = peer.private_key;
    o.client_public_key = client.public_key;
    o.client_allowed_ips = {*base::IpPrefix::Parse("10.66.0.2/32")};
    o.obfuscation = obfuscation;
    return o;
  }
};

std::optional<World> makeWorld(uint8_t subnet) {
  base::Result<netns::PeerLink> link = netns::PeerLink::Create(subnet);
  EXPECT_TRUE(link.has_value()) << link.error().Text();
  if (!link) return std::nullopt;
  if (base::Error err = link->peer.AddAddress("lo", kHost, 32)) {
    ADD_FAILURE() << err.Text();
    return std::nullopt;
  }
  return World{std::move(*link)};
}

// The client's tunnel: the device in its initiator role on a TUN of the client namespace,
// which routes the test host into it.
struct Client {
  std::unique_ptr<wireguard::Device> device;
  base::Error Close() { return device ? device->Close() : base::Error(); }
};

Client startClient(const World& w, const std::optional<server::AmneziaWGOptions>& a) {
  Client c;
  auto ran = w.link.client.Run([&] {
    tun::Options t;
    t.name = "wgc0";
    t.addresses = {{*base::IpAddress::Parse("10.66.0.2"), 24}};
    t.mtu = 1420;
    auto made = tun::Tun::Create(t);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    auto dev = KernelDevice::Create(std::move(*made));
    ASSERT_TRUE(dev.has_value());
    c.device = wireguard::Device::Create(*dev, wireguard::StandardBind::Create());
    ASSERT_FALSE(c.device->IpcSet(
        clientConfig(w.client, w.peer.public_key, {w.link.peer_address, kPeerPort}, a)));
    ASSERT_FALSE(c.device->Up());
  });
  EXPECT_TRUE(ran.has_value());
  EXPECT_FALSE(
      w.link.client.AddRoute(*base::IpPrefix::Parse("198.18.77.0/24"), std::nullopt, "wgc0"));
  return c;
}

// Sends size bytes to an echo on the test host from the client namespace and reads them back.
std::string echoThrough(const World& w, size_t size) {
  std::string failure;
  auto server = w.link.peer.Run(
      [&]() -> base::Result<socket::Listener> { return socket::Listener::Listen(kHost, 0); });
  if (!server || !*server) return "listen failed";
  socket::Listener listener = std::move(**server);
  std::jthread echo([&] {
    auto accepted = listener.Accept();
    if (!accepted) return;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = accepted->conn.Read(buf);
      if (!n || *n == 0) return;
      if (accepted->conn.Write(std::span(buf).first(*n))) return;
    }
  });
  std::vector<uint8_t> sent(size);
  for (size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto ran = w.link.client.Run([&] {
    // A limit, not a wait: a tunnel that works connects at once.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 60s);
    auto conn = socket::DialTcp(ctx, kHost, listener.port());
    cancel();
    if (!conn) {
      failure = "dial: " + conn.error().Text();
      return;
    }
    std::jthread writer([&] { (void)conn->Write(sent); });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(16384);
    while (got.size() < size) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (got != sent) failure = "echo came back with " + std::to_string(got.size()) + " bytes";
  });
  if (!ran) return ran.error().Text();
  listener.Shutdown();
  return failure;
}

struct TunnelCase {
  const char* name;
  std::optional<server::AmneziaWGOptions> obfuscation;
};

void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class PeerTunnelTest : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(PeerTunnelTest, AClientWithTheProfilesKeysReachesTheHostsBehindThePeer) {
  REQUIRE_ROOT();
  std::optional<World> w = makeWorld(GetParam().obfuscation ? 61 : 62);
  ASSERT_TRUE(w);
  auto peer = Peer::Start(w->link.peer, w->peerOptions(GetParam().obfuscation));
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  Client client = startClient(*w, GetParam().obfuscation);
  ASSERT_TRUE(client.device);

  // Bulk data both ways, in segments of the tunnel's MTU; then a datagram.
  EXPECT_EQ(echoThrough(*w, 4 << 20), "");
  auto echo = w->link.peer.Run([] { return netns::UdpEcho::Open(kHost, 0); });
  ASSERT_TRUE(echo.has_value() && echo->has_value());
  const uint16_t port = (**echo)->port();
  auto exchanged = w->link.client.Run([&] { return netns::UdpExchange(kHost, port, 30s); });
  ASSERT_TRUE(exchanged.has_value());
  EXPECT_FALSE(*exchanged) << exchanged->Text();

  EXPECT_FALSE(client.Close());
  EXPECT_FALSE((*peer)->Close());
  EXPECT_FALSE(w->link.peer.IfIndex("wgp0").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PeerTunnelTest,
    ::testing::Values(TunnelCase{"WireGuard", std::nullopt},
                      TunnelCase{"AmneziaWG",
                                 server::AmneziaWGOptions{5, 30, 60, 24, 40, 1020304050, 1122334455,
                                                          1223344556, 1324354657}}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

TEST(Peer, AFailedStartLeavesNothingAndAClosedPeerFreesItsPlace) {
  REQUIRE_ROOT();
  std::optional<World> w = makeWorld(63);
  ASSERT_TRUE(w);
  // An address the namespace does not have: the bind cannot open, and the interface goes again.
  PeerOptions wrong = w->peerOptions(std::nullopt);
  wrong.listen.ip = *base::IpAddress::Parse("198.18.99.9");
  auto failed = Peer::Start(w->link.peer, wrong);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(w->link.peer.IfIndex("wgp0").has_value());

  // The same interface name and port serve again once a peer has closed.
  for (int i = 0; i < 2; ++i) {
    auto peer = Peer::Start(w->link.peer, w->peerOptions(std::nullopt));
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    EXPECT_TRUE(w->link.peer.IfIndex("wgp0").has_value());
    EXPECT_FALSE((*peer)->Close());
    EXPECT_FALSE(w->link.peer.IfIndex("wgp0").has_value());
  }
}

}  // namespace
}  // namespace quilo::wgpeer
