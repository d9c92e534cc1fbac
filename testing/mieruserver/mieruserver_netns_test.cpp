// The client multiplexer and the test server across network namespaces: the server in the peer
// namespace relays to echo hosts on the peer's loopback, the client dials it across the veth
// from the client namespace.
#include <gtest/gtest.h>

#include <thread>

#include "base/task_group.h"
#include "platform/socket/socket.h"
#include "proxyengine/mierumux/mux.h"
#include "proxyengine/second/dialer.h"
#include "proxyengine/socks5/protocol.h"
#include "testing/mieruserver/mieruserver.h"
#include "testing/netns/netns.h"
#include "testing/netns/sockets.h"
#include "testing/peers/peers.h"

namespace quilo::mieruserver {
namespace {

// SetUp puts this address on the peer's loopback, and both echo hosts bind to it.
const base::IpAddress kHost = *base::IpAddress::Parse("198.18.159.1");
constexpr uint16_t kTcpEcho = 7001;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds the link, the echo hosts and the server for each test. A socket belongs to the namespace
// of the thread that creates it, so the listeners and the server are made inside link->peer.Run,
// while the test body runs in the client namespace.
struct MieruNetnsTest : ::testing::Test {
  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs, which is why it checks server before
    // using it.
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto made = netns::PeerLink::Create(59);
    ASSERT_TRUE(made) << made.error().Text();
    link.emplace(std::move(*made));
    // Must come before the listeners, since binding to an address the namespace lacks fails. The
    // call returns an error, so false means success.
    ASSERT_FALSE(link->peer.AddAddress("lo", kHost, 32));
    auto started = link->peer.Run([&] {
      auto l = socket::Listener::Listen(kHost, kTcpEcho);
      EXPECT_TRUE(l);
      echo = std::move(*l);
      // The echo's threads start here, inside the peer's namespace.
      tasks.Go([this] {
        for (;;) {
          auto a = echo.Accept();
          if (!a) return;
          auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
          tasks.Go([conn] {
            uint8_t buf[8192];
            for (;;) {
              auto n = conn->Read(buf);
              if (!n || *n == 0) break;
              if (conn->Write(std::span(buf, *n))) break;
            }
            // Passes the client's half-close back, which is what lets a stream's read loop in the
            // test reach zero.
            conn->CloseWrite();
          });
        }
      });
      auto u = netns::UdpEcho::Open(kHost);
      EXPECT_TRUE(u);
      udp = std::move(*u);
      auto s = Server::Start({.address = link->peer_address,
                              .users = {{"alice", base::Secret("secret")}},
                              .hosts = {{"echo.test", kHost}}});
      EXPECT_TRUE(s);
      server = std::move(*s);
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    // Stopped first because it holds the connections to the echo: once they close, the echo's
    // connection tasks see the end of their reads. Shutting the listener then releases the accept
    // task, and only after that can the wait finish.
    if (server) server->Stop();
    echo.Shutdown();
    tasks.Close();
    tasks.Wait();
    udp.reset();
  }

  // Logs in with the same user and password that SetUp gave the server, so only the multiplexing
  // level varies.
  base::Result<std::unique_ptr<mierumux::Client>> NewClient(mierumux::Multiplexing level) {
    mierumux::Profile p{.servers = {server->endpoint()},
                        .user = "alice",
                        .password = base::Secret("secret"),
                        .multiplexing = level};
    return mierumux::Client::New(std::move(p),
                                 {.dial = [](const base::Context& ctx, const socket::Address& to)
                                      -> base::Result<std::shared_ptr<lifetime::Connection>> {
                                   auto conn = socket::DialTcp(ctx, to.ip, to.port);
                                   if (!conn) return base::Fail(conn.error());
                                   return std::shared_ptr<lifetime::Connection>(
                                       std::make_shared<second::TcpConnection>(std::move(*conn)));
                                 }});
  }

  std::optional<netns::PeerLink> link;
  socket::Listener echo;
  base::TaskGroup tasks;
  std::unique_ptr<netns::UdpEcho> udp;
  std::unique_ptr<Server> server;
};

TEST_F(MieruNetnsTest, StreamsAndDatagramsReachTheHostsBehindTheServer) {
  for (auto level : {mierumux::Multiplexing::kOff, mierumux::Multiplexing::kMiddle}) {
    SCOPED_TRACE(std::string(json::EnumName(level)));
    // One server serves both rounds and its counters keep growing, so the underlays of earlier
    // rounds are skipped by this count.
    const size_t before = server->SessionsPerUnderlay().size();
    auto ran = link->client.Run([&] {
      auto client = NewClient(level);
      ASSERT_TRUE(client);
      std::vector<std::shared_ptr<mierumux::Stream>> streams;
      // By address and by a name the server knows; a name it does not know is refused.
      auto unknown = (*client)->OpenStream(base::Context(), {.domain = "other.test", .port = 1});
      ASSERT_FALSE(unknown);
      EXPECT_EQ(unknown.error(), mierumux::ErrRequestRefused);
      for (int i = 0; i < 3; ++i) {
        socks5::Address to{.ip = kHost, .port = kTcpEcho};
        if (i == 1) to = {.domain = "echo.test", .port = kTcpEcho};
        auto s = (*client)->OpenStream(base::Context(), to);
        ASSERT_TRUE(s) << s.error().Text();
        // The three streams are opened before any is used, so they are alive together when the
        // level lets them share an underlay.
        streams.push_back(*s);
      }
      for (auto& s : streams) {
        ASSERT_FALSE(s->Write("across"));
        // The echo answers until its input ends, so without this half-close the loop below would
        // never read zero.
        s->CloseWrite();
        std::string back;
        uint8_t buf[64];
        for (;;) {
          auto n = s->Read(buf);
          ASSERT_TRUE(n) << n.error().Text();
          if (*n == 0) break;
          back.append(reinterpret_cast<char*>(buf), *n);
        }
        EXPECT_EQ(back, "across");
      }
      auto a = (*client)->OpenAssociation(base::Context());
      ASSERT_TRUE(a) << a.error().Text();
      auto header = socks5::EncodeUdpHeader({.ip = kHost, .port = udp->port()});
      ASSERT_FALSE((*a)->WritePacket(Bytes(*header + "datagram")));
      uint8_t buf[2048];
      auto n = (*a)->ReadPacket(buf);
      ASSERT_TRUE(n) << n.error().Text();
      auto reply = socks5::ParseUdpRequest(std::span(buf, *n));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->target.ip, kHost);
      // Only the eight bytes of "datagram" remain once the SOCKS5 header is parsed off.
      EXPECT_EQ(reply->payload.size(), 8u);
      EXPECT_FALSE((*client)->Close());
    });
    // An ASSERT inside the lambda leaves only the lambda, so the checks from here on still run
    // after such a failure.
    ASSERT_TRUE(ran);
    std::vector<size_t> sessions = server->SessionsPerUnderlay();
    sessions.erase(sessions.begin(), sessions.begin() + before);
    if (level == mierumux::Multiplexing::kOff) {
      // Five sessions were opened: the refused name, three streams and one association. The
      // refused one counts because the server counts a session before reading its request. Without
      // multiplexing each has its own underlay; at kMiddle all five share one.
      EXPECT_EQ(sessions, (std::vector<size_t>{1, 1, 1, 1, 1}));
    } else {
      EXPECT_EQ(sessions, (std::vector<size_t>{5}));
    }
  }
  // One datagram in each of the two rounds.
  EXPECT_GE(server->UdpDatagrams(), 2u);
}

}  // namespace
}  // namespace quilo::mieruserver
