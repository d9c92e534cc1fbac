// The sockets over loopback in a fresh network namespace of the test's own.
#include "platform/socket/socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "base/broken_pipe.h"
#include "platform/netif/netif.h"
#include "platform/netif/testing/netns_thread.h"
#include "platform/socket/poller.h"

namespace quilo::socket {
namespace {

using netif::testing::InFreshNetns;
using netif::testing::Sh;

#define REQUIRE_ROOT() \
  if (!netif::testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces"

const base::IpAddress kLoopback4 = *base::IpAddress::Parse("127.0.0.1");
const base::IpAddress kLoopback6 = *base::IpAddress::Parse("::1");

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream.
std::string readAll(Conn& c) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A dialled connection and the listener's side of it.
struct Pair {
  Conn dialled;
  Conn accepted;
  Address peer;
};
Pair connect(const base::IpAddress& ip, uint32_t bind_interface = 0) {
  auto l = Listener::Listen(ip, 0);
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) return {};
  auto d = DialTcp(base::Context::Background(), ip, l->port(), bind_interface);
  EXPECT_TRUE(d) << d.error().Text();
  auto a = l->Accept();
  EXPECT_TRUE(a) << a.error().Text();
  if (!d || !a) return {};
  return {std::move(*d), std::move(a->conn), a->peer};
}

TEST(Socket, ConnectionsCarryBothWaysAndPassTheEnd) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    for (const base::IpAddress& ip : {kLoopback4, kLoopback6}) {
      Pair p = connect(ip);
      ASSERT_TRUE(p.dialled.valid() && p.accepted.valid());
      EXPECT_EQ(p.peer.ip, ip);
      EXPECT_NE(p.peer.port, 0);
      // Each end tells where it is and where its peer is.
      auto local = p.dialled.LocalAddress();
      ASSERT_TRUE(local);
      EXPECT_EQ(*local, p.peer);
      auto remote = p.dialled.PeerAddress();
      ASSERT_TRUE(remote);
      EXPECT_EQ(*p.accepted.LocalAddress(), *remote);
      EXPECT_EQ(*p.accepted.PeerAddress(), *local);
      ASSERT_FALSE(p.dialled.Write(bytes("hello")));
      p.dialled.CloseWrite();
      EXPECT_EQ(readAll(p.accepted), "hello");
      // The other direction still works after the half-close.
      ASSERT_FALSE(p.accepted.Write(bytes("back")));
      p.accepted.CloseWrite();
      EXPECT_EQ(readAll(p.dialled), "back");
    }
  }));
}

TEST(Socket, AbortFailsBlockedAndLaterCalls) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    Pair p = connect(kLoopback4);
    base::Result<size_t> got = 0;
    // Blocked in Read or not yet there: either way it ends with ErrAborted.
    std::thread reader([&] {
      std::vector<uint8_t> buf(16);
      got = p.accepted.Read(buf);
    });
    p.accepted.Abort();
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrAborted));
    EXPECT_TRUE(p.accepted.Aborted());
    EXPECT_TRUE(base::Is(p.accepted.Write(bytes("x")), ErrAborted));
    // The peer sees the connection end.
    EXPECT_EQ(readAll(p.dialled), "");
  }));
}

TEST(Socket, DialFails) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    // Nothing listens on the port of a closed listener.
    uint16_t port = 0;
    {
      auto l = Listener::Listen(kLoopback4, 0);
      ASSERT_TRUE(l);
      port = l->port();
    }
    auto refused = DialTcp(base::Context::Background(), kLoopback4, port);
    ASSERT_FALSE(refused);
    EXPECT_NE(base::ErrnoOf(refused.error()), 0);

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto canceled = DialTcp(ctx, kLoopback4, port);
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));

    // A pin to an interface that is not there does not connect unpinned.
    auto pinned = DialTcp(base::Context::Background(), kLoopback4, port, 999999);
    EXPECT_FALSE(pinned);
  }));
}

TEST(Socket, DialPinsToTheInterface) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    uint32_t lo = *netif::IndexByName("lo");
    Pair p = connect(kLoopback4, lo);
    ASSERT_TRUE(p.dialled.valid());
    EXPECT_EQ(*netif::SocketInterface(p.dialled.handle()), lo);
  }));
}

// The hook sees the socket before it connects; its refusal fails the dial with its error and
// no connection reaches the listener.
TEST(Socket, DialWithHookRunsItBeforeConnecting) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    uint32_t lo = *netif::IndexByName("lo");
    auto l = Listener::Listen(kLoopback4, 0, {.nonblocking = true});
    ASSERT_TRUE(l);
    const base::Error refusal = base::Error::New("not this one");
    int seen = -1;
    auto refused = DialTcpWithHook(base::Context::Background(), kLoopback4, l->port(), [&](int fd) {
      seen = fd;
      return refusal;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_GE(seen, 0);
    EXPECT_FALSE(l->Accept());

    auto pinned = DialTcpWithHook(base::Context::Background(), kLoopback4, l->port(),
                                  [&](int fd) { return netif::BindSocketToInterface(fd, lo); });
    ASSERT_TRUE(pinned) << pinned.error().Text();
    EXPECT_EQ(*netif::SocketInterface(pinned->handle()), lo);
  }));
}

TEST(Socket, ListenerFreebindAcceptAndShutdown) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    // An address no interface has yet: only with freebind.
    auto absent = *base::IpAddress::Parse("198.18.77.1");
    EXPECT_FALSE(Listener::Listen(absent, 0));
    auto free = Listener::Listen(absent, 0, {.freebind = true});
    ASSERT_TRUE(free) << free.error().Text();
    EXPECT_NE(free->port(), 0);

    auto nb = Listener::Listen(kLoopback4, 0, {.nonblocking = true});
    ASSERT_TRUE(nb);
    EXPECT_FALSE(nb->Accept());  // nothing is waiting

    auto blocking = Listener::Listen(kLoopback4, 0);
    ASSERT_TRUE(blocking);
    bool failed = false;
    std::thread acceptor([&] { failed = !blocking->Accept(); });
    blocking->Shutdown();
    acceptor.join();
    EXPECT_TRUE(failed);
  }));
}

TEST(Socket, SpliceMovesEverythingUntilTheEnd) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    Pair in = connect(kLoopback4), out = connect(kLoopback6);
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
      EXPECT_FALSE(in.dialled.Write(bytes(data)));
      in.dialled.CloseWrite();
    });
    bool clean = false;
    std::thread mover([&] {
      clean = Splice(in.accepted, out.dialled);
      out.dialled.CloseWrite();
    });
    EXPECT_EQ(readAll(out.accepted), data);
    writer.join();
    mover.join();
    EXPECT_TRUE(clean);

    // An aborted source is no clean end.
    Pair a = connect(kLoopback4), b = connect(kLoopback4);
    a.accepted.Abort();
    EXPECT_FALSE(Splice(a.accepted, b.dialled));
  }));
}

// Moving or writing to a peer that reset fails with an error. SIGPIPE keeps its default
// disposition here: a send that raised it would end the test process.
TEST(Socket, SpliceAndWriteToAPeerThatResetFailWithoutASignal) {
  REQUIRE_ROOT();
  base::DefaultBrokenPipe default_disposition;
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    Pair from = connect(kLoopback4), to = connect(kLoopback4);
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(to.accepted.handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    to.accepted = Conn();
    // The reset has arrived once a read reports it; later sends meet a connection that is gone.
    std::vector<uint8_t> buf(16);
    EXPECT_FALSE(to.dialled.Read(buf));

    std::string data(64 << 10, 'x');  // fits the socket buffers: the write never waits
    EXPECT_FALSE(from.dialled.Write(bytes(data)));
    from.dialled.CloseWrite();
    EXPECT_FALSE(Splice(from.accepted, to.dialled));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";

    EXPECT_TRUE(to.dialled.Write(bytes("after the reset")));
  }));
}

TEST(Socket, DatagramsOfBothFamiliesOnOneSocket) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    auto v4 = UdpSocket::Bind(kLoopback4, 7007);
    auto v6 = UdpSocket::Bind(kLoopback6, 7008);
    auto dual = UdpSocket::OpenDualStack();
    ASSERT_TRUE(v4 && v6 && dual);
    std::vector<uint8_t> buf(512);
    EXPECT_FALSE(dual->RecvFrom(buf)->has_value());  // nothing waiting, no blocking

    for (auto& [server, ip, port] : {std::tuple{&*v4, kLoopback4, uint16_t{7007}},
                                     std::tuple{&*v6, kLoopback6, uint16_t{7008}}}) {
      ASSERT_FALSE(dual->SendTo({ip, port}, bytes("ping")));
      ASSERT_TRUE(server->WaitReadable(std::chrono::seconds(5)));
      auto got = server->RecvFrom(buf);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), (*got)->first), "ping");
      // The source is in the server's family: no mapped address shows.
      Address from = (*got)->second;
      EXPECT_EQ(from.ip, ip);
      ASSERT_FALSE(server->SendTo(from, bytes("pong")));
      ASSERT_TRUE(dual->WaitReadable(std::chrono::seconds(5)));
      auto answer = dual->RecvFrom(buf);
      ASSERT_TRUE(answer && *answer);
      EXPECT_EQ((*answer)->second, (Address{ip, port}));
    }
  }));
}

// A batch leaves as separate datagrams of the segment's size (the last one shorter), from a
// dual-stack socket to either family, and RecvMany takes them in order with their source; a
// datagram larger than its slot is marked cut.
TEST(Socket, DatagramBatchesLeaveSegmentedAndArriveTogether) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    auto dual = UdpSocket::OpenDualStack();
    ASSERT_TRUE(dual);
    for (const base::IpAddress& ip : {kLoopback4, kLoopback6}) {
      SCOPED_TRACE(ip.String());
      auto server = UdpSocket::Bind(ip, 0);
      ASSERT_TRUE(server);
      const Address to{ip, server->LocalPort()};
      std::vector<uint8_t> batch(3 * 1200 + 500);
      for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<uint8_t>(i / 1200 + 1);
      ASSERT_FALSE(dual->SendSegments(to, batch, 1200));
      ASSERT_FALSE(dual->SendSegments(to, bytes("one"), 1200));

      std::vector<uint8_t> memory(6 * 1500);
      std::vector<UdpSocket::Datagram> slots(6);
      for (size_t i = 0; i < slots.size(); ++i) slots[i].buf = {memory.data() + i * 1500, 1500};
      std::vector<UdpSocket::Datagram> got;
      while (got.size() < 5) {
        ASSERT_TRUE(server->WaitReadable(std::chrono::seconds(5)));
        auto n = server->RecvMany(std::span(slots).subspan(got.size()));
        ASSERT_TRUE(n) << n.error().Text();
        got.insert(got.end(), slots.begin() + got.size(), slots.begin() + got.size() + *n);
      }
      ASSERT_EQ(got.size(), 5u);
      const size_t sizes[] = {1200, 1200, 1200, 500, 3};
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size, sizes[i]);
        EXPECT_FALSE(got[i].truncated);
        EXPECT_EQ(got[i].from.ip, ip);
        if (i < 4) {
          EXPECT_EQ(got[i].buf[0], i + 1);
        }
      }
      EXPECT_EQ(*server->RecvMany(slots), 0u);  // nothing more waiting, no blocking

      ASSERT_FALSE(dual->SendSegments(to, batch, batch.size()));
      ASSERT_TRUE(server->WaitReadable(std::chrono::seconds(5)));
      ASSERT_EQ(*server->RecvMany(std::span(slots).first(1)), 1u);
      EXPECT_TRUE(slots[0].truncated);
    }
  }));
}

TEST(Socket, UdpPortSharedByFamiliesOnlyWhenIpv6Only) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    const base::IpAddress any4 = base::IpAddress::V4({0, 0, 0, 0});
    const base::IpAddress any6 = base::IpAddress::V6({});
    // An IPv6 socket that also takes IPv4 leaves the port to no IPv4 socket...
    auto dual = UdpSocket::Bind(any6, 0);
    ASSERT_TRUE(dual);
    ASSERT_NE(dual->LocalPort(), 0);
    EXPECT_FALSE(UdpSocket::Bind(any4, dual->LocalPort()));
    // ...an IPv6-only one does.
    auto v6 = UdpSocket::Bind(any6, 0, {.v6_only = true});
    ASSERT_TRUE(v6);
    auto v4 = UdpSocket::Bind(any4, v6->LocalPort());
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->LocalPort(), v6->LocalPort());
    EXPECT_EQ(UdpSocket().LocalPort(), 0);

    ASSERT_FALSE(v4->SetMark(77));
    uint32_t mark = 0;
    socklen_t len = sizeof(mark);
    ASSERT_EQ(getsockopt(v4->handle(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 77u);
  }));
}

TEST(Poller, ReportsReadyHandlesAndStops) {
  REQUIRE_ROOT();
  ASSERT_TRUE(InFreshNetns([] {
    Sh("ip link set lo up");
    auto poller = Poller::Create();
    ASSERT_TRUE(poller);
    auto l = Listener::Listen(kLoopback4, 0, {.nonblocking = true});
    auto u = UdpSocket::Bind(kLoopback4, 7009);
    ASSERT_TRUE(l && u);
    ASSERT_FALSE(poller->Add(l->handle(), 1));
    ASSERT_FALSE(poller->Add(u->handle(), 2));
    Poller::Ready ready[8];
    EXPECT_EQ(*poller->Wait(ready, std::chrono::milliseconds(0)), 0u);

    auto d = DialTcp(base::Context::Background(), kLoopback4, l->port());
    ASSERT_TRUE(d);
    auto n = poller->Wait(ready, std::chrono::milliseconds(-1));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(ready[0].key, 1u);
    EXPECT_FALSE(ready[0].error);
    ASSERT_TRUE(l->Accept());

    // A removed handle is not reported.
    poller->Remove(u->handle());
    auto dual = UdpSocket::OpenDualStack();
    ASSERT_FALSE(dual->SendTo({kLoopback4, 7009}, bytes("x")));
    ASSERT_TRUE(u->WaitReadable(std::chrono::seconds(5)));
    EXPECT_EQ(*poller->Wait(ready, std::chrono::milliseconds(0)), 0u);

    // Wake ends one blocked Wait with nothing ready; wakes before a Wait count as one.
    base::Result<size_t> woken = 1;
    std::thread sleeper([&] { woken = poller->Wait(ready, std::chrono::milliseconds(-1)); });
    poller->Wake();
    sleeper.join();
    ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, 0u);
    poller->Wake();
    poller->Wake();
    EXPECT_EQ(*poller->Wait(ready, std::chrono::milliseconds(-1)), 0u);
    EXPECT_EQ(*poller->Wait(ready, std::chrono::milliseconds(0)), 0u);

    // Stop ends a blocked Wait, and every later one.
    base::Result<size_t> blocked = 0;
    std::thread waiter([&] { blocked = poller->Wait(ready, std::chrono::milliseconds(-1)); });
    poller->Stop();
    waiter.join();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(base::Is(blocked.error(), ErrStopped));
    auto later = poller->Wait(ready, std::chrono::milliseconds(-1));
    ASSERT_FALSE(later);
    EXPECT_TRUE(base::Is(later.error(), ErrStopped));
  }));
}

}  // namespace
}  // namespace quilo::socket
