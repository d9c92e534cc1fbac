// The engine with VMess and VLESS over the stream transports, in network namespaces with our
// peers: HTTPS and a UDP echo through each, and the close of an engine holding a thousand open
// connections.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "platform/socket/poller.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/transport/transport.h"
#include "testing/testos/testos.h"
#include "testing/vmesspeer/vmesspeer.h"
#include "testing/wspeer/kit.h"
#include "testing/wspeer/wspeer.h"

namespace quilo::transport {
namespace {

using datapath::OutboundConfig;
using datapath::TransportSettings;
using datapath::TransportType;
using datapath::testing::builderConfig;
using datapath::testing::kTun;

const char* kUuid = "7f3c1e52-9a4b-4c1d-8e2f-0a1b2c3d4e5f";

// Answers every datagram to its sender, on each address.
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
    thread_ = std::jthread([this](std::stop_token stop) {
      auto poller = socket::Poller::Create();
      if (!poller) return;
      for (size_t i = 0; i < sockets_.size(); ++i) (void)poller->Add(sockets_[i].handle(), i);
      socket::Poller::Ready ready[4];
      while (!stop.stop_requested()) {
        auto n = poller->Wait(ready, std::chrono::milliseconds(100));
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) {
          socket::UdpSocket& s = sockets_[ready[i].key];
          std::vector<uint8_t> buf(2048);
          auto got = s.RecvFrom(buf);
          if (!got || !*got) continue;
          (void)s.SendTo((*got)->second, std::span<const uint8_t>(buf.data(), (*got)->first));
        }
      }
    });
  }
  bool ok() const { return ok_; }

 private:
  std::vector<socket::UdpSocket> sockets_;
  bool ok_ = false;
  std::jthread thread_;
};

class TransportEngineTest : public datapath::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    transports_ = Maker();
  }

  // Our transport peer on port of the peer namespace, serving VMess or VLESS inside.
  std::unique_ptr<wspeer::Server> startPeer(wspeer::Kind kind, uint16_t port, bool vmess) {
    std::unique_ptr<wspeer::Server> out;
    const base::Uuid user = *base::ParseUuid(kUuid);
    (void)link_->peer.Run([&] {
      wspeer::Server::Options o;
      o.address = link_->peer_address;
      o.port = port;
      o.cert_file = certs_.cert_file;
      o.key_file = certs_.key_file;
      o.kind = kind;
      o.path = "/edge";
      o.host = "cdn.test.example";
      if (vmess) {
        o.handler = [this, user](vlessserver::Duplex& d) {
          vmesspeer::ServeStream(user, {}, d, vmess_counts_);
        };
      } else {
        o.handler = [this, user](vlessserver::Duplex& d) {
          vlessserver::ServeStream(user, {}, d, vless_counts_);
        };
      }
      auto s = wspeer::Server::Start(std::move(o));
      EXPECT_TRUE(s) << s.error().Text();
      if (s) out = std::move(*s);
    });
    return out;
  }

  // The outbound as the builder renders it: TLS with the server name, the transport's path and
  // Host.
  OutboundConfig outbound(bool vmess, TransportType type, uint16_t port,
                          const std::string& security = "auto") {
    TransportSettings t{type, "/edge", {}, {}, ""};
    if (type == TransportType::kWs) {
      t.headers["Host"] = "cdn.test.example";
    } else {
      t.host = {"cdn.test.example"};
    }
    datapath::TlsOutboundSettings tls{.enabled = true, .server_name = "test.example"};
    const datapath::ServerAddress server{link_->peer_address.String(), port};
    OutboundConfig o;
    o.type = vmess ? "vmess" : "vless";
    if (vmess) {
      o.settings = datapath::VmessSettings{server, kUuid, 0, security, tls, t};
    } else {
      o.settings = datapath::VlessSettings{server, kUuid, "", tls, t};
    }
    return o;
  }

  vmesspeer::Counts vmess_counts_;
  vlessserver::StreamCounts vless_counts_;
};

struct Kind {
  const char* what;
  bool vmess;
  wspeer::Kind peer;
  TransportType type;
  const char* security;
};
constexpr Kind kKinds[] = {
    {"vmess ws auto", true, wspeer::Kind::kWs, TransportType::kWs, "auto"},
    {"vmess ws chacha20-poly1305", true, wspeer::Kind::kWs, TransportType::kWs,
     "chacha20-poly1305"},
    {"vmess ws none", true, wspeer::Kind::kWs, TransportType::kWs, "none"},
    {"vmess httpupgrade", true, wspeer::Kind::kHttpUpgrade, TransportType::kHttpUpgrade,
     "aes-128-gcm"},
    {"vless ws", false, wspeer::Kind::kWs, TransportType::kWs, ""},
    {"vless httpupgrade", false, wspeer::Kind::kHttpUpgrade, TransportType::kHttpUpgrade, ""},
};

TEST_F(TransportEngineTest, HttpsThroughEachProtocolAndTransport) {
  const base::IpAddress peer = link_->peer_address;
  uint16_t port = 4460;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.what);
    auto server = startPeer(k.peer, ++port, k.vmess);
    ASSERT_TRUE(server);
    const size_t seen = servers_[0]->Peers().size();
    ASSERT_FALSE(
        startEngine(builderConfig(outbound(k.vmess, k.type, port, k.security), peer.String())));
    EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
    // The request reached the server from the peer: through the tunnel and the transport.
    ASSERT_GT(servers_[0]->Peers().size(), seen);
    EXPECT_EQ(servers_[0]->Peers().back(), peer.String());
    EXPECT_GE(server->Upgraded(), 1);
    EXPECT_EQ(server->Refused(), 0);
    EXPECT_FALSE(engine_->CloseAndWait());
    engine_.reset();
  }
  EXPECT_GE(vmess_counts_.served, 4);
  EXPECT_EQ(vmess_counts_.refused, 0);
  EXPECT_GE(vless_counts_.served, 2);
}

TEST_F(TransportEngineTest, UdpEchoBothFamilies) {
  const base::IpAddress peer = link_->peer_address;
  const base::IpAddress peer6 = *base::IpAddress::Parse("2001:2::2");
  ASSERT_TRUE(peers::Sh(link_->peer, "ip addr add 2001:2::2/64 dev veth-p nodad"));
  ASSERT_TRUE(peers::Sh(link_->client, "ip addr add 2001:2::1/64 dev veth-c nodad"));
  UdpEcho echo(link_->peer, {peer, peer6}, 7007);
  ASSERT_TRUE(echo.ok());
  uint16_t port = 4470;
  for (const Kind& k : {kKinds[0], kKinds[3], kKinds[4]}) {
    SCOPED_TRACE(k.what);
    auto server = startPeer(k.peer, ++port, k.vmess);
    ASSERT_TRUE(server);
    ASSERT_FALSE(
        startEngine(builderConfig(outbound(k.vmess, k.type, port, k.security), peer.String())));
    std::vector<std::string> v4 = {"four-1", "four-2", "four-3"};
    std::vector<std::string> v6 = {"six-1", "six-2", "six-3"};
    std::vector<std::string> got4, got6;
    (void)link_->client.Run([&] {
      auto s = socket::UdpSocket::OpenDualStack(engine_->TunIndex());
      ASSERT_TRUE(s) << s.error().Text();
      for (const auto& [to, msgs, got] : {std::tuple{socket::Address{peer, 7007}, &v4, &got4},
                                          std::tuple{socket::Address{peer6, 7007}, &v6, &got6}}) {
        for (const std::string& m : *msgs) {
          ASSERT_FALSE(s->SendTo(
              to, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
        }
        while (got->size() < msgs->size() && s->WaitReadable(std::chrono::seconds(30))) {
          std::vector<uint8_t> buf(2048);
          auto answer = s->RecvFrom(buf);
          if (!answer || !*answer) continue;
          EXPECT_EQ((*answer)->second.ip, to.ip);
          got->emplace_back(reinterpret_cast<const char*>(buf.data()), (*answer)->first);
        }
      }
    });
    EXPECT_EQ(got4, v4);
    EXPECT_EQ(got6, v6);
    EXPECT_FALSE(engine_->CloseAndWait());
    engine_.reset();
  }
  EXPECT_EQ(vmess_counts_.udp_datagrams, 12);
  EXPECT_EQ(vless_counts_.udp_datagrams, 6);
}

// Opens count connections from the client namespace through the TUN to to:port.
void openClients(const peers::Netns& client, const base::IpAddress& to, uint16_t port, int count,
                 std::vector<base::UniqueFd>& out) {
  std::string err = "the client namespace could not be entered";
  (void)client.Run([&] { err = wspeer::OpenClients(kTun, to, port, count, out); });
  ASSERT_EQ(err, "");
}

// A thousand connections held open, some through VMess over ws and the rest straight out (to a
// private address: the direct rule); closing the engine ends them all and leaves none of its
// threads or descriptors behind. Our peers run a few threads per connection in this process, so
// the tunnelled share is kept small.
TEST_F(TransportEngineTest, CloseWithAThousandOpenConnectionsLeavesNoThreadOrSocket) {
  constexpr int kConnections = 1000;
  constexpr int kTunnelled = 50;
  constexpr int kBatch = 50;
  const base::IpAddress peer = link_->peer_address;
  // Targets that never accept: the kernel completes each connection into the queue, so the
  // connections cost the peer namespace no thread.
  std::vector<socket::Listener> targets;
  (void)link_->peer.Run([&] {
    for (const base::IpAddress& a : {peer, private_}) {
      auto l = socket::Listener::Listen(a, 7100);
      ASSERT_TRUE(l) << l.error().Text();
      targets.push_back(std::move(*l));
    }
  });
  ASSERT_EQ(targets.size(), 2u);
  auto server = startPeer(wspeer::Kind::kWs, 4480, true);
  ASSERT_TRUE(server);
  // The real clock's timer thread starts with its first timer and stays: started before the count.
  {
    auto [c, cancel] =
        base::WithTimeout(base::Context::Background(), base::RealClock(), std::chrono::hours(1));
    cancel();
  }
  const std::set<int64_t> threads = testos::ThreadIds();
  const testos::Footprint before;

  ASSERT_FALSE(startEngine(builderConfig(outbound(true, TransportType::kWs, 4480), peer.String())));
  std::vector<base::UniqueFd> clients;
  // A batch at a time, each once the one before is served, so that the dials of a loaded
  // machine stay inside their timeout.
  for (int opened = 0; opened < kConnections; opened += kBatch) {
    const bool tunnelled = opened < kTunnelled;
    openClients(link_->client, tunnelled ? peer : private_, 7100, kBatch, clients);
    ASSERT_EQ(clients.size(), static_cast<size_t>(opened + kBatch));
    ASSERT_TRUE(testos::Eventually([&] {
      // Each connection is two streams: the client's and the one onward.
      return engine_->Stats().connections == static_cast<size_t>(2 * (opened + kBatch)) &&
             (!tunnelled || vmess_counts_.served == opened + kBatch);
    })) << engine_->Stats().connections
        << " streams, " << vmess_counts_.served << " served";
  }

  EXPECT_FALSE(engine_->CloseAndWait());
  engine_.reset();
  clients.clear();
  // The peer's side of each tunnelled connection ends with the engine's; then every thread
  // started since is gone and the descriptors are as before.
  ASSERT_TRUE(testos::Eventually([&] { return server->Open() == 0; })) << server->Open();
  EXPECT_TRUE(testos::WaitForThreadsGone(threads));
  const testos::Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

}  // namespace
}  // namespace quilo::transport
