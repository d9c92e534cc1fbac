/*
 * Checks the WebSocket and HTTP-upgrade transports in two layers. The plain tests give the header,
 * path and frame functions fixed inputs, without a network. The fixture tests open a transport to
 * a TLS peer on loopback that echoes what it receives, then compare the bytes or the error class
 * that comes back. SetUp makes the certificates that start serves with, and open needs the port of
 * a started peer.
 */
#include "proxyengine/transport/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket/socket.h"
#include "proxyengine/transport/websocket.h"
#include "testing/peers/peers.h"
#include "testing/wspeer/wspeer.h"

namespace quilo::transport {
namespace {

using datapath::TransportSettings;
using datapath::TransportTarget;
using datapath::TransportType;

TEST(TransportTest, HostHeaderAndPath) {
  struct Case {
    TransportTarget target;
    std::string host, want;
  };
  // The port is left out only where it is the default, 443 with TLS or 80 without; an IPv6 literal
  // is bracketed either way.
  const Case cases[] = {
      {{"a.test", 443, true}, "a.test", "a.test"},
      {{"a.test", 8443, true}, "cdn.test", "cdn.test:8443"},
      {{"a.test", 80, false}, "a.test", "a.test"},
      {{"a.test", 443, false}, "a.test", "a.test:443"},
      {{"2001:db8::1", 443, true}, "2001:db8::1", "[2001:db8::1]"},
      {{"2001:db8::1", 8443, true}, "2001:db8::1", "[2001:db8::1]:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostHeader(c.target, c.host), c.want) << c.want;
  EXPECT_EQ(RequestPath(""), "/");
  EXPECT_EQ(RequestPath("ws"), "/ws");
  EXPECT_EQ(RequestPath("/ws?ed=2048"), "/ws?ed=2048");
}

TEST(WebSocketTest, HeadsRoundTripAtEveryLengthForm) {
  const std::array<uint8_t, 4> mask = {9, 8, 7, 6};
  // The lengths straddle the edges of the three forms: 125 is the last to fit the second byte, 126
  // to 65535 take two more bytes, and 65536 is the first to take eight.
  for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 40)}) {
    for (bool masked : {false, true}) {
      std::vector<uint8_t> out;
      ws::AppendHead(out, ws::Opcode::kBinary, length, masked ? &mask : nullptr);
      // A reader has just two bytes when it asks for the size; for length 126 with a mask they
      // must give 2 + 2 + 4 = 8.
      ASSERT_EQ(ws::HeadSize(std::span<const uint8_t, 2>(out.data(), 2)), out.size());
      auto h = ws::DecodeHead(out);
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(h->length, length);
      EXPECT_EQ(h->masked, masked);
      EXPECT_TRUE(h->fin);
      if (masked) {
        EXPECT_EQ(h->mask, mask);
      }
    }
  }
  // The accept key of the protocol's own example.
  EXPECT_EQ(ws::AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketTest, MalformedHeadsAreProtocolErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> head;
  };
  // Each head breaks one rule: 0xC2 adds bit 0x40 to a final binary frame, 0x09 is a ping without
  // the final bit, the close announces 126 bytes, one over the limit, and the last needs four
  // bytes but has three.
  const Case cases[] = {
      {"reserved bit", {0xC2, 0x00}},
      {"unknown opcode", {0x83, 0x00}},
      {"fragmented ping", {0x09, 0x00}},
      {"long close", {0x88, 0x7E, 0x00, 0x7E}},
      {"length top bit", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"cut short", {0x82, 0x7E, 0x01}},
  };
  for (const Case& c : cases) {
    auto h = ws::DecodeHead(c.head);
    EXPECT_FALSE(h) << c.what;
    if (!h) {
      EXPECT_TRUE(base::Is(h.error(), datapath::ErrProtocol)) << c.what;
    }
  }
}

TEST(WebSocketTest, MaskingInPiecesEqualsMaskingWhole) {
  const std::array<uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44};
  std::vector<uint8_t> whole(37), pieces;
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 7);
  pieces = whole;
  ws::ApplyMask(whole, mask, 0);
  ws::ApplyMask(std::span<uint8_t>(pieces).first(5), mask, 0);
  // The first piece ends inside the mask, so this one must begin at mask[1] (5 % 4). Its 32 bytes
  // go in whole words, while the five before went byte by byte.
  ws::ApplyMask(std::span<uint8_t>(pieces).subspan(5), mask, 5);
  EXPECT_EQ(whole, pieces);
  // Two equal results could both be wrong, so the bytes are also compared with the plain formula.
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i], static_cast<uint8_t>((i * 7) ^ mask[i % 4]));
  }
}

// Echoes what comes until the client's end.
void echo(vlessserver::Duplex& d) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = d.Read(buf);
    if (!n || *n == 0) return;
    if (!d.Write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

class TransportPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = peers::TempDir::Make();
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = std::move(*dir);
    auto certs = peers::Certificates::Make(dir_, {loopback_}, "peer.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = std::move(*certs);
  }

  std::unique_ptr<wspeer::Server> start(wspeer::Kind kind, wspeer::Fault fault = {}) {
    wspeer::Server::Options o;
    o.address = loopback_;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.kind = kind;
    o.path = "/tunnel?ed=2048";
    o.host = "cdn.test";
    o.fault = fault;
    o.handler = echo;
    auto s = wspeer::Server::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    // ASSERT cannot be used in a method that returns a value, so a failed start comes back as null
    // and the caller must check for it.
    return s ? std::move(*s) : nullptr;
  }

  // A transport of kind to the peer on port, with path and Host as given.
  base::Result<std::unique_ptr<datapath::Stream>> open(TransportType type, uint16_t port,
                                                       std::string path = "tunnel?ed=2048",
                                                       std::string host = "cdn.test") {
    // The default path has no leading slash while the peer is set to /tunnel?ed=2048, so opening
    // also relies on the slash being added.
    TransportSettings s{type, std::move(path), {}, {}, ""};
    if (type == TransportType::kWs) {
      s.headers["Host"] = host;
      s.headers["User-Agent"] = "transport-test";
    } else {
      s.host = {host};
    }
    // The target's name and port are not what gets dialled; the callback below connects to
    // loopback on the peer's own port.
    auto t = New(s, TransportTarget{"peer.test", 443, true});
    if (!t) return base::Fail(t.error());
    const base::IpAddress ip = loopback_;
    return (*t)->Open(
        ctx_,
        [ip, port](const base::Context& c) -> base::Result<std::unique_ptr<datapath::Stream>> {
          auto conn = socket::DialTcp(c, ip, port);
          if (!conn) return base::Fail(conn.error());
          return datapath::TlsClient(
              c, std::make_unique<datapath::SocketStream>(std::move(*conn)),
              datapath::TlsSettings{
                  .server_name = "127.0.0.1", .insecure = true, .alpn = {"http/1.1"}});
        });
  }

  const base::IpAddress loopback_ = *base::IpAddress::Parse("127.0.0.1");
  const base::Context ctx_ = base::Context::Background();
  peers::TempDir dir_;
  peers::Certificates certs_;
};

// Bytes larger than any one frame or TLS record come back whole and in order.
TEST_F(TransportPeerTest, CarriesBytesBothWays) {
  for (auto [kind, type] : {std::pair{wspeer::Kind::kWs, TransportType::kWs},
                            std::pair{wspeer::Kind::kHttpUpgrade, TransportType::kHttpUpgrade}}) {
    SCOPED_TRACE(json::EnumName(type));
    auto peer = start(kind);
    ASSERT_TRUE(peer);
    auto s = open(type, peer->port());
    ASSERT_TRUE(s) << s.error().Text();
    std::vector<uint8_t> sent(300 * 1000);
    // i * 31 alone repeats every 256 bytes and would hide data moved by a multiple of that; i /
    // 977 shifts the pattern, so byte 0 is 0 but byte 1024 is 1.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + i / 977);
    // Writing has its own thread because the peer echoes as it reads: with nobody taking the echo,
    // both sides could block once the buffers between them are full.
    std::thread writer([&] { EXPECT_FALSE((*s)->Write(sent)); });
    std::vector<uint8_t> got(sent.size());
    base::Error err = (*s)->ReadFull(got);
    // Joined before the assertions, since a failed ASSERT returns at once and destroying a
    // joinable thread ends the process.
    writer.join();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(peer->Upgraded(), 1);
  }
}

// A peer that breaks the transport fails that connection with a clear error.
TEST_F(TransportPeerTest, APeerThatBreaksTheTransportFailsTheConnection) {
  struct Case {
    const char* what;
    wspeer::Kind kind;
    wspeer::Fault fault;
    std::string path;
    bool opens;  // the handshake succeeds; the failure comes with the data
  };
  const Case cases[] = {
      {"ws refused", wspeer::Kind::kWs, wspeer::Fault::kRefuse, "tunnel?ed=2048", false},
      {"ws wrong path", wspeer::Kind::kWs, wspeer::Fault::kNone, "/other", false},
      {"ws wrong accept", wspeer::Kind::kWs, wspeer::Fault::kBadAccept, "tunnel?ed=2048", false},
      {"ws masked frame", wspeer::Kind::kWs, wspeer::Fault::kMaskedFrame, "tunnel?ed=2048", true},
      {"ws truncated frame", wspeer::Kind::kWs, wspeer::Fault::kTruncatedFrame, "tunnel?ed=2048",
       true},
      {"httpupgrade refused", wspeer::Kind::kHttpUpgrade, wspeer::Fault::kRefuse, "tunnel?ed=2048",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = start(c.kind, c.fault);
    ASSERT_TRUE(peer);
    auto type = c.kind == wspeer::Kind::kWs ? TransportType::kWs : TransportType::kHttpUpgrade;
    auto s = open(type, peer->port(), c.path);
    if (!c.opens) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(base::Is(s.error(), ErrHandshake)) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE((*s)->Write(std::string_view("ping")));
    std::vector<uint8_t> buf(64);
    // Only four bytes were sent, so a read of 64 cannot be filled by the echo; the check below
    // tells a broken frame from a plain end of stream.
    base::Error err = (*s)->ReadFull(buf);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, datapath::ErrProtocol)) << err.Text();
  }
}

}  // namespace
}  // namespace quilo::transport
