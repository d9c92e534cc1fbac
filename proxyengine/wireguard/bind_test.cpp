// The standard bind inside a network namespace of the test's own, over loopback.
#include "proxyengine/wireguard/bind.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "proxyengine/lifetime/connection.h"
#include "testing/netns/netns.h"

namespace quilo::wireguard {
namespace {

const base::IpAddress kLoopback4 = *base::IpAddress::Parse("127.0.0.1");
const base::IpAddress kLoopback6 = *base::IpAddress::Parse("::1");

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs fn inside a fresh namespace; skips the test when none can be made.
#define IN_FRESH_NETNS(body)                                    \
  do {                                                          \
    auto ns = netns::NetNamespace::Create();                    \
    if (!ns) GTEST_SKIP() << "needs network namespaces (root)"; \
    ASSERT_TRUE(ns->Run([&] { body; }));                        \
  } while (0)

// The datagram a client socket got, waiting for it (a guard against a hang, not a measure).
std::string receiveOn(socket::UdpSocket& s) {
  if (!s.WaitReadable(std::chrono::seconds(30))) return "";
  std::vector<uint8_t> buf(2048);
  auto got = s.RecvFrom(buf);
  if (!got || !*got) return "";
  return std::string(buf.begin(), buf.begin() + static_cast<long>((*got)->first));
}

TEST(StandardBind, BothFamiliesOnOnePortBothWays) {
  IN_FRESH_NETNS({
    auto bind = StandardBind::Create();
    ASSERT_FALSE(bind->Open(0));
    const uint16_t port = bind->Port();
    ASSERT_NE(port, 0);
    auto fd4 = bind->AsPeekable()->PeekLookAtSocketFd4();
    auto fd6 = bind->AsPeekable()->PeekLookAtSocketFd6();
    ASSERT_TRUE(fd4 && fd6);
    EXPECT_GE(*fd4, 0);
    EXPECT_GE(*fd6, 0);
    EXPECT_NE(*fd4, *fd6);

    std::vector<uint8_t> buf(2048);
    for (const base::IpAddress& ip : {kLoopback4, kLoopback6}) {
      SCOPED_TRACE(ip.String());
      auto client = socket::UdpSocket::Bind(ip, 0);
      ASSERT_TRUE(client);
      ASSERT_FALSE(client->SendTo({ip, port}, bytes("hello " + ip.String())));
      auto got = bind->Receive(buf);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->size)),
                "hello " + ip.String());
      EXPECT_EQ(got->from.ip, ip);  // an IPv4 sender is never a mapped IPv6 address
      EXPECT_EQ(got->from.port, client->LocalPort());
      ASSERT_FALSE(bind->Send(got->from, bytes("back")));
      EXPECT_EQ(receiveOn(*client), "back");
    }
    EXPECT_FALSE(bind->Close());
  });
}

TEST(StandardBind, WorksWithOneFamilyWhenTheOtherCannotBind) {
  IN_FRESH_NETNS({
    // Something else holds the IPv6 side of the port.
    auto holder = socket::UdpSocket::Bind(base::IpAddress::V6({}), 0, {.v6_only = true});
    ASSERT_TRUE(holder);
    const uint16_t port = holder->LocalPort();
    auto bind = StandardBind::Create();
    ASSERT_FALSE(bind->Open(port));
    EXPECT_EQ(bind->Port(), port);
    EXPECT_TRUE(bind->AsPeekable()->PeekLookAtSocketFd4());
    auto fd6 = bind->AsPeekable()->PeekLookAtSocketFd6();
    ASSERT_FALSE(fd6);
    EXPECT_TRUE(base::Is(fd6.error(), lifetime::ErrConnectionClosed));
    EXPECT_TRUE(bind->Send({kLoopback6, 9}, bytes("x")));  // no socket of that family

    // With both sides taken there is nothing to open.
    EXPECT_FALSE(bind->Close());
    auto holder4 = socket::UdpSocket::Bind(base::IpAddress::V4({0, 0, 0, 0}), port);
    ASSERT_TRUE(holder4);
    EXPECT_TRUE(StandardBind::Create()->Open(port));
  });
}

TEST(StandardBind, CloseWakesABlockedReceiveAndEndsEverything) {
  IN_FRESH_NETNS({
    auto bind = StandardBind::Create();
    // Nothing to peek at before Open.
    EXPECT_TRUE(
        base::Is(bind->AsPeekable()->PeekLookAtSocketFd4().error(), lifetime::ErrConnectionClosed));
    std::vector<uint8_t> buf(64);
    EXPECT_TRUE(base::Is(bind->Receive(buf).error(), ErrBindNotOpen));
    ASSERT_FALSE(bind->Open(0));
    base::Error received;
    std::thread receiver([&] {
      auto got = bind->Receive(buf);
      received = got ? base::Error() : got.error();
    });
    EXPECT_FALSE(bind->Close());
    receiver.join();
    EXPECT_TRUE(base::Is(received, ErrBindClosed)) << received.Text();
    EXPECT_TRUE(base::Is(bind->Receive(buf).error(), ErrBindClosed));
    EXPECT_TRUE(base::Is(bind->Send({kLoopback4, 9}, bytes("x")), ErrBindClosed));
    EXPECT_TRUE(
        base::Is(bind->AsPeekable()->PeekLookAtSocketFd4().error(), lifetime::ErrConnectionClosed));
    EXPECT_TRUE(
        base::Is(bind->AsPeekable()->PeekLookAtSocketFd6().error(), lifetime::ErrConnectionClosed));
    EXPECT_TRUE(base::Is(bind->Open(0), ErrBindClosed));
    EXPECT_FALSE(bind->Close());  // the first result again
  });
}

}  // namespace
}  // namespace quilo::wireguard
