// The engine with a Hysteria2 outbound in network namespaces: HTTPS and UDP to both families
// through our server, salamander on, over a plain link and over one with delay and loss.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "platform/socket/poller.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/hysteria2/outbound.h"
#include "testing/hysteria2server/hysteria2server.h"

namespace quilo::hysteria2 {
namespace {

using namespace std::chrono_literals;

// UDP echo servers in the peer namespace, one per address, answering each datagram to its
// sender until the object goes away.
class UdpEcho {
 public:
  UdpEcho(const peers::Netns& ns, std::vector<base::IpAddress> addresses, uint16_t port) {
    (void)ns.Run([&] {
      for (const base::IpAddress& a : addresses) {
        auto s = socket::UdpSocket::Bind(a, port);
        if (s) sockets_.push_back(std::move(*s));
      }
    });
    ok_ = sockets_.size() == addresses.size();
    auto poller = socket::Poller::Create();
    if (!poller) {
      ok_ = false;
      return;
    }
    poller_ = std::move(*poller);
    for (size_t i = 0; i < sockets_.size(); ++i) (void)poller_.Add(sockets_[i].handle(), i);
    thread_ = std::jthread([this] {
      socket::Poller::Ready ready[4];
      for (;;) {
        auto n = poller_.Wait(ready, std::chrono::milliseconds(-1));
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) {
          socket::UdpSocket& s = sockets_[ready[i].key];
          std::vector<uint8_t> buf(4096);
          auto got = s.RecvFrom(buf);
          if (!got || !*got) continue;
          (void)s.SendTo((*got)->second, std::span<const uint8_t>(buf.data(), (*got)->first));
        }
      }
    });
  }
  ~UdpEcho() {
    poller_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::vector<socket::UdpSocket> sockets_;
  socket::Poller poller_;
  bool ok_ = false;
  std::jthread thread_;
};

class Hysteria2EngineTest : public datapath::testing::EngineTest {};

TEST_F(Hysteria2EngineTest, CarriesHttpsAndUdpToBothFamilies) {
  const base::IpAddress peer = link_->peer_address;
  ASSERT_NO_FATAL_FAILURE(startHttps6());
  UdpEcho echo(link_->peer, {peer, peer6_}, 7007);
  ASSERT_TRUE(echo.ok());
  auto cert = base::ReadFileCapped(certs_.cert_file, 1 << 20);
  auto key = base::ReadFileCapped(certs_.key_file, 1 << 20);
  ASSERT_TRUE(cert && key);
  std::unique_ptr<hysteria2server::Server> server;
  (void)link_->peer.Run([&] {
    hysteria2server::Server::Options o;
    o.address = peer;
    o.port = 443;  // UDP: beside the HTTPS server's TCP port
    o.cert_pem = *cert;
    o.key_pem = *key;
    o.password = "hy2-password";
    o.obfs_password = "hy2-salamander";
    auto s = hysteria2server::Server::Start(o);
    if (s) server = std::move(*s);
  });
  ASSERT_TRUE(server);

  datapath::OutboundConfig o;
  o.type = "hysteria2";
  datapath::Hysteria2Settings s;
  s.server = {peer.String(), 443};
  s.password = base::Secret("hy2-password");
  s.obfs_type = "salamander";
  s.obfs_password = base::Secret("hy2-salamander");
  s.tls.enabled = true;
  s.tls.server_name = "test.example";
  o.settings = s;
  hysteria2_ = Maker();
  ASSERT_FALSE(startEngine(datapath::testing::builderConfig(o, peer.String())));

  EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
  auto got6 = peers::Sh(link_->client, "curl -sS --max-time 60 --interface " +
                                           std::string(datapath::testing::kTun) + " --cacert " +
                                           certs6_.ca_file + " https://[2001:2::2]/");
  EXPECT_TRUE(got6 && *got6 == "hello from the test server\n")
      << (got6 ? *got6 : got6.error().Text());
  EXPECT_EQ(https6_->Peers().size(), 1u);

  // UDP to both families, one datagram larger than a QUIC datagram (it travels in fragments).
  const std::vector<std::string> sent = {"udp-1", std::string(1800, 'x'), "udp-3"};
  std::vector<std::string> got4, got6u;
  (void)link_->client.Run([&] {
    auto sock = socket::UdpSocket::OpenDualStack(engine_->TunIndex());
    ASSERT_TRUE(sock) << sock.error().Text();
    for (const auto& [to, got] : {std::pair{socket::Address{peer, 7007}, &got4},
                                  std::pair{socket::Address{peer6_, 7007}, &got6u}}) {
      for (const std::string& m : sent) {
        ASSERT_FALSE(sock->SendTo(
            to, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
      }
      while (got->size() < sent.size() && sock->WaitReadable(std::chrono::seconds(20))) {
        std::vector<uint8_t> buf(4096);
        auto answer = sock->RecvFrom(buf);
        if (!answer || !*answer) continue;
        EXPECT_EQ((*answer)->second.ip, to.ip);
        got->emplace_back(reinterpret_cast<const char*>(buf.data()), (*answer)->first);
      }
    }
  });
  EXPECT_EQ(got4, sent);
  EXPECT_EQ(got6u, sent);
  EXPECT_EQ(server->Sessions(), 1);  // one connection carried everything
  EXPECT_EQ(server->Refused(), 0);
  EXPECT_GE(server->Streams(), 2);
  EXPECT_EQ(server->UdpMessages(), 6);
}

// The client and the peer meet over a link that holds every frame 50 ms and drops 5% of them,
// each way.
class Hysteria2LossyEngineTest : public datapath::testing::EngineTest {
 protected:
  Hysteria2LossyEngineTest() {
    impairment_ = netns::ImpairedLink::Options{
        .to_peer = {.delay = 50ms, .loss = 0.05, .seed = 1},
        .to_client = {.delay = 50ms, .loss = 0.05, .seed = 2},
    };
  }
};

// A body of a few hundred KiB over HTTPS and UDP echoes reach both families through the loss: the
// connection recovers what the link drops, and the datagrams it loses are sent again by the echo
// client, which needs only some answer to each.
TEST_F(Hysteria2LossyEngineTest, CarriesHttpsAndUdpToBothFamiliesThroughLoss) {
  const base::IpAddress peer = link_->peer_address;
  ASSERT_NO_FATAL_FAILURE(startHttps6());
  UdpEcho echo(link_->peer, {peer, peer6_}, 7007);
  ASSERT_TRUE(echo.ok());
  auto cert = base::ReadFileCapped(certs_.cert_file, 1 << 20);
  auto key = base::ReadFileCapped(certs_.key_file, 1 << 20);
  ASSERT_TRUE(cert && key);
  std::unique_ptr<hysteria2server::Server> server;
  (void)link_->peer.Run([&] {
    hysteria2server::Server::Options o;
    o.address = peer;
    o.port = 443;
    o.cert_pem = *cert;
    o.key_pem = *key;
    o.password = "hy2-password";
    o.obfs_password = "hy2-salamander";
    auto s = hysteria2server::Server::Start(o);
    if (s) server = std::move(*s);
  });
  ASSERT_TRUE(server);

  datapath::OutboundConfig o;
  o.type = "hysteria2";
  datapath::Hysteria2Settings s;
  s.server = {peer.String(), 443};
  s.password = base::Secret("hy2-password");
  s.obfs_type = "salamander";
  s.obfs_password = base::Secret("hy2-salamander");
  s.tls.enabled = true;
  s.tls.server_name = "test.example";
  o.settings = s;
  hysteria2_ = Maker();
  ASSERT_FALSE(startEngine(datapath::testing::builderConfig(o, peer.String())));

  std::string body;
  for (int i = 0; body.size() < (384u << 10); ++i) body += "line " + std::to_string(i) + "\n";
  const auto [got4, got6] = fetchFromBoth(8080, body);
  EXPECT_EQ(got4.size(), body.size());
  EXPECT_TRUE(got4 == body) << got4.substr(0, 200);
  EXPECT_EQ(got6.size(), body.size());
  EXPECT_TRUE(got6 == body) << got6.substr(0, 200);

  // One of the datagrams is larger than a QUIC datagram: it travels in fragments, and the loss of
  // either loses it.
  const std::vector<std::string> sent = {"udp-1", std::string(1800, 'x'), "udp-3"};
  for (const base::IpAddress& to : {peer, peer6_}) {
    SCOPED_TRACE(to.String());
    EXPECT_EQ(
        datapath::testing::echoWithRetries(link_->client, engine_->TunIndex(), {to, 7007}, sent),
        sent);
  }
  EXPECT_EQ(server->Refused(), 0);
  const netns::LinkStats to_peer = impaired_->Stats(netns::Direction::kToPeer);
  const netns::LinkStats to_client = impaired_->Stats(netns::Direction::kToClient);
  EXPECT_GT(to_peer.dropped, 0u);  // the loss did hit the transfer
  EXPECT_GT(to_client.dropped, 0u);
}

}  // namespace
}  // namespace quilo::hysteria2
