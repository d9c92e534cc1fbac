// The owned SOCKS5 serving of one local client over a fake multiplexer: the client's side is a
// real loopback connection, each multiplexer stream one end of another whose far end the test
// plays the server on.
#include "service/mieru/serving.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/fake_clock.h"
#include "proxyengine/socks5/server.h"
#include "service/mieru/errors.h"
#include "service/mieru/testing/fake_platform.h"

namespace quilo::mieru {
namespace {

using testing::FakeMux;
using testing::FakeMuxOptions;
using testing::MuxRecord;
using testing::ReadN;

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});
const std::string kGreeting{5, 1, 0};
const std::string kNoAuth{5, 0};

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string connectRequest() {
  return *socks5::EncodeRequest({socks5::Command::kConnect, {{}, "web.example", 80}});
}

struct ServingTest : ::testing::Test {
  // Serves one client over a fresh loopback pair on a thread of its own; the test's end is
  // client. The near end can be wrapped (a failing close).
  void serve(
      ServingConfig config,
      std::function<std::unique_ptr<lifetime::Connection>(std::unique_ptr<lifetime::Connection>)>
          wrap = nullptr) {
    if (!config.listen_udp) config.listen_udp = amneziawg::ListenLoopbackUdp;
    server = std::make_unique<SocksServer>(std::move(config));
    auto pair = testing::MakeLoopbackPair();
    ASSERT_TRUE(pair) << pair.error().Text();
    client = std::move(pair->far);
    std::shared_ptr<lifetime::Connection> near =
        wrap ? wrap(std::move(pair->near)) : std::move(pair->near);
    served = std::async(std::launch::async,
                        [this, near]() mutable { return server->ServeConnAndWait(near); });
  }
  ServingConfig withMux(FakeMuxOptions options = {}) {
    mux = std::make_unique<FakeMux>(record, std::move(options));
    return ServingConfig{.mux = mux.get()};
  }
  SocksServer::Served result() {
    EXPECT_EQ(served.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    return served.get();
  }
  // The client ends: the greeting, then the request, until the reply's n bytes.
  std::string handshake(const std::string& request, size_t reply_size) {
    EXPECT_FALSE(client.Write(span(kGreeting + request)));
    EXPECT_EQ(ReadN(client, 2), kNoAuth);
    return ReadN(client, reply_size);
  }
  // True when conn's peer has closed (reading gives the end or fails).
  static bool peerClosed(socket::Conn& conn) {
    std::array<uint8_t, 16> buf;
    if (!conn.WaitReadable(base::Context(), std::chrono::minutes(1))) return false;
    auto n = conn.Read(buf);
    return !n || *n == 0;
  }

  std::shared_ptr<MuxRecord> record = std::make_shared<MuxRecord>();
  std::unique_ptr<FakeMux> mux;
  std::unique_ptr<SocksServer> server;
  socket::Conn client;
  std::future<SocksServer::Served> served;
};

TEST_F(ServingTest, WithoutTheClientRoleNothingIsServedAndTheClientIsClosed) {
  serve(ServingConfig{});
  SocksServer::Served r = result();
  EXPECT_EQ(r.serving, ErrNotClientRole);
  EXPECT_FALSE(r.cleanup);
  EXPECT_TRUE(peerClosed(client));
}

TEST_F(ServingTest, StandardConnectRelaysBothWaysAfterTheServersReply) {
  serve(withMux());
  const std::string reply = handshake(connectRequest(), 10);
  // The server's bound address, from the stream.
  EXPECT_EQ(base::HexEncode(reply), "05000001c612000910e1");
  std::optional<socket::Conn> upstream = record->TakeServerEnd();
  ASSERT_TRUE(upstream);
  {
    std::lock_guard lock(record->mu);
    ASSERT_EQ(record->streams.size(), 1u);
    EXPECT_EQ(record->streams[0].domain, "web.example");
  }
  ASSERT_FALSE(client.Write(span(std::string("GET /"))));
  EXPECT_EQ(ReadN(*upstream, 5), "GET /");
  ASSERT_FALSE(upstream->Write(span(std::string("200 OK"))));
  EXPECT_EQ(ReadN(client, 6), "200 OK");
  // Each end is passed on as a half-close; the serving ends once both have ended.
  upstream->CloseWrite();
  EXPECT_TRUE(peerClosed(client));
  client.CloseWrite();
  EXPECT_TRUE(peerClosed(*upstream));
  SocksServer::Served r = result();
  EXPECT_FALSE(r.serving) << r.serving.Text();
  EXPECT_FALSE(r.cleanup);
}

TEST_F(ServingTest, NoWaitConnectIsAnsweredBeforeTheServerSeesIt) {
  ServingConfig config = withMux();
  config.no_wait = true;
  serve(std::move(config));
  // 05 00 00 and the stream's remote address, 192.0.2.7:8964.
  EXPECT_EQ(base::HexEncode(handshake(connectRequest(), 10)), "05000001c00002072304");
  std::optional<socket::Conn> upstream = record->TakeServerEnd();
  ASSERT_TRUE(upstream);
  std::array<uint8_t, 8> peek;
  EXPECT_EQ(upstream->Peek(peek), 0u) << "the server saw something before the client's data";
  ASSERT_FALSE(client.Write(span(std::string("first data"))));
  EXPECT_EQ(ReadN(*upstream, 10), "first data");
  client = socket::Conn();
  EXPECT_TRUE(peerClosed(*upstream));
  *upstream = socket::Conn();
  EXPECT_FALSE(result().cleanup);
}

TEST_F(ServingTest, AStreamThatCannotOpenEndsTheServingWithACleanClose) {
  const base::Error refused = base::Error::New("underlay refused");
  serve(withMux({.open_error = refused}));
  // A failure reply, then the end.
  EXPECT_EQ(base::HexEncode(handshake(connectRequest(), 10)), "05010001000000000000");
  EXPECT_TRUE(peerClosed(client));
  SocksServer::Served r = result();
  EXPECT_TRUE(base::Is(r.serving, refused)) << r.serving.Text();
  EXPECT_FALSE(r.cleanup);
}

TEST_F(ServingTest, MalformedRequestsEndTheClientWithoutTouchingTheMultiplexer) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown address type", std::string{5, 1, 0, 9, 1, 2, 3, 4, 0, 80}},
      {"another version", std::string{4, 1, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"no acceptable method", std::string{5, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(withMux());
    ASSERT_FALSE(client.Write(
        span(c.name == std::string("no acceptable method") ? c.bytes : kGreeting + c.bytes)));
    SocksServer::Served r = result();
    EXPECT_TRUE(r.serving);
    EXPECT_FALSE(r.cleanup);
    EXPECT_TRUE(record->streams.empty());
  }
}

TEST_F(ServingTest, AHandshakeThatStallsIsCutAtItsTimeout) {
  base::FakeClock clock;
  ServingConfig config = withMux();
  config.clock = &clock;
  serve(std::move(config));
  ASSERT_FALSE(client.Write(span(std::string{5})));  // half a greeting
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kHandshakeTimeout);
  SocksServer::Served r = result();
  EXPECT_TRUE(base::Is(r.serving, socks5::ErrHandshakeTimeout)) << r.serving.Text();
  EXPECT_TRUE(peerClosed(client));
}

TEST_F(ServingTest, AFailedCloseIsTheCleanupErrorAndTakesPrecedence) {
  struct Case {
    const char* name;
    base::Error close_result;
    bool cleanup_fails;
  } cases[] = {
      {"a real failure", base::Error::New("close failed"), true},
      {"already closed", lifetime::ErrConnectionClosed, false},
      {"already closed, wrapped", base::Wrap(lifetime::ErrConnectionClosed, "close tcp: %w"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream's close fails after a served CONNECT.
    serve(withMux({.stream_close = c.close_result}));
    handshake(connectRequest(), 10);
    ASSERT_TRUE(record->TakeServerEnd());
    client = socket::Conn();
    SocksServer::Served r = result();
    EXPECT_EQ(base::Is(r.cleanup, ErrClientSocketCleanup), c.cleanup_fails) << r.cleanup.Text();
    if (c.cleanup_fails) {
      EXPECT_EQ(r.cleanup.Text(), "Mieru client socket cleanup failed");
      const auto* failure = base::As<ClientCleanupFailure>(r.cleanup);
      EXPECT_NE(failure, nullptr);
    }
  }
  // The client connection's own close fails while its request fails too: ServeConn reports the
  // cleanup.
  auto config = withMux();
  server = std::make_unique<SocksServer>(config);
  auto pair = testing::MakeLoopbackPair();
  ASSERT_TRUE(pair);
  ASSERT_FALSE(pair->far.Write(span(std::string{9, 9, 9})));
  base::Error err = server->ServeConn(std::make_shared<testing::FailingClose>(
      std::move(pair->near), base::Error::New("close failed")));
  EXPECT_TRUE(base::Is(err, ErrClientSocketCleanup)) << err.Text();
}

// A UDP association: the reply names the local socket, datagrams cross the association one per
// packet, and the first local sender is the only one.
struct AssociationTest : ServingTest {
  void SetUp() override {
    serve(withMux());
    const std::string request =
        *socks5::EncodeRequest({socks5::Command::kUdpAssociate, {kLoopback, "", 0}});
    const std::string reply = handshake(request, 10);
    ASSERT_EQ(reply.size(), 10u);
    // The server's 0.0.0.0 stays; the port is the local socket's.
    EXPECT_EQ(base::HexEncode(reply.substr(0, 8)), "0500000100000000");
    relay =
        static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 | static_cast<uint8_t>(reply[9]));
    ASSERT_TRUE(record->WaitFor([&] { return !record->associations.empty(); }));
    association = record->associations.front();
  }
  std::string roundTrip(socket::UdpSocket& from, const std::string& datagram) {
    if (from.SendTo({kLoopback, relay}, span(datagram))) return "send";
    base::Result<std::string> sent = association->sent.Pop(base::Context());
    return sent ? *sent : "nothing crossed";
  }

  uint16_t relay = 0;
  std::shared_ptr<testing::FakeAssociation> association;
};

TEST_F(AssociationTest, DatagramsCrossBothWays) {
  auto local = socket::UdpSocket::Bind(kLoopback, 0);
  ASSERT_TRUE(local);
  const std::string header = *socks5::EncodeUdpHeader({kLoopback, "", 7002});
  EXPECT_EQ(roundTrip(*local, header + "ping"), header + "ping");
  ASSERT_FALSE(association->received.Push(header + "pong"));
  std::vector<uint8_t> buf(kMaxDatagram);
  ASSERT_TRUE(local->WaitReadable(std::chrono::minutes(1)));
  auto got = local->RecvFrom(buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), (*got)->first), header + "pong");
  // The client's control connection ends the association.
  client = socket::Conn();
  SocksServer::Served r = result();
  EXPECT_FALSE(r.serving);
  EXPECT_FALSE(r.cleanup);
  EXPECT_TRUE(association->Closed());
}

TEST_F(AssociationTest, ASecondLocalSenderEndsTheAssociation) {
  auto first = socket::UdpSocket::Bind(kLoopback, 0);
  auto second = socket::UdpSocket::Bind(kLoopback, 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(roundTrip(*first, "one"), "one");
  ASSERT_FALSE(second->SendTo({kLoopback, relay}, span(std::string("two"))));
  SocksServer::Served r = result();
  EXPECT_FALSE(r.cleanup);
  EXPECT_TRUE(association->Closed());
  EXPECT_TRUE(peerClosed(client));
}

TEST(AssociationReplyTest, NamesWhereTheLocalSocketListens) {
  struct Case {
    socks5::Address bound;
    std::string hex;
  } cases[] = {
      {{base::IpAddress::V4({0, 0, 0, 0}), "", 1080}, "050000010000000004d2"},
      // Any other answer would send the local client's datagrams elsewhere.
      {{base::IpAddress::V4({198, 18, 0, 9}), "", 1080},
       "05000001"
       "7f000001"
       "04d2"},
      {{{}, "mieru.example", 1080},
       "05000001"
       "7f000001"
       "04d2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::HexEncode(AssociationReply(c.bound, 1234)), c.hex) << c.bound.String();
  }
}

}  // namespace
}  // namespace quilo::mieru
