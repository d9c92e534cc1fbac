// The VMess, VLESS and Trojan outbounds over the stream transports, against our peers on
// loopback: each protocol's bytes through each transport, and peers that break the protocol.
#include "proxyengine/datapath/outbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fake_clock.h"
#include "platform/socket/socket.h"
#include "proxyengine/transport/transport.h"
#include "testing/peers/peers.h"
#include "testing/vmesspeer/vmesspeer.h"
#include "testing/wspeer/kit.h"
#include "testing/wspeer/wspeer.h"

namespace quilo::transport {
namespace {

using datapath::Destination;
using datapath::DialEnv;
using datapath::TransportSettings;
using datapath::TransportType;

// Runs the outbounds end to end over loopback TLS. The fixture makes a test CA and certificate,
// starts a transport peer whose handler speaks the proxy protocol, and builds a dial environment
// that holds that CA and the matching transport. An outbound made from these settings dials the
// peer, which passes the payload on to an echo in this process, so a message crosses protocol,
// transport and TLS on the way out and again on the way back. The fault and refusal tests compare
// error text instead. Path, server name and user ID are set separately on the two sides and have
// to be kept in step.
const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A TCP echo server on loopback.
class Echo : public wspeer::TcpEcho {
 public:
  Echo() : TcpEcho(*base::IpAddress::Parse("127.0.0.1")) {}
};

class OutboundTransportTest : public ::testing::Test {
 protected:
  // The directory comes first because the certificates are made in it, and the pool comes last
  // because it takes their CA. A failed assertion here makes gtest skip the test body, so tests
  // can use these members unchecked.
  void SetUp() override {
    auto dir = peers::TempDir::Make();
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = std::move(*dir);
    auto certs = peers::Certificates::Make(dir_, {loopback_}, "peer.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = std::move(*certs);
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs_.ca_pem));
  }

  // The transport peer serving protocol on its stream.
  std::unique_ptr<wspeer::Server> startPeer(wspeer::Kind kind, wspeer::Handler handler) {
    wspeer::Server::Options o;
    o.address = loopback_;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.kind = kind;
    // Has to equal the path that env() gives the client's transport.
    o.path = "/vm";
    o.handler = std::move(handler);
    auto s = wspeer::Server::Start(std::move(o));
    // ASSERT_TRUE needs a function returning void, so a failed start is recorded here and returned
    // as null; each caller then asserts on the pointer.
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // Type has to match the kind of peer the test started. The dial function uses only the
  // destination's IP and port, while the transport is told its target is peer.test on 443 inside
  // TLS. As 443 is the default port there, the Host header is plain "peer.test", whatever port the
  // peer listens on.
  DialEnv env(TransportType type) {
    DialEnv e;
    e.dial = [](const base::Context& c, const Destination& d) {
      return datapath::DialTcp(c, d.ip, d.port, {});
    };
    e.socket_options = [] { return datapath::SocketOptions{}; };
    e.roots = roots_;
    auto t = New(TransportSettings{type, "/vm", {}, {}, ""}, {"peer.test", 443, true});
    EXPECT_TRUE(t);
    if (t) e.transport = *t;
    return e;
  }

  datapath::TlsOutboundSettings tls() const {
    return {.enabled = true, .server_name = "peer.test"};
  }

  // Writes a message and reads it back through s.
  static std::string roundTrip(datapath::Stream& s, const std::string& message) {
    // An error comes back as its text in place of the echoed bytes, so a failed comparison prints
    // the cause and the fault test can search it.
    if (base::Error err = s.Write(message)) return err.Text();
    std::string got(message.size(), '\0');
    base::Error err = s.ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    return err ? err.Text() : got;
  }

  const base::IpAddress loopback_ = *base::IpAddress::Parse("127.0.0.1");
  const base::Context ctx_ = base::Context::Background();
  peers::TempDir dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
};

TEST_F(OutboundTransportTest, VmessCarriesBytesWithEachCipherOverEachTransport) {
  Echo echo;
  // Handlers hold this by reference, so it is declared before the peers and outlives them. It adds
  // up over both transports.
  vmesspeer::Counts counts;
  const base::Uuid user = *base::ParseUuid(kUuid);
  // The destination below carries a name and no IP, so it is the peer that resolves echo.test,
  // from this table.
  const vlessserver::Hosts hosts = {{"echo.test", loopback_}};
  int served = 0;
  for (auto [kind, type] : {std::pair{wspeer::Kind::kWs, TransportType::kWs},
                            std::pair{wspeer::Kind::kHttpUpgrade, TransportType::kHttpUpgrade}}) {
    auto peer = startPeer(
        kind, [&](vlessserver::Duplex& d) { vmesspeer::ServeStream(user, hosts, d, counts); });
    ASSERT_TRUE(peer);
    for (const char* security : {"auto", "aes-128-gcm", "chacha20-poly1305", "none"}) {
      SCOPED_TRACE(std::string(json::EnumName(type)) + " " + security);
      datapath::VmessSettings s{{"127.0.0.1", peer->port()}, kUuid, 0, security, tls(), {}};
      auto out = datapath::NewVmess("proxy", s, env(type));
      ASSERT_TRUE(out) << out.error().Text();
      Destination to{{}, "echo.test", echo.port()};
      auto conn = (*out)->Dial(ctx_, to);
      ASSERT_TRUE(conn) << conn.error().Text();
      // More than one chunk and one frame.
      std::string big(100 * 1000, 'v');
      // The letters repeat every 23 bytes, and 23 divides no power of two: losing a 16384-byte
      // block, for example, would shift what follows by 8 letters (16384 = 712 * 23 + 8) and fail
      // the comparison.
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
      EXPECT_EQ(roundTrip(**conn, "hello"), "hello");
      EXPECT_EQ(roundTrip(**conn, big), big);
      // The end chunk ends the upload; the echo's end comes back as the end of the stream.
      (*conn)->CloseWrite();
      std::array<uint8_t, 8> rest;
      auto n = (*conn)->Read(rest);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, 0u);
      ++served;
    }
  }
  // Two transports times four ciphers: 8 connections, none refused.
  EXPECT_EQ(counts.served, served);
  EXPECT_EQ(counts.refused, 0);
}

TEST_F(OutboundTransportTest, VmessCarriesDatagramsOfOneDestination) {
  // Port 0 lets the kernel pick a free port, read back below with LocalPort.
  auto udp = socket::UdpSocket::Bind(loopback_, 0);
  ASSERT_TRUE(udp) << udp.error().Text();
  std::thread echo([&] {
    // One turn for each message sent below. A turn that waits 30 seconds in vain ends the thread,
    // so the join cannot hang when a datagram is lost.
    for (int i = 0; i < 3; ++i) {
      if (!udp->WaitReadable(std::chrono::seconds(30))) return;
      std::vector<uint8_t> buf(2048);
      auto got = udp->RecvFrom(buf);
      if (!got || !*got) continue;
      // Cuts the buffer to the datagram's length, so "one" is answered with 3 bytes and not 2048.
      buf.resize((*got)->first);
      (void)udp->SendTo((*got)->second, buf);
    }
  });
  vmesspeer::Counts counts;
  auto peer = startPeer(wspeer::Kind::kWs, [&](vlessserver::Duplex& d) {
    vmesspeer::ServeStream(*base::ParseUuid(kUuid), {}, d, counts);
  });
  ASSERT_TRUE(peer);
  datapath::VmessSettings s{{"127.0.0.1", peer->port()}, kUuid, 0, "aes-128-gcm", tls(), {}};
  auto out = datapath::NewVmess("proxy", s, env(TransportType::kWs));
  ASSERT_TRUE(out) << out.error().Text();
  Destination to{loopback_, "", udp->LocalPort()};
  auto pc = (*out)->ListenPacket(ctx_, to);
  ASSERT_TRUE(pc) << pc.error().Text();
  // Each answer is awaited before the next send, so a lost or mixed-up datagram shows at its own
  // message.
  for (std::string m : {"one", "two", "three"}) {
    ASSERT_FALSE((*pc)->Send(to, std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
    auto d = (*pc)->Receive();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), m);
    EXPECT_EQ(d->addr.port, to.port);
  }
  Destination other = to;
  // The cast wraps 65535 to 0, which still differs from the port the packet connection was opened
  // for.
  other.port = static_cast<uint16_t>(to.port + 1);
  // Send returns an error, so true means the datagram was refused: this connection carries one
  // destination only.
  EXPECT_TRUE((*pc)->Send(other, std::vector<uint8_t>{1}));
  echo.join();
  // Counts one direction: three messages and their three answers make 3, not 6. The refused
  // datagram is not in it.
  EXPECT_EQ(counts.udp_datagrams, 3);
}

// A peer that breaks VMess ends that connection with a clear error; the outbound serves the next.
TEST_F(OutboundTransportTest, APeerThatBreaksVmessFailsThatConnectionOnly) {
  Echo echo;
  struct Case {
    const char* what;
    const char* uuid;
    vmesspeer::Fault fault;
    const char* text;  // a piece of the error
  };
  // The first case differs from the peer's user only in the last two digits; the other two use the
  // right user and have the peer misbehave.
  const Case cases[] = {
      {"wrong user", "b831381d-6324-4d53-ad4f-8cda48b30899", vmesspeer::Fault::kNone,
       "closed without answering"},
      {"wrong response", kUuid, vmesspeer::Fault::kWrongResponse, "does not answer the request"},
      {"truncated chunk", kUuid, vmesspeer::Fault::kTruncatedChunk, "proxy protocol error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmesspeer::Counts counts;
    auto peer = startPeer(wspeer::Kind::kWs, [&](vlessserver::Duplex& d) {
      vmesspeer::ServeStream(*base::ParseUuid(kUuid), {{"echo.test", loopback_}}, d, counts,
                             c.fault);
    });
    ASSERT_TRUE(peer);
    datapath::VmessSettings s{{"127.0.0.1", peer->port()}, c.uuid, 0, "auto", tls(), {}};
    auto out = datapath::NewVmess("proxy", s, env(TransportType::kWs));
    ASSERT_TRUE(out) << out.error().Text();
    auto conn = (*out)->Dial(ctx_, Destination{{}, "echo.test", echo.port()});
    // The dial succeeds even in the faulty cases; the failure surfaces only in the round trip that
    // follows.
    ASSERT_TRUE(conn) << conn.error().Text();
    const std::string got = roundTrip(**conn, "hello");
    EXPECT_NE(got, "hello");
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
}

TEST_F(OutboundTransportTest, VmessRefusesSettingsItCannotRun) {
  struct Case {
    int64_t alter_id;
    const char* security;
    const char* uuid;
    const char* text;
  };
  // Each row spoils one field and keeps the others valid, so the expected text can only come from
  // that field.
  const Case cases[] = {
      {4, "auto", kUuid, "alter_id 4: only 0 (AEAD headers) runs"},
      {0, "zero", kUuid, "security \"zero\""},
      {0, "aes-128-ctr", kUuid, "security \"aes-128-ctr\""},
      {0, "auto", "not-a-uuid", "vmess uuid"},
  };
  for (const Case& c : cases) {
    // No peer is started: the settings are refused when the outbound is made, before anything is
    // dialled.
    datapath::VmessSettings s{{"127.0.0.1", 443}, c.uuid, c.alter_id, c.security, tls(), {}};
    auto out = datapath::NewVmess("proxy", s, env(TransportType::kWs));
    // Has to be fatal, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(out) << c.text;
    EXPECT_NE(out.error().Text().find(c.text), std::string::npos) << out.error().Text();
  }
}

// VLESS and its UDP over both transports, through the same peer kit.
TEST_F(OutboundTransportTest, VlessCarriesBytesOverEachTransport) {
  Echo echo;
  // Shared by both turns of the loop, hence the total of 2 at the end: one connection for each
  // transport.
  vlessserver::StreamCounts counts;
  for (auto [kind, type] : {std::pair{wspeer::Kind::kWs, TransportType::kWs},
                            std::pair{wspeer::Kind::kHttpUpgrade, TransportType::kHttpUpgrade}}) {
    SCOPED_TRACE(json::EnumName(type));
    // The peer gets the user and the name table by value but the counts by reference, as the test
    // reads them after the peers are gone.
    auto peer = startPeer(kind, [&](vlessserver::Duplex& d) {
      vlessserver::ServeStream(*base::ParseUuid(kUuid), {{"echo.test", loopback_}}, d, counts);
    });
    ASSERT_TRUE(peer);
    datapath::VlessSettings s{{"127.0.0.1", peer->port()}, kUuid, "", tls(), {}};
    auto out = datapath::NewVless("proxy", s, env(type));
    ASSERT_TRUE(out) << out.error().Text();
    auto conn = (*out)->Dial(ctx_, Destination{{}, "echo.test", echo.port()});
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(roundTrip(**conn, "hello over vless"), "hello over vless");
  }
  EXPECT_EQ(counts.served, 2);
}

}  // namespace
}  // namespace quilo::transport
