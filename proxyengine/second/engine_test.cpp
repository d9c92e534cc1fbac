// The second engine in network namespaces: a SOCKS client in the client namespace, the engine's
// SOCKS inbound on its loopback, VLESS over TLS (or freedom) across the veth link to the test
// VLESS server and a test host in the peer namespace; for UDP, a SOCKS5 UDP association to an
// echo host of the peer namespace, on its IPv4 and its IPv6 address.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/uuid.h"
#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/second/instance.h"
#include "proxyengine/second/outbound.h"
#include "proxyengine/second/packet_socket.h"
#include "proxyengine/socks5/protocol.h"
#include "testing/peers/peers.h"
#include "testing/realityserver/realityserver.h"
#include "testing/testos/testos.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::second {
namespace {

constexpr uint16_t kSocksPort = 1080;
constexpr uint16_t kVlessPort = 4444;
constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kSourcePort = 9000;
constexpr uint16_t kEchoPort = 7007;
const char* const kClientV6 = "fd00:51::1";
const char* const kPeerV6 = "fd00:51::2";
const char* const kUuid = "5b1e7c3a-2d4f-4a6b-8c9d-0e1f2a3b4c5d";

// A test host that writes to each connection until it fails, every connection on a thread of
// its own: downloads that stay in flight until the client side goes.
class Source {
 public:
  static base::Result<std::unique_ptr<Source>> Start(const netns::NetNamespace& ns,
                                                     const base::IpAddress& address) {
    auto s = std::unique_ptr<Source>(new Source());
    base::Error err = base::Error::New("source did not start");
    (void)ns.Run([&] {
      auto l = socket::Listener::Listen(address, kSourcePort);
      if (!l) {
        err = l.error();
        return;
      }
      s->listener_ = std::move(*l);
      err = {};
      s->thread_ = std::thread([p = s.get()] { p->acceptLoop(); });
    });
    if (err) return base::Fail(err);
    return s;
  }
  ~Source() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Abort();
    for (auto& t : threads_) t.join();
  }

 private:
  Source() = default;
  void acceptLoop() {
    for (;;) {
      auto a = listener_.Accept();
      if (!a) return;
      auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([conn] {
        std::string chunk(16384, 'x');
        while (!conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()),
                                                     chunk.size()))) {
        }
      });
    }
  }
  socket::Listener listener_;
  std::thread thread_;
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<std::shared_ptr<socket::Conn>> conns_;
  std::vector<std::thread> threads_;
};

// A UDP echo host: every datagram goes back to its sender, prefixed with "echo:".
class UdpEcho {
 public:
  static base::Result<std::unique_ptr<UdpEcho>> Start(const netns::NetNamespace& ns,
                                                      const base::IpAddress& address) {
    auto e = std::unique_ptr<UdpEcho>(new UdpEcho());
    base::Error err = base::Error::New("echo did not start");
    (void)ns.Run([&] {
      auto udp = socket::UdpSocket::Bind(address, kEchoPort);
      if (!udp) {
        err = udp.error();
        return;
      }
      auto s = NewPacketSocket(std::move(*udp), {address, kEchoPort});
      if (!s) {
        err = s.error();
        return;
      }
      e->socket_ = std::move(*s);
      err = {};
    });
    if (err) return base::Fail(err);
    e->thread_ = std::thread([p = e.get()] { p->loop(); });
    return e;
  }
  ~UdpEcho() {
    (void)socket_->Close();
    thread_.join();
  }

 private:
  UdpEcho() = default;
  void loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = socket_->ReadFrom(buf);
      if (!got) return;
      std::string reply = "echo:" + std::string(reinterpret_cast<char*>(buf.data()), got->first);
      (void)socket_->WriteTo(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
          got->second);
    }
  }
  std::unique_ptr<PacketSocket> socket_;
  std::thread thread_;
};

// A SOCKS5 client's UDP association with the engine's inbound: the control connection, the
// client's UDP socket and the relay address the engine answered with. Made in the calling
// thread's namespace.
struct SocksUdpClient {
  socket::Conn control;
  socket::UdpSocket udp;
  socket::Address relay;

  static base::Result<SocksUdpClient> Open(uint16_t socks_port) {
    const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
    auto conn = socket::DialTcp(base::Context::Background(), loopback, socks_port);
    if (!conn) return base::Fail(conn.error());
    SocksUdpClient c;
    c.control = std::move(*conn);
    socks5::Request r{socks5::Command::kUdpAssociate, {*base::IpAddress::Parse("0.0.0.0"), "", 0}};
    std::string hello = std::string("\x05\x01\x00", 3) + *socks5::EncodeRequest(r);
    if (base::Error err = c.control.Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))) {
      return base::Fail(err);
    }
    uint8_t reply[12];
    size_t got = 0;
    while (got < sizeof reply) {
      auto n = c.control.Read(std::span<uint8_t>(reply + got, sizeof reply - got));
      if (!n || *n == 0) return base::Fail(base::Error::New("no association reply"));
      got += *n;
    }
    if (reply[1] != 0 || reply[3] != 0 || reply[5] != 1) {
      return base::Fail(base::Error::New("association refused"));
    }
    auto address = socks5::ParseAddress(std::span<const uint8_t>(reply + 5, 7));
    if (!address) return base::Fail(address.error());
    c.relay = {address->address.ip, address->address.port};
    auto udp = socket::UdpSocket::Bind(loopback, 0);
    if (!udp) return base::Fail(udp.error());
    c.udp = std::move(*udp);
    return c;
  }

  base::Error Send(const base::IpAddress& to, std::string_view payload) {
    std::string d = *socks5::EncodeUdpHeader({to, "", kEchoPort});
    d += payload;
    return udp.SendTo(
        relay, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  }

  // The next answer's source and payload; a 20 s limit only so that a broken engine fails the
  // test instead of hanging it.
  base::Result<std::pair<std::string, std::string>> Receive() {
    if (!udp.WaitReadable(std::chrono::seconds(20))) {
      return base::Fail(base::Error::New("no answer"));
    }
    std::vector<uint8_t> buf(65536);
    auto got = udp.RecvFrom(buf);
    if (!got || !*got) return base::Fail(base::Error::New("no answer"));
    auto parsed = socks5::ParseUdpRequest(std::span<const uint8_t>(buf.data(), (*got)->first));
    if (!parsed) return base::Fail(parsed.error());
    return std::make_pair(
        parsed->target.String(),
        std::string(reinterpret_cast<const char*>(parsed->payload.data()), parsed->payload.size()));
  }

  // True once the engine ended the control connection.
  bool ControlEnded() {
    uint8_t b[1];
    auto n = control.Read(b);
    return !n || *n == 0;
  }
};

class SecondEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto link = peers::MakeLink();
    ASSERT_TRUE(link) << link.error().Text();
    link_ = std::make_unique<netns::PeerLink>(std::move(*link));
    auto dir = peers::TempDir::Make("quilo-second-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<peers::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {link_->peer_address}, "test.example");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs_.ca_pem));
    peers::HttpsServer::Options o;
    o.address = link_->peer_address;
    o.port = kHttpsPort;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.concurrent = true;
    auto https = peers::HttpsServer::Start(link_->peer, o);
    ASSERT_TRUE(https) << https.error().Text();
    https_ = std::move(*https);
    // Every socket the engine dials is pinned to the client's link and read back.
    dialer_.SetControlHook([this](int fd) -> base::Error {
      base::Error err = netif::BindSocketToInterface(fd, link_->client_ifindex);
      auto bound = netif::SocketInterface(fd);
      std::lock_guard lock(mu_);
      pinned_.push_back(bound ? *bound : 0);
      return err;
    });
  }

  void TearDown() override {
    if (instance_) {
      EXPECT_FALSE(instance_->CloseAndWait());
    }
  }

  void startVless() {
    (void)link_->peer.Run([&] {
      vlessserver::Server::Options o;
      o.address = link_->peer_address;
      o.port = kVlessPort;
      o.cert_file = certs_.cert_file;
      o.key_file = certs_.key_file;
      o.user = *base::ParseUuid(kUuid);
      auto v = vlessserver::Server::Start(o);
      ASSERT_TRUE(v) << v.error().Text();
      vless_ = std::move(*v);
    });
  }

  std::string document(bool vless_first) const {
    std::string vless = R"({"protocol":"vless","settings":{"vnext":[{"address":")" +
                        link_->peer_address.String() + R"(","port":)" + std::to_string(vless_port_) +
                        R"(,"users":[{"encryption":"none","id":")" + kUuid +
                        R"("}]}]},"streamSettings":)" + stream_ + R"(,"tag":"proxy"})";
    std::string freedom = R"({"protocol":"freedom","tag":"direct"})";
    return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(kSocksPort) +
           R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true},"tag":"socks-in"}],)"
           R"("outbounds":[)" +
           (vless_first ? vless + "," + freedom : freedom + "," + vless) + "]}";
  }

  // Starts the engine inside the client namespace, so that its listener and every socket its
  // tasks dial live there.
  void startEngine(bool vless_first) {
    OutboundEnv env;
    env.dialer = &dialer_;
    env.roots = roots_;
    // A loaded machine may take longer than the default limit for a connect and TLS handshake;
    // the tests count one dial per flow, so a cut and retried dial would be a false failure.
    env.policy.handshake = std::chrono::seconds(60);
    kinds_ = HandlerKinds::Default();
    kinds_.SetOutbound(OutboundProtocol::kVless,
                       [env](const OutboundConfig& c) { return NewVlessOutbound(c, env); });
    kinds_.SetOutbound(OutboundProtocol::kFreedom,
                       [env](const OutboundConfig& c) { return NewFreedomOutbound(c, env); });
    Retained r;
    (void)link_->client.Run([&] {
      InstanceOptions options;
      options.kinds = &kinds_;
      r = StartInstanceRetained("json", document(vless_first), std::move(options));
    });
    ASSERT_TRUE(r.instance);
    instance_ = std::move(r.instance);
    ASSERT_FALSE(r.err) << r.err.Text();
  }

  base::Result<std::string> curl(const std::string& url) {
    return peers::Sh(link_->client, "curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" +
                                        std::to_string(kSocksPort) + " --cacert " + certs_.ca_file +
                                        " " + url);
  }

  // IPv6 addresses on both ends of the link, usable at once.
  void addIpv6() {
    ASSERT_TRUE(peers::Sh(link_->client,
                          std::string("ip -6 addr add ") + kClientV6 + "/64 dev veth-c nodad"));
    ASSERT_TRUE(
        peers::Sh(link_->peer, std::string("ip -6 addr add ") + kPeerV6 + "/64 dev veth-p nodad"));
  }

  std::vector<uint32_t> pinned() {
    std::lock_guard lock(mu_);
    return pinned_;
  }

  std::unique_ptr<netns::PeerLink> link_;
  std::unique_ptr<peers::TempDir> dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<peers::HttpsServer> https_;
  std::unique_ptr<vlessserver::Server> vless_;
  // The VLESS outbound's server port and stream settings.
  uint16_t vless_port_ = kVlessPort;
  std::string stream_ =
      R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"test.example"}})";
  Dialer dialer_;
  HandlerKinds kinds_;
  std::unique_ptr<Instance> instance_;
  std::mutex mu_;  // guards pinned_
  std::vector<uint32_t> pinned_;
};

TEST_F(SecondEngineTest, CurlReachesTheTestHostThroughEachOutboundOnPinnedSockets) {
  startVless();
  for (const bool vless_first : {true, false}) {
    SCOPED_TRACE(vless_first ? "vless over tls" : "freedom");
    if (instance_) {
      ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());
    }
    {
      std::lock_guard lock(mu_);
      pinned_.clear();
    }
    const int served = vless_->Served();
    ASSERT_NO_FATAL_FAILURE(startEngine(vless_first));
    auto body = curl("https://" + link_->peer_address.String() + "/");
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, "hello from the test server\n");
    EXPECT_EQ(vless_->Served() - served, vless_first ? 1 : 0);
    std::vector<uint32_t> sockets = pinned();
    EXPECT_EQ(sockets.size(), 1u);
    for (uint32_t index : sockets) EXPECT_EQ(index, static_cast<uint32_t>(link_->client_ifindex));
  }
}

// VLESS over Reality: our Reality peer fronts the VLESS test server; with a key it does not
// hold, the hello goes on to the camouflage site (the peer's web server), whose certificate the
// engine refuses, so the VLESS server never sees a byte.
TEST_F(SecondEngineTest, VlessOverRealityReachesTheHostOnlyWithTheKey) {
  constexpr uint16_t kRealityPort = 8443;
  startVless();
  auto keys = reality::GenerateKeyPair();
  ASSERT_TRUE(keys);
  std::unique_ptr<realityserver::Server> front;
  (void)link_->peer.Run([&] {
    realityserver::Server::Options o;
    o.address = link_->peer_address;
    o.port = kRealityPort;
    o.private_key = keys->private_key;
    o.short_ids = {std::string("\xab\xcd", 2)};
    o.target_address = link_->peer_address;
    o.target_port = kHttpsPort;
    o.backend_address = link_->peer_address;
    o.backend_port = kVlessPort;
    auto r = realityserver::Server::Start(o);
    if (r) front = std::move(*r);
  });
  ASSERT_TRUE(front);
  vless_port_ = kRealityPort;
  auto realityStream = [](const std::string& public_key) {
    return R"({"network":"tcp","realitySettings":{"fingerprint":"chrome",)"
           R"("publicKey":")" +
           base::Base64Encode(public_key, base::Base64Alphabet::kUrl,
                              base::Base64Padding::kUnpadded) +
           R"(","serverName":"test.example","shortId":"abcd"},"security":"reality"})";
  };
  stream_ = realityStream(keys->public_key);
  ASSERT_NO_FATAL_FAILURE(startEngine(true));
  auto body = curl("https://" + link_->peer_address.String() + "/");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "hello from the test server\n");
  EXPECT_EQ(vless_->Served(), 1);
  EXPECT_EQ(front->Relayed(), 1);
  EXPECT_EQ(front->Passed(), 0);
  ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());

  stream_ = realityStream(reality::GenerateKeyPair()->public_key);
  ASSERT_NO_FATAL_FAILURE(startEngine(true));
  EXPECT_FALSE(curl("https://" + link_->peer_address.String() + "/"));
  EXPECT_GE(front->Passed(), 1);  // the engine tries the dial more than once
  EXPECT_EQ(vless_->Served() + vless_->Refused(), 1);
}

TEST_F(SecondEngineTest, ARefusingHookLetsNoSynOut) {
  startVless();
  ASSERT_TRUE(peers::Sh(link_->peer,
                        "nft add table inet quilo && nft add chain inet quilo in "
                        "'{ type filter hook input priority 0; }' && nft add rule inet quilo in "
                        "tcp dport " +
                            std::to_string(kVlessPort) + " tcp flags syn counter"));
  auto synCount = [&]() -> std::string {
    auto out = peers::Sh(link_->peer, "nft list chain inet quilo in | grep -o 'packets [0-9]*'");
    return out ? *out : out.error().Text();
  };
  std::atomic<int> refused{0};
  dialer_.SetControlHook([&](int) {
    ++refused;
    return base::Error::New("socket refused by the test");
  });
  ASSERT_NO_FATAL_FAILURE(startEngine(true));
  EXPECT_FALSE(curl("https://" + link_->peer_address.String() + "/"));
  EXPECT_GE(refused.load(), 1);
  EXPECT_EQ(synCount(), "packets 0\n");
  EXPECT_EQ(vless_->Served() + vless_->Refused(), 0);

  // The counter does see a dial the hook lets through.
  dialer_.SetControlHook({});
  auto body = curl("https://" + link_->peer_address.String() + "/");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(synCount(), "packets 1\n");
}

// Fifty downloads are in flight when the instance is closed: the close returns after every task
// ended, the clients see their connections end, and once the peers are gone the process has the
// threads and descriptors it had before.
TEST_F(SecondEngineTest, CloseAndWaitWithFiftyTransfersInFlightLeavesNothingBehind) {
  constexpr int kTransfers = 50;
  // The background context makes its descriptor once, on its first wait, and keeps it.
  ASSERT_TRUE(base::Context::Background().DoneFd());
  const testos::Footprint before;
  startVless();
  auto source = Source::Start(link_->peer, link_->peer_address);
  ASSERT_TRUE(source) << source.error().Text();
  ASSERT_NO_FATAL_FAILURE(startEngine(true));

  std::latch in_flight(kTransfers);
  std::atomic<int> ended{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kTransfers; ++i) {
    clients.push_back(link_->client.Start([&] {
      datapath::DialEnv env;
      env.dial =
          [](const base::Context& ctx,
             const datapath::Destination& to) -> base::Result<std::unique_ptr<datapath::Stream>> {
        return datapath::DialTcp(ctx, to.ip, to.port, {});
      };
      env.socket_options = [] { return datapath::SocketOptions{}; };
      datapath::SocksSettings s;
      s.server = {"127.0.0.1", kSocksPort};
      auto socks = datapath::NewSocks("test", s, env);
      std::unique_ptr<datapath::Stream> stream;
      if (socks) {
        datapath::Destination to;
        to.ip = link_->peer_address;
        to.port = kSourcePort;
        auto dialed = (*socks)->Dial(base::Context::Background(), to);
        if (dialed) stream = std::move(*dialed);
      }
      uint8_t buf[16384];
      size_t got = 0;
      bool counted = false;
      while (stream) {
        auto n = stream->Read(buf);
        if (!n || *n == 0) break;
        got += *n;
        if (!counted && got >= sizeof buf) {
          counted = true;
          in_flight.count_down();
        }
      }
      if (!counted) in_flight.count_down();
      ended.fetch_add(counted ? 1 : 0);
    }));
  }
  in_flight.wait();
  ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());
  clients.clear();  // each ends once the engine has closed its connection
  EXPECT_EQ(ended.load(), kTransfers) << "every transfer was in flight at the close";
  EXPECT_EQ(pinned().size(), static_cast<size_t>(kTransfers));
  source->reset();
  vless_.reset();
  const testos::Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

TEST_F(SecondEngineTest, UdpEchoesThroughASocksAssociationOverEachOutboundInBothFamilies) {
  ASSERT_NO_FATAL_FAILURE(addIpv6());
  startVless();
  const base::IpAddress v6 = *base::IpAddress::Parse(kPeerV6);
  auto echo4 = UdpEcho::Start(link_->peer, link_->peer_address);
  ASSERT_TRUE(echo4) << echo4.error().Text();
  auto echo6 = UdpEcho::Start(link_->peer, v6);
  ASSERT_TRUE(echo6) << echo6.error().Text();
  for (const bool vless_first : {true, false}) {
    SCOPED_TRACE(vless_first ? "vless over tls" : "freedom");
    if (instance_) {
      ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());
    }
    {
      std::lock_guard lock(mu_);
      pinned_.clear();
    }
    const int served = vless_->Served();
    const int datagrams = vless_->UdpDatagrams();
    ASSERT_NO_FATAL_FAILURE(startEngine(vless_first));
    (void)link_->client.Run([&] {
      auto client = SocksUdpClient::Open(kSocksPort);
      ASSERT_TRUE(client) << client.error().Text();
      for (const base::IpAddress& to : {link_->peer_address, v6}) {
        SCOPED_TRACE(to.String());
        for (const char* payload : {"first", "second"}) {
          ASSERT_FALSE(client->Send(to, payload));
          auto answer = client->Receive();
          ASSERT_TRUE(answer) << answer.error().Text();
          EXPECT_EQ(answer->first, (socks5::Address{to, "", kEchoPort}.String()));
          EXPECT_EQ(answer->second, std::string("echo:") + payload);
        }
      }
    });
    // VLESS: a stream of its own for each of the two targets; freedom: one socket.
    EXPECT_EQ(vless_->Served() - served, vless_first ? 2 : 0);
    EXPECT_EQ(vless_->UdpDatagrams() - datagrams, vless_first ? 4 : 0);
    std::vector<uint32_t> sockets = pinned();
    EXPECT_EQ(sockets.size(), vless_first ? 2u : 1u);
    for (uint32_t index : sockets) EXPECT_EQ(index, static_cast<uint32_t>(link_->client_ifindex));
  }
}

TEST_F(SecondEngineTest, ARefusingHookLetsNoDatagramOut) {
  startVless();
  auto echo = UdpEcho::Start(link_->peer, link_->peer_address);
  ASSERT_TRUE(echo) << echo.error().Text();
  ASSERT_TRUE(peers::Sh(link_->peer,
                        "nft add table inet quilo && nft add chain inet quilo in "
                        "'{ type filter hook input priority 0; }' && nft add rule inet quilo in "
                        "udp dport " +
                            std::to_string(kEchoPort) +
                            " counter && nft add rule inet quilo in tcp dport " +
                            std::to_string(kVlessPort) + " tcp flags syn counter"));
  auto counts = [&]() -> std::string {
    auto out = peers::Sh(link_->peer, "nft list chain inet quilo in | grep -o 'packets [0-9]*'");
    return out ? *out : out.error().Text();
  };
  std::mutex mu;
  std::condition_variable refused_cv;
  int refused = 0;
  dialer_.SetControlHook([&](int) {
    std::lock_guard lock(mu);
    ++refused;
    refused_cv.notify_all();
    return base::Error::New("socket refused by the test");
  });
  for (const bool vless_first : {true, false}) {
    SCOPED_TRACE(vless_first ? "vless over tls" : "freedom");
    if (instance_) {
      ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());
    }
    ASSERT_NO_FATAL_FAILURE(startEngine(vless_first));
    int before;
    {
      std::lock_guard lock(mu);
      before = refused;
    }
    (void)link_->client.Run([&] {
      auto client = SocksUdpClient::Open(kSocksPort);
      ASSERT_TRUE(client) << client.error().Text();
      ASSERT_FALSE(client->Send(link_->peer_address, "blocked"));
      // The engine's attempt to open a socket for it is the event to wait for.
      std::unique_lock lock(mu);
      refused_cv.wait(lock, [&] { return refused > before; });
    });
  }
  // The instance's close waits for the refused flows: nothing can be sent after it.
  ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());
  EXPECT_EQ(counts(), "packets 0\npackets 0\n");
  EXPECT_EQ(vless_->Served() + vless_->Refused(), 0);
}

// Associations with flows in flight on both outbounds when the instance closes: the close returns
// after every task ended, every client's control connection ends, and once the peers are gone the
// process has the threads and descriptors it had before.
TEST_F(SecondEngineTest, CloseAndWaitWithAssociationsOpenLeavesNothingBehind) {
  constexpr int kClients = 4;
  ASSERT_TRUE(base::Context::Background().DoneFd());
  const testos::Footprint before;
  startVless();
  auto echo = UdpEcho::Start(link_->peer, link_->peer_address);
  ASSERT_TRUE(echo) << echo.error().Text();
  for (const bool vless_first : {true, false}) {
    SCOPED_TRACE(vless_first ? "vless over tls" : "freedom");
    ASSERT_NO_FATAL_FAILURE(startEngine(vless_first));
    std::vector<SocksUdpClient> clients;
    (void)link_->client.Run([&] {
      for (int i = 0; i < kClients; ++i) {
        auto client = SocksUdpClient::Open(kSocksPort);
        ASSERT_TRUE(client) << client.error().Text();
        ASSERT_FALSE(client->Send(link_->peer_address, "live"));
        auto answer = client->Receive();
        ASSERT_TRUE(answer) << answer.error().Text();
        clients.push_back(std::move(*client));
      }
    });
    ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
    ASSERT_FALSE(std::exchange(instance_, nullptr)->CloseAndWait());
    for (SocksUdpClient& c : clients) EXPECT_TRUE(c.ControlEnded());
  }
  echo->reset();
  vless_.reset();
  const testos::Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

}  // namespace
}  // namespace quilo::second
