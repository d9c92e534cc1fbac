// VLESS and VMess over the "grpc" and "http" transports against our HTTP/2 peer on loopback, both
// address families: TCP and UDP through each, streams sharing one connection, and peers that
// break the protocol.
#include "proxyengine/transport/h2_transports.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "platform/socket/socket.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/transport/transport.h"
#include "testing/peers/peers.h"
#include "testing/tunnelpeer/tunnelpeer.h"
#include "testing/vmesspeer/vmesspeer.h"

namespace quilo::transport {
namespace {

using datapath::Destination;
using datapath::TransportSettings;
using datapath::TransportType;

// The user both ends must agree on: the client settings take it as text, the peer in parsed form.
const char* kUuid = "0f4e3a57-7b2c-4f35-9d1e-3c2b1a0f9e8d";

// A TCP echo server, each connection on a thread of its own.
class Echo {
 public:
  explicit Echo(const base::IpAddress& at) {
    auto l = socket::Listener::Listen(at, 0);
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto a = listener_.Accept();
        if (!a) return;
        std::lock_guard lock(mu_);
        // Shared between the thread that echoes on it and conns_, through which the destructor can
        // abort it while that thread is reading.
        auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (conn->Write(std::span(buf).first(*n))) break;
          }
          // Passes the client's end back as a half-close, so that a client which closed its
          // writing side reads a clean end of stream.
          conn->CloseWrite();
        });
      }
    });
  }
  ~Echo() {
    // The order matters. Shutdown ends the accept loop, and joining it ensures that no connection
    // is added any more; the aborts then wake threads still blocked in Read, without which the
    // last joins could wait forever.
    listener_.Shutdown();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Abort();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  socket::Listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<socket::Conn>> conns_;
  std::vector<std::thread> threads_;
};

// A UDP echo for a given number of datagrams.
class UdpEcho {
 public:
  // count must match the number of datagrams the test sends: the thread ends after that many, and
  // the destructor waits for it.
  UdpEcho(const base::IpAddress& at, int count) {
    auto s = socket::UdpSocket::Bind(at, 0);
    if (!s) return;
    socket_ = std::move(*s);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        // Bounds each wait, so that a lost datagram makes the test fail instead of hanging it in
        // the destructor's join.
        if (!socket_.WaitReadable(std::chrono::seconds(30))) return;
        std::vector<uint8_t> buf(2048);
        auto got = socket_.RecvFrom(buf);
        // A failed or empty receive still uses up one of the count rounds.
        if (!got || !*got) continue;
        // The result holds the length and the sender; the buffer is cut to that length so that the
        // echo has the datagram's exact size.
        buf.resize((*got)->first);
        (void)socket_.SendTo((*got)->second, buf);
      }
    });
  }
  ~UdpEcho() { thread_.join(); }
  uint16_t port() const { return socket_.LocalPort(); }

 private:
  socket::UdpSocket socket_;
  std::thread thread_;
};

// On failure the error's text is returned in place of the echo, so the caller's comparison prints
// the reason.
std::string roundTrip(datapath::Stream& s, const std::string& message) {
  if (base::Error err = s.Write(message)) return err.Text();
  std::string got(message.size(), '\0');
  base::Error err = s.ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  return err ? err.Text() : got;
}

class H2TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = peers::TempDir::Make();
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = std::move(*dir);
    // One certificate covers both loopback addresses and the name peer.test. Its CA is the only
    // root added to the pool, which env hands to the client for checking the peer.
    auto certs = peers::Certificates::Make(dir_, {kV4, kV6}, "peer.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = std::move(*certs);
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs_.ca_pem));
  }

  // Returns null after recording a failure, so callers assert on the result. Without a handler the
  // tests speak VLESS to the peer; the VMess test passes its own.
  std::unique_ptr<tunnelpeer::Peer> startPeer(
      const base::IpAddress& at, TransportType type,
      tunnelpeer::Fault fault = tunnelpeer::Fault::kNone,
      std::function<void(vlessserver::Duplex&)> handler = {}) {
    tunnelpeer::Options o;
    o.address = at;
    o.cert_pem = *base::ReadFileCapped(certs_.cert_file, 1 << 20);
    o.key_pem = *base::ReadFileCapped(certs_.key_file, 1 << 20);
    o.mode = type == TransportType::kGrpc ? tunnelpeer::Mode::kGrpc : tunnelpeer::Mode::kHttp;
    o.fault = fault;
    o.service_name = "Tunnel.Svc";
    o.path = "/h2path";
    o.user = *base::ParseUuid(kUuid);
    // The peer resolves echo.test from this table, so the name reaches it through the tunnel and
    // no DNS is involved.
    o.hosts = {{"echo.test", at}};
    o.handler = std::move(handler);
    auto p = tunnelpeer::Peer::Start(o);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Every call makes a new transport, with its own HTTP/2 connection and its host rotation at the
  // start. Tests that count connections or compare the order of hosts depend on that.
  datapath::DialEnv env(TransportType type) {
    datapath::DialEnv e;
    e.dial = [](const base::Context& c, const Destination& d) {
      return datapath::DialTcp(c, d.ip, d.port, {});
    };
    e.socket_options = [] { return datapath::SocketOptions{}; };
    e.roots = roots_;
    // The path has no leading slash here while the peer expects "/h2path", so the transport has to
    // add it. The two hosts matter to "http" only; "grpc" takes its authority from the target.
    TransportSettings s{type, "h2path", {}, {"a.peer.test", "b.peer.test"}, "Tunnel.Svc"};
    auto t = New(s, {"peer.test", 443, true});
    EXPECT_TRUE(t);
    if (t) e.transport = *t;
    transports_.push_back(e.transport);
    return e;
  }

  // Runs after the test body, when its streams and peers are already gone. An entry is null when
  // New failed in env.
  void TearDown() override {
    for (auto& t : transports_) {
      if (t) t->Close();
    }
  }

  datapath::VlessSettings vless(const base::IpAddress& at, uint16_t port) const {
    datapath::VlessSettings s;
    // The client dials the loopback address, while TLS checks the certificate against the name
    // peer.test.
    s.server = {at.String(), port};
    s.uuid = kUuid;
    s.tls = {.enabled = true, .server_name = "peer.test"};
    return s;
  }

  const base::IpAddress kV4 = *base::IpAddress::Parse("127.0.0.1");
  const base::IpAddress kV6 = *base::IpAddress::Parse("::1");
  const base::Context ctx_ = base::Context::Background();
  peers::TempDir dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
  std::vector<std::shared_ptr<datapath::StreamTransport>> transports_;
};

TEST_F(H2TransportTest, VlessCarriesTcpAndUdpOverEachTransportAndFamily) {
  for (TransportType type : {TransportType::kGrpc, TransportType::kHttp}) {
    for (const base::IpAddress& at : {kV4, kV6}) {
      SCOPED_TRACE(std::string(json::EnumName(type)) + " " + at.String());
      Echo echo(at);
      // Three datagrams, one for each message sent below.
      UdpEcho udp(at, 3);
      auto peer = startPeer(at, type);
      ASSERT_TRUE(peer);
      auto out = datapath::NewVless("proxy", vless(at, peer->port()), env(type));
      ASSERT_TRUE(out) << out.error().Text();
      // Keeps the streams alive past their loop turn, so that all three are open on the connection
      // at once.
      std::vector<std::unique_ptr<datapath::Stream>> open;
      for (int i = 0; i < 3; ++i) {
        auto conn = (*out)->Dial(ctx_, Destination{{}, "echo.test", echo.port()});
        ASSERT_TRUE(conn) << conn.error().Text();
        std::string big(150 * 1000, 'g');
        // 150,000 bytes exceed HTTP/2's default window of 65,535 bytes and span many default
        // frames of 16,384. The pattern repeats every 19 letters, which does not divide the frame
        // size: a lost frame shifts the text by 6 letters (16,384 mod 19) and the comparison shows
        // it.
        for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('a' + k % 19);
        EXPECT_EQ(roundTrip(**conn, "hello"), "hello");
        EXPECT_EQ(roundTrip(**conn, big), big);
        open.push_back(std::move(*conn));
      }
      // The half-close must travel through the tunnel to the echo server, which then closes its
      // own side; Read reports that as 0 bytes, not as an error.
      open[0]->CloseWrite();
      std::array<uint8_t, 8> rest;
      auto n = open[0]->Read(rest);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, 0u);

      Destination to{at, "", udp.port()};
      auto pc = (*out)->ListenPacket(ctx_, to);
      ASSERT_TRUE(pc) << pc.error().Text();
      // Each echo is awaited before the next message goes out, so a reply can be matched to its
      // message without relying on datagram order.
      for (std::string m : {"one", "two", "three"}) {
        ASSERT_FALSE(
            (*pc)->Send(to, std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
        auto d = (*pc)->Receive();
        ASSERT_TRUE(d) << d.error().Text();
        EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), m);
      }
      // Every stream on one HTTP/2 connection, at the path the settings name.
      EXPECT_EQ(peer->Connections(), 1);
      auto seen = peer->Seen();
      // Three TCP streams and the one that carries UDP. The assertion also guards the indexing of
      // seen below.
      ASSERT_EQ(seen.size(), 4u);
      if (type == TransportType::kGrpc) {
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/Tunnel.Svc/Tun");
        EXPECT_EQ(httpwire::FindHeader(seen[0].headers, "content-type").value_or(""),
                  "application/grpc");
      } else {
        EXPECT_EQ(seen[0].method, "PUT");
        EXPECT_EQ(seen[0].path, "/h2path");
        // The hosts are named in turn.
        EXPECT_EQ(seen[0].authority, "a.peer.test");
        // The dials ran one after another on a new transport, so the first two requests carry the
        // first two hosts in the order of the settings.
        EXPECT_EQ(seen[1].authority, "b.peer.test");
      }
    }
  }
}

// VMess over gRPC, its TLS with a browser's hello (the HTTP/2 connection's ALPN on our client).
TEST_F(H2TransportTest, VmessCarriesBytesOverGrpcWithAFingerprint) {
  Echo echo(kV4);
  // The handler refers to counts, user and hosts, so all three are declared before the peer and
  // are destroyed after it.
  vmesspeer::Counts counts;
  const base::Uuid user = *base::ParseUuid(kUuid);
  const vlessserver::Hosts hosts = {{"echo.test", kV4}};
  auto peer =
      startPeer(kV4, TransportType::kGrpc, tunnelpeer::Fault::kNone,
                [&](vlessserver::Duplex& d) { vmesspeer::ServeStream(user, hosts, d, counts); });
  ASSERT_TRUE(peer);
  datapath::VmessSettings s{{"127.0.0.1", peer->port()},
                            kUuid,
                            0,
                            "aes-128-gcm",
                            {.enabled = true, .server_name = "peer.test"},
                            {}};
  auto out = datapath::NewVmess("proxy", s, env(TransportType::kGrpc));
  ASSERT_TRUE(out) << out.error().Text();
  auto conn = (*out)->Dial(ctx_, Destination{{}, "echo.test", echo.port()});
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(roundTrip(**conn, "vmess over grpc"), "vmess over grpc");
  // Shows that the bytes went through the VMess handler, and in a single session.
  EXPECT_EQ(counts.served, 1);
}

// A wrong path, a truncated gun message or an http stream that ends at once: that stream fails
// with a clear error, and the connection carries the next stream.
TEST_F(H2TransportTest, APeerThatBreaksTheProtocolEndsThatStream) {
  Echo echo(kV4);
  {
    auto peer = startPeer(kV4, TransportType::kGrpc);
    ASSERT_TRUE(peer);
    datapath::DialEnv e = env(TransportType::kGrpc);
    // Replaces env's transport with one that names another service, which the peer does not serve.
    // Both are in transports_, so TearDown closes both.
    auto wrong =
        New(TransportSettings{TransportType::kGrpc, "", {}, {}, "Other"}, {"peer.test", 443, true});
    ASSERT_TRUE(wrong);
    e.transport = *wrong;
    transports_.push_back(*wrong);
    auto out = datapath::NewVless("proxy", vless(kV4, peer->port()), e);
    ASSERT_TRUE(out);
    auto conn = (*out)->Dial(ctx_, Destination{{}, "echo.test", echo.port()});
    // Already the Dial fails, because the transport returns no stream for an answer other than
    // 200. The status stays readable in the error's text.
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrHandshake)) << conn.error().Text();
    EXPECT_NE(conn.error().Text().find("404"), std::string::npos) << conn.error().Text();
  }
  for (TransportType type : {TransportType::kGrpc, TransportType::kHttp}) {
    SCOPED_TRACE(json::EnumName(type));
    auto peer = startPeer(kV4, type, tunnelpeer::Fault::kTruncatedFrame);
    ASSERT_TRUE(peer);
    auto out = datapath::NewVless("proxy", vless(kV4, peer->port()), env(type));
    ASSERT_TRUE(out);
    // The second turn shows that the first failure ended only its own stream: it opens another
    // one, and the peer must still have counted a single connection afterwards.
    for (int i = 0; i < 2; ++i) {
      auto conn = (*out)->Dial(ctx_, Destination{{}, "echo.test", echo.port()});
      // VLESS reads its answer on the first read: the broken stream fails there.
      if (conn) {
        std::array<uint8_t, 16> buf;
        auto n = (*conn)->Read(buf);
        // The fault may show as an error or as an early end, and both pass. A gRPC error must be
        // ErrProtocol, though, which tells a malformed message from a broken connection.
        EXPECT_TRUE(!n || *n == 0);
        if (!n && type == TransportType::kGrpc) {
          EXPECT_TRUE(base::Is(n.error(), datapath::ErrProtocol)) << n.error().Text();
        }
      }
    }
    EXPECT_EQ(peer->Connections(), 1);
  }
}

}  // namespace
}  // namespace quilo::transport
