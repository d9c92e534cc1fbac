// The XHTTP companion end to end in network namespaces: the engine's companion slot starts it
// with a stand-in engine that serves SOCKS5 on the handed-over listener, the first engine runs
// the rewritten configuration over a TUN, and traffic reaches a test host through both. Then the
// TCP Reality kind with the real second engine: the companion in the client namespace, our
// Reality peer in front of our VLESS server in the other one across a veth, and test hosts that
// only the VLESS server reaches; curl and SOCKS5 clients on the client's loopback use the
// companion as their proxy. Last the XHTTP kind the same way: our XHTTP peer over TLS, and a
// second one behind a Reality peer of its own, in every upload mode.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/crypto_wg.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/uuid.h"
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
#include "service/xhttp/testing/trusting_start.h"
#include "service/xhttp/xhttp.h"
#include "testing/peers/peers.h"
#include "testing/realityserver/realityserver.h"
#include "testing/testos/testos.h"
#include "testing/vlessserver/vlessserver.h"
#include "testing/xhttppeer/xhttppeer.h"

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

// ---- VLESS over TCP with Reality, through the second engine ---------------------------------

// The test hosts on the peer's loopback, outside the veth's subnets: reached only through the
// VLESS server, by the names its table gives them.
const base::IpAddress kWeb4 = *base::IpAddress::Parse("198.18.161.1");
const base::IpAddress kWeb6 = *base::IpAddress::Parse("fd5e:a1::1");
constexpr std::string_view kWebName4 = "web4.reality-test.net";
constexpr std::string_view kWebName6 = "web6.reality-test.net";
// The veth's IPv6 addresses beside PeerLink's IPv4 ones.
const base::IpAddress kClient6 = *base::IpAddress::Parse("fd5e:ee::1");
const base::IpAddress kPeer6 = *base::IpAddress::Parse("fd5e:ee::2");
const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});
constexpr uint16_t kRealityPort = 443;
constexpr uint16_t kWebPort = 8080;
constexpr uint16_t kUdpEcho = 7002;
constexpr uint16_t kHoldPort = 8081;
// The camouflage site's name: what the hello carries.
constexpr std::string_view kCoverName = "www.reality-test.net";
constexpr std::string_view kShortId = "0a1b2c";
constexpr std::string_view kUser = "3d5c0a2e-8b1f-4c6d-9e7a-1b2c3d4e5f60";
const std::string kBody = "hello through reality\n";

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Up to n bytes, fewer when the connection ends first.
std::string readN(socket::Conn& conn, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n) {
    base::Result<size_t> got = conn.Read(std::span(buf).first(n - out.size()));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

// A test host that holds each connection until its peer ends it, each on a thread of its own
// that closes the connection and ends then: what a flow to it leaves behind ends with the flow.
class HoldServer {
 public:
  HoldServer(const netns::NetNamespace& ns, const base::IpAddress& address, uint16_t port) {
    (void)ns.Run([&] {
      auto l = socket::Listener::Listen(address, port);
      if (l) listener_ = std::move(*l);
    });
    if (listener_.valid()) accept_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldServer() {
    listener_.Shutdown();
    if (accept_.joinable()) accept_.join();
    for (std::thread& t : conns_) t.join();
  }
  bool ok() const { return listener_.valid(); }
  // Waits until n connections have been accepted in all; false after a minute.
  bool WaitAccepted(int n) {
    std::unique_lock lock(mu_);
    return accepted_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return accepted_ >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto a = listener_.Accept();
      if (!a) return;
      conns_.emplace_back([conn = std::move(a->conn)]() mutable {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = conn.Read(buf);
          if (!n || *n == 0) return;
        }
      });
      std::lock_guard lock(mu_);
      ++accepted_;
      accepted_cv_.notify_all();
    }
  }
  socket::Listener listener_;
  std::thread accept_;
  std::vector<std::thread> conns_;  // the accept loop's alone until it has ended
  std::mutex mu_;                   // guards accepted_
  std::condition_variable accepted_cv_;
  int accepted_ = 0;
};

// The SOCKS5 exchange up to the reply on a new connection to the proxy on 127.0.0.1:port, for
// request; "" and the connection when the reply granted it.
std::pair<std::string, std::optional<socket::Conn>> socksRequest(uint16_t port,
                                                                 const socks5::Request& request,
                                                                 std::string* reply = nullptr) {
  auto conn = socket::DialTcp(base::Context(), kLoopback, port);
  if (!conn) return {"dial proxy", std::nullopt};
  if (conn->Write(bytes(std::string{5, 1, 0} + *socks5::EncodeRequest(request)))) {
    return {"write", std::nullopt};
  }
  if (readN(*conn, 2) != std::string{5, 0}) return {"method", std::nullopt};
  // VER REP RSV ATYP, then an IPv4 (4 + 2) or IPv6 (16 + 2) address.
  std::string head = readN(*conn, 4);
  if (head.size() != 4 || head[1] != 0) return {"reply " + base::HexEncode(head), std::nullopt};
  head += readN(*conn, head[3] == 4 ? 18 : 6);
  if (reply != nullptr) *reply = head;
  return {"", std::move(*conn)};
}

class TCPRealityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto made = netns::PeerLink::Create(61);
    ASSERT_TRUE(made) << made.error().Text();
    link_.emplace(std::move(*made));
    ASSERT_FALSE(link_->client.AddAddress(link_->client_if, kClient6, 64));
    ASSERT_FALSE(link_->peer.AddAddress(link_->peer_if, kPeer6, 64));
    ASSERT_FALSE(link_->peer.AddAddress("lo", kWeb4, 32));
    ASSERT_FALSE(link_->peer.AddAddress("lo", kWeb6, 128));
    auto dir = peers::TempDir::Make("quilo-xhttp-reality-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {kWeb4}, std::string(kCoverName));
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    startHosts();
    if (HasFatalFailure()) return;
    auto keys = base::X25519GeneratePrivateKey();
    ASSERT_TRUE(keys);
    auto pub = base::X25519PublicKey(*keys);
    ASSERT_TRUE(pub);
    public_key_ =
        base::Base64Encode(*pub, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
    startPeers(*keys);
  }

  void TearDown() override {
    echo_thread_ = std::jthread();
    reality4_.reset();
    reality6_.reset();
    vless_.reset();
    ReleaseRunningFlagForTests();
  }

  // The web host (plain HTTP) and the UDP echo on both families, and the camouflage site.
  void startHosts() {
    for (const base::IpAddress& a : {kWeb4, kWeb6}) {
      webs_.push_back(
          std::make_unique<peers::ConnServer>(link_->peer, a, kWebPort, [](socket::Conn& conn) {
            std::string request;
            std::vector<uint8_t> buf(4096);
            while (request.find("\r\n\r\n") == std::string::npos) {
              auto n = conn.Read(buf);
              if (!n || *n == 0) return;
              request.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
            (void)conn.Write(
                bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                      "\r\nConnection: close\r\n\r\n" + kBody));
          }));
      ASSERT_TRUE(webs_.back()->ok());
    }
    auto echoes = link_->peer.Run([&] {
      auto e4 = socket::UdpSocket::Bind(kWeb4, kUdpEcho);
      auto e6 = socket::UdpSocket::Bind(kWeb6, kUdpEcho);
      if (e4) echo4_ = std::move(*e4);
      if (e6) echo6_ = std::move(*e6);
      return e4 && e6;
    });
    ASSERT_TRUE(echoes && *echoes);
    echo_thread_ = link_->peer.Start([this](std::stop_token stop) {
      std::vector<uint8_t> buf(2048);
      while (!stop.stop_requested()) {
        for (socket::UdpSocket* echo : {&echo4_, &echo6_}) {
          if (!echo->WaitReadable(std::chrono::milliseconds(20))) continue;
          auto got = echo->RecvFrom(buf);
          if (got && *got) (void)echo->SendTo((*got)->second, std::span(buf).first((*got)->first));
        }
      }
    });
    peers::HttpsServer::Options o;
    o.address = kWeb4;
    o.port = 443;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    auto cover = peers::HttpsServer::Start(link_->peer, o);
    ASSERT_TRUE(cover) << cover.error().Text();
    cover_ = std::move(*cover);
  }

  // The VLESS server on the peer's loopback, and a Reality peer in front of it on each of the
  // veth's addresses.
  void startPeers(const base::Secret& private_key) {
    auto ran = link_->peer.Run([&] {
      vlessserver::Server::Options v;
      v.address = kLoopback;
      v.cert_file = certs_.cert_file;
      v.key_file = certs_.key_file;
      v.user = *base::ParseUuid(kUser);
      v.hosts = {{std::string(kWebName4), kWeb4}, {std::string(kWebName6), kWeb6}};
      auto vless = vlessserver::Server::Start(std::move(v));
      ASSERT_TRUE(vless) << vless.error().Text();
      vless_ = std::move(*vless);
      for (auto [address, out] :
           {std::pair{link_->peer_address, &reality4_}, std::pair{kPeer6, &reality6_}}) {
        realityserver::Server::Options r;
        r.address = address;
        r.port = kRealityPort;
        r.private_key = private_key.Reveal();
        r.short_ids = {*base::HexDecode(kShortId)};
        r.target_address = kWeb4;
        r.target_port = 443;
        r.backend_address = kLoopback;
        r.backend_port = vless_->port();
        auto reality = realityserver::Server::Start(std::move(r));
        ASSERT_TRUE(reality) << reality.error().Text();
        *out = std::move(*reality);
      }
    });
    ASSERT_TRUE(ran);
  }

  server::Server profile(const base::IpAddress& server_address) const {
    server::Server s;
    s.protocol = server::Protocol::kVLESS;
    s.address = server_address.String();
    s.port = kRealityPort;
    s.uuid = std::string(kUser);
    s.tls.enabled = true;
    s.tls.server_name = std::string(kCoverName);
    s.tls.fingerprint = "chrome";
    s.tls.reality = server::Reality{public_key_, std::string(kShortId)};
    return s;
  }

  // A start in the client namespace whose protector pins to the client's veth, or refuses.
  enginelifetime::StartResult start(const server::Server& s, bool refuse = false) {
    enginelifetime::StartResult r;
    Family family;
    const uint32_t physical = static_cast<uint32_t>(link_->client_ifindex);
    family.SetSocketProtector([physical, refuse, this](int64_t fd) {
      {
        std::lock_guard lock(mu_);
        ++protected_sockets_;
      }
      asked_.notify_all();
      return !refuse && !netif::BindSocketToInterface(static_cast<int>(fd), physical);
    });
    EXPECT_TRUE(link_->client.Run([&] { r = family.StartTCPReality(s); }));
    return r;
  }

  // curl through the companion at proxy, from the client namespace: the body, or its failure.
  std::string curl(const std::string& proxy, std::string_view host) {
    return peers::CurlViaSocks(
        link_->client, proxy, "http://" + std::string(host) + ":" + std::to_string(kWebPort) + "/");
  }

  // A new UDP association through the companion at proxy and one datagram from a new socket to
  // the echo on target; "" when it was sent. The association's connection and the socket go to
  // the caller, to read the echo from and to keep open.
  std::string udpSend(uint16_t port, const base::IpAddress& target,
                      std::optional<socket::Conn>& association,
                      std::optional<socket::UdpSocket>& udp) {
    std::string failure = "client namespace";
    (void)link_->client.Run([&] {
      std::string reply;
      auto [why, assoc] =
          socksRequest(port, {socks5::Command::kUdpAssociate, {kLoopback, "", 0}}, &reply);
      if (!assoc) return void(failure = why);
      association = std::move(assoc);
      // Where the reply says; the unspecified address means the proxy's own.
      auto bound = socks5::ParseAddress(bytes(reply.substr(3)));
      if (!bound) return void(failure = "bound address");
      base::IpAddress to = bound->address.ip;
      if (to == base::IpAddress::V4({0, 0, 0, 0})) to = kLoopback;
      auto made = socket::UdpSocket::Bind(kLoopback, 0);
      if (!made) return void(failure = "bind");
      udp = std::move(*made);
      const std::string header = *socks5::EncodeUdpHeader({target, "", kUdpEcho});
      if (udp->SendTo({to, bound->address.port}, bytes(header + "datagram"))) {
        return void(failure = "send datagram");
      }
      failure = "";
    });
    return failure;
  }

  // udpSend, and the echo read back; "" when it came back whole. The association and the socket
  // go to the caller when it asks for them (to keep them open), closed otherwise.
  std::string udpEcho(const std::string& proxy, const base::IpAddress& target,
                      std::optional<socket::Conn>* keep_association = nullptr,
                      std::optional<socket::UdpSocket>* keep_socket = nullptr) {
    std::optional<socket::Conn> assoc;
    std::optional<socket::UdpSocket> udp;
    const std::string sent = udpSend(base::HostPort::Parse(proxy)->port, target, assoc, udp);
    if (!sent.empty()) return sent;
    std::vector<uint8_t> buf(2048);
    if (!udp->WaitReadable(std::chrono::minutes(1))) return "no UDP reply";
    auto got = udp->RecvFrom(buf);
    if (!got || !*got) return "UDP reply";
    const std::string answer(reinterpret_cast<const char*>(buf.data()), (*got)->first);
    auto parsed = socks5::ParseUdpRequest(bytes(answer));
    if (!parsed || std::string(reinterpret_cast<const char*>(parsed->payload.data()),
                               parsed->payload.size()) != "datagram") {
      return "UDP echo " + base::HexEncode(answer);
    }
    if (keep_association != nullptr) *keep_association = std::move(assoc);
    if (keep_socket != nullptr) *keep_socket = std::move(udp);
    return "";
  }

  // Waits until the protector has been asked about n sockets in all.
  bool waitProtected(int n) {
    std::unique_lock lock(mu_);
    return asked_.wait_for(lock, std::chrono::minutes(1), [&] { return protected_sockets_ >= n; });
  }
  int protectedSockets() {
    std::lock_guard lock(mu_);
    return protected_sockets_;
  }

  int openedHellos() const { return reality4_->Opened() + reality6_->Opened(); }
  int relayed() const { return reality4_->Relayed() + reality6_->Relayed(); }
  int passedOn() const { return reality4_->Passed() + reality6_->Passed(); }

  std::optional<netns::PeerLink> link_;
  std::optional<peers::TempDir> dir_;
  peers::Certificates certs_;
  std::vector<std::unique_ptr<peers::ConnServer>> webs_;
  std::unique_ptr<peers::HttpsServer> cover_;
  socket::UdpSocket echo4_, echo6_;
  std::jthread echo_thread_;
  std::unique_ptr<vlessserver::Server> vless_;
  std::unique_ptr<realityserver::Server> reality4_, reality6_;
  std::string public_key_;
  std::mutex mu_;  // guards protected_sockets_
  std::condition_variable asked_;
  int protected_sockets_ = 0;
};

TEST_F(TCPRealityTest, CurlAndUdpEchoReachTheTestHostsOverEitherFamily) {
  struct Case {
    const char* name;
    base::IpAddress server;
    std::string route;
    std::string flow;
  } cases[] = {
      {"server over IPv4", link_->peer_address, link_->peer_address.String() + "/32", ""},
      {"server over IPv6", kPeer6, kPeer6.String() + "/128", ""},
      {"vision account", link_->peer_address, link_->peer_address.String() + "/32",
       "xtls-rprx-vision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int relayed_before = relayed();
    const int pinned_before = protectedSockets();
    server::Server s = profile(c.server);
    s.flow = c.flow;
    enginelifetime::StartResult r = start(s);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.tunnel->RouteExclusions(), std::vector<std::string>{c.route});
    EXPECT_EQ(curl(r.tunnel->ProxyAddress(), kWebName4), kBody);
    EXPECT_EQ(curl(r.tunnel->ProxyAddress(), kWebName6), kBody);
    EXPECT_EQ(udpEcho(r.tunnel->ProxyAddress(), kWeb4), "");
    EXPECT_EQ(udpEcho(r.tunnel->ProxyAddress(), kWeb6), "");
    // Every connection went through the Reality peer, on a socket the protector pinned; none was
    // taken for a stranger's and passed on to the camouflage site.
    EXPECT_GE(relayed() - relayed_before, 3);
    EXPECT_GE(protectedSockets() - pinned_before, 3);
    EXPECT_EQ(passedOn(), 0);
    EXPECT_FALSE(r.tunnel->CloseAndWait());
    EXPECT_FALSE(RunningForTests());
  }
}

TEST_F(TCPRealityTest, ARefusingProtectorLetsNothingOut) {
  enginelifetime::StartResult r = start(profile(link_->peer_address), /*refuse=*/true);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_NE(curl(r.tunnel->ProxyAddress(), kWebName4), kBody);
  // The datagram's flow asks the protector too, which refuses it; nothing answers the datagram.
  const int asked = protectedSockets();
  EXPECT_GE(asked, 1);
  std::optional<socket::Conn> assoc;
  std::optional<socket::UdpSocket> udp;
  ASSERT_EQ(udpSend(base::HostPort::Parse(r.tunnel->ProxyAddress())->port, kWeb4, assoc, udp), "");
  EXPECT_TRUE(waitProtected(asked + 1));
  // A refused socket never connects: the peer has seen no hello at all.
  EXPECT_EQ(openedHellos() + passedOn(), 0);
  EXPECT_EQ(vless_->Served(), 0);
  EXPECT_FALSE(r.tunnel->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
}

TEST_F(TCPRealityTest, CloseAndWaitWithFlowsOpenLeavesNoThreadOrDescriptor) {
  // The host the TCP flow goes to; its accept loop is not the companion's.
  HoldServer hold(link_->peer, kWeb4, kHoldPort);
  ASSERT_TRUE(hold.ok());
  // What the process keeps for good is made before the count: the clock's timer thread, and the
  // descriptor a wait on the background context polls (a dial whose connect is still under way
  // makes it).
  ASSERT_TRUE(base::Context().DoneFd());
  const testos::Footprint footprint;
  const std::set<int64_t> threads = testos::ThreadIds();

  enginelifetime::StartResult r = start(profile(link_->peer_address));
  ASSERT_FALSE(r.error) << r.error.Text();
  const uint16_t port = base::HostPort::Parse(r.tunnel->ProxyAddress())->port;
  // Open at the close: two associations (one per family) and a TCP flow that its host holds.
  std::optional<socket::Conn> assoc4, assoc6, flow;
  std::optional<socket::UdpSocket> udp4, udp6;
  ASSERT_EQ(udpEcho(r.tunnel->ProxyAddress(), kWeb4, &assoc4, &udp4), "");
  ASSERT_EQ(udpEcho(r.tunnel->ProxyAddress(), kWeb6, &assoc6, &udp6), "");
  ASSERT_TRUE(link_->client.Run([&] {
    auto [why, conn] =
        socksRequest(port, {socks5::Command::kConnect, {{}, std::string(kWebName4), kHoldPort}});
    EXPECT_EQ(why, "");
    flow = std::move(conn);
  }));
  ASSERT_TRUE(flow);
  ASSERT_TRUE(hold.WaitAccepted(1));

  EXPECT_FALSE(r.tunnel->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
  r.tunnel.reset();
  // The companion's ends are closed: each of the test's ends reads the end of its stream.
  for (std::optional<socket::Conn>* c : {&assoc4, &assoc6, &flow}) {
    EXPECT_EQ(readN(**c, 1), "");
    c->reset();
  }
  udp4.reset();
  udp6.reset();
  // Every thread since the count ends (the peers' for these flows too, once their upstream
  // ends), and with them every descriptor.
  EXPECT_TRUE(testos::WaitForThreadsGone(threads));
  EXPECT_EQ(testos::ThreadIds(), threads);
  EXPECT_EQ(testos::Footprint().fds, footprint.fds);
}

// ---- VLESS over XHTTP, through the second engine ------------------------------------------

constexpr uint16_t kXhttpTlsPort = 8443;
constexpr uint16_t kXhttpRealityPort = 444;
constexpr std::string_view kXhttpPath = "/xh";

// The XHTTP peer over TLS on the veth, and a second one in the clear on the peer's loopback
// behind a Reality peer of its own; both with the VLESS server's user and hosts.
class XHTTPTest : public TCPRealityTest {
 protected:
  void SetUp() override {
    TCPRealityTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto roots = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots->AddPem(certs_.ca_pem));
    family_.emplace(Options{.start_retained = testing::StartTrusting(roots)});
    auto reality_key = base::X25519GeneratePrivateKey();
    ASSERT_TRUE(reality_key);
    xhttp_public_key_ =
        base::Base64Encode(*base::X25519PublicKey(*reality_key), base::Base64Alphabet::kUrl,
                           base::Base64Padding::kUnpadded);
    auto ran = link_->peer.Run([&] {
      xhttppeer::Peer::Options o;
      o.path = std::string(kXhttpPath);
      o.user = *base::ParseUuid(kUser);
      o.hosts = {{std::string(kWebName4), kWeb4}, {std::string(kWebName6), kWeb6}};
      xhttppeer::Peer::Options tls = o;
      tls.address = link_->peer_address;
      tls.port = kXhttpTlsPort;
      tls.cert_pem = *base::ReadFileCapped(certs_.cert_file, 1 << 20);
      tls.key_pem = *base::ReadFileCapped(certs_.key_file, 1 << 20);
      auto t = xhttppeer::Peer::Start(std::move(tls));
      ASSERT_TRUE(t) << t.error().Text();
      tls_peer_ = std::move(*t);
      o.address = kLoopback;
      auto c = xhttppeer::Peer::Start(std::move(o));
      ASSERT_TRUE(c) << c.error().Text();
      clear_peer_ = std::move(*c);
      realityserver::Server::Options r;
      r.address = link_->peer_address;
      r.port = kXhttpRealityPort;
      r.private_key = reality_key->Reveal();
      r.short_ids = {*base::HexDecode(kShortId)};
      r.target_address = kWeb4;
      r.target_port = 443;
      r.backend_address = kLoopback;
      r.backend_port = clear_peer_->port();
      r.backend_tls = false;
      auto reality = realityserver::Server::Start(std::move(r));
      ASSERT_TRUE(reality) << reality.error().Text();
      xhttp_reality_ = std::move(*reality);
    });
    ASSERT_TRUE(ran);
  }
  void TearDown() override {
    xhttp_reality_.reset();
    clear_peer_.reset();
    tls_peer_.reset();
    TCPRealityTest::TearDown();
  }

  server::Server xhttpProfile(std::string mode, bool reality,
                              std::vector<std::string> alpn = {}) const {
    server::Server s;
    s.protocol = server::Protocol::kVLESS;
    s.address = link_->peer_address.String();
    s.port = reality ? kXhttpRealityPort : kXhttpTlsPort;
    s.uuid = std::string(kUser);
    s.transport.type = "xhttp";
    s.transport.path = std::string(kXhttpPath);
    s.transport.mode = std::move(mode);
    s.tls.enabled = true;
    s.tls.server_name = std::string(kCoverName);
    s.tls.fingerprint = "chrome";
    s.tls.alpn = std::move(alpn);
    if (reality) s.tls.reality = server::Reality{xhttp_public_key_, std::string(kShortId)};
    return s;
  }

  enginelifetime::StartResult startXhttp(const server::Server& s, bool refuse = false) {
    enginelifetime::StartResult r;
    const uint32_t physical = static_cast<uint32_t>(link_->client_ifindex);
    family_->SetSocketProtector([physical, refuse, this](int64_t fd) {
      {
        std::lock_guard lock(mu_);
        ++protected_sockets_;
      }
      asked_.notify_all();
      return !refuse && !netif::BindSocketToInterface(static_cast<int>(fd), physical);
    });
    EXPECT_TRUE(link_->client.Run([&] { r = family_->Start(s); }));
    return r;
  }

  // Waits until the peer holds no connection (the companion's all closed).
  bool peerIdle(xhttppeer::Peer& peer) {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context(), base::RealClock(), std::chrono::minutes(1));
    return !peer.WaitFor(ctx, [](const xhttppeer::Snapshot& s) {
      return s.counts.open == 0 && s.counts.live_sessions == 0;
    });
  }

  std::optional<Family> family_;
  std::string xhttp_public_key_;
  std::unique_ptr<xhttppeer::Peer> tls_peer_, clear_peer_;
  std::unique_ptr<realityserver::Server> xhttp_reality_;
};

TEST_F(XHTTPTest, CurlAndUdpEchoGoThroughEveryModeOverTlsAndReality) {
  using xhttppeer::Mode;
  struct Case {
    const char* name;
    std::string mode;
    bool reality;
    std::vector<std::string> alpn;
    Mode seen;             // the mode the peer's sessions show
    std::string protocol;  // and their HTTP version
  } cases[] = {
      {"packet-up over HTTP/1.1", "packet-up", false, {"http/1.1"}, Mode::kPacketUp, "http/1.1"},
      {"packet-up over HTTP/2", "packet-up", false, {}, Mode::kPacketUp, "h2"},
      {"auto over TLS", "auto", false, {}, Mode::kPacketUp, "h2"},
      {"stream-up over HTTP/2", "stream-up", false, {}, Mode::kStreamUp, "h2"},
      {"stream-up over HTTP/1.1", "stream-up", false, {"http/1.1"}, Mode::kStreamUp, "http/1.1"},
      {"stream-one over HTTP/2", "stream-one", false, {}, Mode::kStreamOne, "h2"},
      {"stream-one over HTTP/1.1", "stream-one", false, {"http/1.1"}, Mode::kStreamOne, "http/1.1"},
      {"auto over Reality", "auto", true, {}, Mode::kStreamOne, "h2"},
      {"packet-up over Reality", "packet-up", true, {}, Mode::kPacketUp, "h2"},
      {"stream-up over Reality", "stream-up", true, {}, Mode::kStreamUp, "h2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xhttppeer::Peer& peer = c.reality ? *clear_peer_ : *tls_peer_;
    const size_t before = peer.Now().sessions.size();
    const int pinned_before = protectedSockets();
    enginelifetime::StartResult r = startXhttp(xhttpProfile(c.mode, c.reality, c.alpn));
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(curl(r.tunnel->ProxyAddress(), kWebName4), kBody);
    EXPECT_EQ(curl(r.tunnel->ProxyAddress(), kWebName6), kBody);
    EXPECT_EQ(udpEcho(r.tunnel->ProxyAddress(), kWeb4), "");
    EXPECT_GE(protectedSockets() - pinned_before, 1);
    EXPECT_FALSE(r.tunnel->CloseAndWait());
    EXPECT_FALSE(RunningForTests());
    // Every flow was a session of the peer, of the mode and version asked for; the close left
    // no connection to it open.
    EXPECT_TRUE(peerIdle(peer));
    const std::vector<xhttppeer::SessionCounts> sessions = peer.Now().sessions;
    ASSERT_GE(sessions.size(), before + 3);
    for (size_t i = before; i < sessions.size(); ++i) {
      EXPECT_EQ(sessions[i].mode, c.seen) << i;
      EXPECT_EQ(sessions[i].protocol, c.protocol) << i;
      EXPECT_GT(sessions[i].up_bytes, 0u) << i;
      EXPECT_GT(sessions[i].down_bytes, 0u) << i;
      EXPECT_EQ(sessions[i].refused_posts, 0) << i;
    }
    EXPECT_GT(peer.Now().counts.padded, 0);
  }
  EXPECT_EQ(passedOn() + xhttp_reality_->Passed(), 0);
}

TEST_F(XHTTPTest, ARefusingProtectorLetsNothingOut) {
  for (bool reality : {false, true}) {
    SCOPED_TRACE(reality ? "Reality" : "TLS");
    const int asked = protectedSockets();
    enginelifetime::StartResult r = startXhttp(xhttpProfile("auto", reality), /*refuse=*/true);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_NE(curl(r.tunnel->ProxyAddress(), kWebName4), kBody);
    EXPECT_GT(protectedSockets(), asked);
    EXPECT_FALSE(r.tunnel->CloseAndWait());
  }
  // A refused socket never connects: neither peer has seen a connection.
  EXPECT_EQ(tls_peer_->Now().counts.connections, 0);
  EXPECT_EQ(xhttp_reality_->Opened() + xhttp_reality_->Passed(), 0);
  EXPECT_EQ(clear_peer_->Now().counts.connections, 0);
}

TEST_F(XHTTPTest, HundredCyclesLeaveThreadsDescriptorsAndSocketsFlat) {
  ASSERT_TRUE(base::Context().DoneFd());
  // One cycle first: what the process keeps for good (the clock's timer thread and the like) is
  // made before the count.
  auto cycle = [&](const server::Server& s) {
    enginelifetime::StartResult r = startXhttp(s);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(curl(r.tunnel->ProxyAddress(), kWebName4), kBody);
    EXPECT_FALSE(r.tunnel->CloseAndWait());
  };
  const server::Server packet_h1 = xhttpProfile("packet-up", false, {"http/1.1"});
  const server::Server stream_h2 = xhttpProfile("stream-one", false);
  cycle(packet_h1);
  cycle(stream_h2);
  ASSERT_TRUE(peerIdle(*tls_peer_));
  const testos::Footprint footprint;
  const std::set<int64_t> threads = testos::ThreadIds();
  for (int i = 0; i < 100; ++i) {
    cycle(i % 2 == 0 ? packet_h1 : stream_h2);
    if (HasFatalFailure()) return;
    // Nothing of the run stays connected to the peer: no pooled HTTP/1.1 socket, no HTTP/2
    // connection.
    ASSERT_TRUE(peerIdle(*tls_peer_)) << "cycle " << i;
  }
  EXPECT_TRUE(testos::WaitForThreadsGone(threads));
  EXPECT_EQ(testos::ThreadIds(), threads);
  EXPECT_EQ(testos::Footprint().fds, footprint.fds);
}

}  // namespace
}  // namespace quilo::xhttp
