/*
 * Tests the impaired link with real sockets in network namespaces, and the loss decider by itself.
 * Tests of throughput and round trips run on the real clock; those of holding, overflow and
 * stopping use a FakeClock, wait until the relay has set its timer and then move the time by hand.
 * Tests that count frames turn IPv6 off and pin the neighbours, so that only their own datagrams
 * cross. The relay works on its own thread, so counters are often polled with waitUntil before
 * they are compared.
 */
#include "testing/netns/impaired_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/fd.h"
#include "testing/netns/sockets.h"

namespace quilo::netns {
namespace {

using namespace std::chrono_literals;

// How long a broken relay may keep a test waiting before it fails; a working one never comes
// near it.
constexpr auto kFailsafe = 60s;

// Runs a shell command inside ns; whether it exited 0.
bool sh(const NetNamespace& ns, const std::string& cmd) {
  // The shell is forked from the thread that runs this and so inherits ns; its output is dropped,
  // leaving the exit status as the answer.
  auto r = ns.Run([&] { return std::system((cmd + " >/dev/null 2>&1").c_str()); });
  return r && WIFEXITED(*r) && WEXITSTATUS(*r) == 0;
}

// Asks the kernel for the hardware address in the namespace that holds the interface; an empty
// string stands for failure.
std::string macOf(const NetNamespace& ns, const std::string& ifname) {
  auto r = ns.Run([&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (!fd || ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) return std::string();
    const auto* m = reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data);
    // Six pairs of hex digits, five colons and the NUL: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return std::string(text);
  });
  return r ? *r : std::string();
}

// Static neighbours both ways, so that no ARP crosses the link.
void pinNeighbours(const PeerLink& l) {
  ASSERT_TRUE(sh(l.client, "ip neigh replace " + l.peer_address.String() + " lladdr " +
                               macOf(l.peer, l.peer_if) + " dev " + l.client_if +
                               " nud permanent"));
  ASSERT_TRUE(sh(l.peer, "ip neigh replace " + l.client_address.String() + " lladdr " +
                             macOf(l.client, l.client_if) + " dev " + l.peer_if +
                             " nud permanent"));
}

int threadCount() {
  int n = 0;
  // The kernel lists one entry per thread of the process here.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls pred until it holds or the failsafe runs out.
bool waitUntil(const std::function<bool()>& pred) {
  // Measured on the steady clock even where the link has a fake one, since the relay's thread runs
  // in real time.
  const auto until = std::chrono::steady_clock::now() + kFailsafe;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A UDP socket bound to address:port (0: any) in the calling thread's namespace, with a receive
// buffer for bursts and the failsafe as its receive timeout.
base::UniqueFd udpSocket(const base::IpAddress& address, uint16_t port = 0) {
  // The socket stays in the namespace it was created in, so callers open it inside ns.Run and may
  // use it from outside afterwards. A failed bind gives an invalid descriptor, which callers
  // check.
  base::UniqueFd fd(::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(address, port, ss);
  const int buffer = 8 << 20;
  timeval tv{std::chrono::seconds(kFailsafe).count(), 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return {};
  return fd;
}

// Finds the port the kernel chose for a socket bound to port 0.
uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool sendTo(int fd, const base::IpAddress& address, uint16_t port, const std::string& payload) {
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(address, port, ss);
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&ss),
                  len) == static_cast<ssize_t>(payload.size());
}

// Sends up bytes from the client to the peer over TCP, then the peer answers with down bytes;
// true when both arrive whole.
bool tcpBothWays(const PeerLink& l, const base::IpAddress& peer, size_t up, size_t down) {
  // The listener is bound and listening before the client starts, so the connect can't come too
  // early. Port 0 lets the kernel pick a free one, which is read back below.
  auto listener = l.peer.Run([&] {
    base::UniqueFd fd(::socket(peer.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(peer, 0, ss);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 || listen(fd.get(), 1)) {
      return base::UniqueFd();
    }
    timeval tv{std::chrono::seconds(kFailsafe).count(), 0};  // for the accept
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  });
  if (!listener || !listener->valid()) return false;
  const uint16_t port = localPort(listener->get());
  std::atomic<bool> peer_ok = false;
  std::jthread server = l.peer.Start([&] {
    // The listener's receive timeout covers accept as well, so a client that never connects can't
    // block this thread for good.
    base::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    timeval tv{std::chrono::seconds(kFailsafe).count(), 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(64 << 10);
    size_t got = 0;
    // Reads until the client shuts down its sending side; that end of file is what starts the
    // answer.
    for (ssize_t n; (n = ::recv(conn.get(), buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
    if (got != up) return;
    for (size_t sent = 0; sent < down;) {
      const ssize_t n = ::send(conn.get(), buf.data(), std::min(buf.size(), down - sent), 0);
      if (n <= 0) return;
      sent += size_t(n);
    }
    peer_ok = true;
  });
  auto client_ok = l.client.Run([&] {
    base::UniqueFd fd(::socket(peer.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{std::chrono::seconds(kFailsafe).count(), 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(peer, port, ss);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return false;
    std::vector<char> buf(64 << 10, 'q');
    for (size_t sent = 0; sent < up;) {
      const ssize_t n = ::send(fd.get(), buf.data(), std::min(buf.size(), up - sent), 0);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    // Closes the sending direction alone: the server sees the end of the upload, while the answer
    // can still come back on the same connection.
    shutdown(fd.get(), SHUT_WR);
    size_t got = 0;
    // Ends when the server's thread returns and closes its connection.
    for (ssize_t n; (n = ::recv(fd.get(), buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
    return got == down;
  });
  // Joined before peer_ok is read, as the server may set it after the client has already received
  // everything.
  server.join();
  return client_ok && *client_ok && peer_ok;
}

class ImpairedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test's body from running, so the bodies may assume root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }

  // Adds 2001:db8:66::1 and ::2 to the client's and the peer's ends.
  static void addIpv6(const PeerLink& l) {
    // Without nodad the address would be tentative while duplicate detection runs, and binding to
    // it could fail.
    ASSERT_TRUE(sh(l.client, "ip addr add 2001:db8:66::1/64 dev " + l.client_if + " nodad"));
    ASSERT_TRUE(sh(l.peer, "ip addr add 2001:db8:66::2/64 dev " + l.peer_if + " nodad"));
  }
  const base::IpAddress client6_ = *base::IpAddress::Parse("2001:db8:66::1");
  const base::IpAddress peer6_ = *base::IpAddress::Parse("2001:db8:66::2");
};

TEST(LossDeciderTest, DropsItsShareReproducibly) {
  struct Case {
    double share;
    uint64_t seed;
  };
  for (const Case c : {Case{0.0, 1}, Case{0.01, 2}, Case{0.05, 3}, Case{0.5, 4}, Case{1.0, 5}}) {
    constexpr int kDraws = 1'000'000;
    // Two deciders with equal arguments run side by side, and each draw of one is compared with
    // the other's.
    LossDecider d(c.share, c.seed), again(c.share, c.seed);
    int dropped = 0;
    bool same = true;
    for (int i = 0; i < kDraws; ++i) {
      const bool drop = d.Drop();
      dropped += drop ? 1 : 0;
      same = same && drop == again.Drop();
    }
    const double share = double(dropped) / kDraws;
    // For a share of 0.5 the standard deviation over a million draws is 0.0005, so 0.002 is four
    // of them; the smaller shares spread less.
    EXPECT_NEAR(share, c.share, 0.002) << c.share;
    // At the two ends the tolerance isn't enough: a share of 0 must never drop and a share of 1
    // must drop every time.
    if (c.share == 0.0 || c.share == 1.0) {
      EXPECT_EQ(share, c.share);
    }
    EXPECT_TRUE(same) << "seed " << c.seed << " is not reproducible";
  }
  // Another seed picks other frames.
  LossDecider a(0.5, 7), b(0.5, 8);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) differ += a.Drop() != b.Drop() ? 1 : 0;
  // Two unrelated sequences at 0.5 disagree on about 500 of 1000 draws; 300 is a bound well below
  // that.
  EXPECT_GT(differ, 300);
}

TEST_F(ImpairedLinkTest, RefusesAnImpairmentOutOfRange) {
  // One value below the range of the loss, one above it, and a negative delay.
  for (const Impairment& imp :
       {Impairment{.loss = -0.1}, Impairment{.loss = 1.5}, Impairment{.delay = -1ms}}) {
    auto link = ImpairedLink::Create({.to_client = imp});
    EXPECT_FALSE(link);
    if (!link) {
      EXPECT_TRUE(base::Is(link.error(), ErrNetns));
    }
  }
}

// UDP and TCP of both families cross both ways, each way held for the delay: a round trip takes
// at least twice of it on the clock.
TEST_F(ImpairedLinkTest, CarriesUdpAndTcpOfBothFamiliesBothWaysWithTheDelay) {
  constexpr auto kDelay = 20ms;
  auto link = ImpairedLink::Create(
      {.to_peer = {.delay = kDelay}, .to_client = {.delay = kDelay}, .subnet = 61});
  ASSERT_TRUE(link) << link.error().Text();
  const PeerLink& l = (*link)->ends;
  addIpv6(l);
  for (const base::IpAddress& peer : {l.peer_address, peer6_}) {
    SCOPED_TRACE(peer.String());
    auto echo = l.peer.Run([&] { return UdpEcho::Open(peer); });
    ASSERT_TRUE(echo && *echo);
    const auto start = std::chrono::steady_clock::now();
    // The value inside the result is itself an error, so a true result says that the function ran
    // and a false *exchanged that the exchange worked.
    auto exchanged = l.client.Run([&] { return UdpExchange(peer, (**echo)->port(), kFailsafe); });
    const auto rtt = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(exchanged);
    EXPECT_FALSE(*exchanged) << exchanged->Text();
    // 20 ms each way make 40 at least. There is no upper bound, since neighbour resolution and a
    // busy machine add to it.
    EXPECT_GE(rtt, 2 * kDelay);
    // Far more than the MTU each way: segments of full size cross whole.
    EXPECT_TRUE(tcpBothWays(l, peer, 2 << 20, 1 << 20));
  }
  const LinkStats up = (*link)->Stats(Direction::kToPeer);
  const LinkStats down = (*link)->Stats(Direction::kToClient);
  // Two families send 2 MiB each, about 2900 frames at an MTU of 1500, and get 1 MiB each back,
  // about 1450. The bounds leave room below that.
  EXPECT_GT(up.sent, 1000u);
  EXPECT_GT(down.sent, 500u);
  // Neither direction has a loss set, so anything dropped here would be the relay's mistake.
  EXPECT_EQ(up.dropped + down.dropped, 0u);
  EXPECT_EQ(up.send_errors + down.send_errors, 0u);
}

// The lossy network: a TCP transfer of both families completes through 5% loss each way.
TEST_F(ImpairedLinkTest, TcpCompletesThroughLossAndDelay) {
  const Impairment lossy{.delay = 5ms, .loss = 0.05};
  auto link = ImpairedLink::Create({.to_peer = lossy, .to_client = lossy, .subnet = 62});
  ASSERT_TRUE(link) << link.error().Text();
  const PeerLink& l = (*link)->ends;
  addIpv6(l);
  for (const base::IpAddress& peer : {l.peer_address, peer6_}) {
    // Arrival of every byte shows that retransmission works through the relay, with loss hitting
    // both data and acknowledgements.
    EXPECT_TRUE(tcpBothWays(l, peer, 256 << 10, 256 << 10)) << peer.String();
  }
  const LinkStats up = (*link)->Stats(Direction::kToPeer);
  // Makes sure that the loss was really at work, as the transfers would also pass on a perfect
  // link.
  EXPECT_GT(up.dropped, 0u);
  EXPECT_EQ(up.frames, up.dropped + up.overflow + up.sent + up.send_errors + up.held);
}

// On a fake clock a frame waits exactly the delay: not a moment less, and goes at its time.
TEST_F(ImpairedLinkTest, HoldsEachFrameForTheDelayOnTheClock) {
  base::FakeClock clock;
  constexpr auto kDelay = 50ms;
  auto link = ImpairedLink::Create(
      {.to_peer = {.delay = kDelay}, .clock = &clock, .subnet = 63, .ipv6 = false});
  ASSERT_TRUE(link) << link.error().Text();
  const PeerLink& l = (*link)->ends;
  pinNeighbours(l);
  // Bound up front: a datagram to a port without a socket would be answered with an ICMP error,
  // which would count as a frame to the client.
  auto receiver = l.peer.Run([&] { return udpSocket(l.peer_address); });
  ASSERT_TRUE(receiver && receiver->valid());
  const uint16_t port = localPort(receiver->get());
  auto sender = l.client.Run([&] { return udpSocket(l.client_address); });
  ASSERT_TRUE(sender && sender->valid());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const LinkStats before = (*link)->Stats(Direction::kToPeer);
    ASSERT_TRUE(sendTo(sender->get(), l.peer_address, port, "frame " + std::to_string(round)));
    // Moving the clock earlier could put the move before the relay reads the frame, and the delay
    // would then count from the later time.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));  // held, its timer set
    EXPECT_EQ((*link)->Stats(Direction::kToPeer).held, 1u);
    // Brings the frame to 49 of its 50 ms; the last one follows below.
    clock.Advance(kDelay - 1ms);
    pollfd pfd{receiver->get(), POLLIN, 0};
    // A poll with no timeout looks at what is there now, without giving a late frame time to
    // arrive.
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "arrived before its time";
    EXPECT_EQ((*link)->Stats(Direction::kToPeer).sent, before.sent);
    clock.Advance(1ms);
    char buf[64];
    // Blocks until the relay has passed the frame on, with the socket's receive timeout as the
    // limit.
    const ssize_t n = ::recv(receiver->get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "frame " + std::to_string(round));
    // The relay counts a frame after its send returns, so the datagram can be received a moment
    // before the counter moves.
    EXPECT_TRUE(
        waitUntil([&] { return (*link)->Stats(Direction::kToPeer).sent == before.sent + 1; }));
  }
  // With pinned neighbours there is no ARP, and the receiver sends nothing back, so the other way
  // stays empty.
  EXPECT_EQ((*link)->Stats(Direction::kToClient).frames, 0u);
}

// A full queue drops what comes beyond its limit, as a queue of that length does.
TEST_F(ImpairedLinkTest, DropsFramesBeyondTheLimit) {
  base::FakeClock clock;
  auto link = ImpairedLink::Create(
      {.to_peer = {.delay = 10ms, .limit = 4}, .clock = &clock, .subnet = 64, .ipv6 = false});
  ASSERT_TRUE(link) << link.error().Text();
  const PeerLink& l = (*link)->ends;
  pinNeighbours(l);
  auto receiver = l.peer.Run([&] { return udpSocket(l.peer_address); });
  ASSERT_TRUE(receiver && receiver->valid());
  const uint16_t port = localPort(receiver->get());
  auto sender = l.client.Run([&] { return udpSocket(l.client_address); });
  ASSERT_TRUE(sender && sender->valid());
  // The clock stands still meanwhile, so nothing leaves the queue: with a limit of 4 the first
  // four are held and the last two overflow.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(sendTo(sender->get(), l.peer_address, port, "x"));
  ASSERT_TRUE(waitUntil([&] { return (*link)->Stats(Direction::kToPeer).frames == 6; }));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ((*link)->Stats(Direction::kToPeer).held, 4u);
  EXPECT_EQ((*link)->Stats(Direction::kToPeer).overflow, 2u);
  // All four were taken in at the same fake time and share one due time, so a single move releases
  // them together.
  clock.Advance(10ms);
  ASSERT_TRUE(waitUntil([&] { return (*link)->Stats(Direction::kToPeer).sent == 4; }));
  EXPECT_EQ((*link)->Stats(Direction::kToPeer).held, 0u);
}

// Over thousands of frames the link drops exactly the frames its seed picks, and only those fail
// to arrive.
TEST_F(ImpairedLinkTest, DropsTheSeededShareOfFrames) {
  constexpr int kFrames = 4000;
  constexpr int kBurst = 100;
  constexpr double kLoss = 0.05;
  constexpr uint64_t kSeed = 66;
  // With no delay frames are sent on as they are read, so neither the queue nor its limit can
  // affect the counts.
  auto link = ImpairedLink::Create(
      {.to_peer = {.loss = kLoss, .seed = kSeed}, .subnet = 65, .ipv6 = false});
  ASSERT_TRUE(link) << link.error().Text();
  const PeerLink& l = (*link)->ends;
  pinNeighbours(l);
  auto receiver = l.peer.Run([&] { return udpSocket(l.peer_address); });
  ASSERT_TRUE(receiver && receiver->valid());
  const uint16_t port = localPort(receiver->get());
  auto sender = l.client.Run([&] { return udpSocket(l.client_address); });
  ASSERT_TRUE(sender && sender->valid());
  // In bursts the relay has taken in before the next, so that no socket buffer overflows.
  for (int sent = 0; sent < kFrames;) {
    // 40 bursts of 100 make the 4000 frames; after each the sender waits until the relay has
    // counted them all.
    for (int i = 0; i < kBurst; ++i, ++sent) {
      ASSERT_TRUE(sendTo(sender->get(), l.peer_address, port, std::to_string(sent)));
    }
    ASSERT_TRUE(
        waitUntil([&] { return (*link)->Stats(Direction::kToPeer).frames >= uint64_t(sent); }));
  }
  // Every frame taken in has been decided on and, unless dropped, passed on.
  ASSERT_TRUE(waitUntil([&] {
    const LinkStats s = (*link)->Stats(Direction::kToPeer);
    // A frame is counted on arrival and its outcome a little later, so the sum may lag behind for
    // a moment.
    return s.dropped + s.sent + s.send_errors == s.frames;
  }));
  const LinkStats stats = (*link)->Stats(Direction::kToPeer);
  // The replay below lines up only if nothing else crossed: one extra frame would take a draw and
  // shift every later decision.
  EXPECT_EQ(stats.frames, uint64_t(kFrames));
  LossDecider replay(kLoss, kSeed);
  uint64_t expected = 0;
  // The relay takes one draw per frame in order of arrival, so 4000 draws from the same share and
  // seed give the very number it must have dropped.
  for (int i = 0; i < kFrames; ++i) expected += replay.Drop() ? 1 : 0;
  EXPECT_EQ(stats.dropped, expected);
  EXPECT_NEAR(double(stats.dropped) / kFrames, kLoss, 0.01);
  EXPECT_EQ(stats.sent, kFrames - expected);

  // Stops at the expected number, so that a complete delivery doesn't end in waiting for the
  // receive timeout.
  uint64_t received = 0;
  char buf[64];
  while (received<stats.sent&& ::recv(receiver->get(), buf, sizeof buf, 0)> 0) ++received;
  EXPECT_EQ(received, stats.sent);
  EXPECT_EQ((*link)->Stats(Direction::kToClient).frames, 0u);
}

TEST_F(ImpairedLinkTest, StopsAndLeavesNoThread) {
  base::FakeClock clock;  // the real clock would keep a timer thread of its own
  // Taken before the link exists, so that the relay's thread is the only difference while it runs.
  const int before = threadCount();
  {
    auto link = ImpairedLink::Create(
        {.to_peer = {.delay = 10ms}, .clock = &clock, .subnet = 66, .ipv6 = false});
    ASSERT_TRUE(link) << link.error().Text();
    const PeerLink& l = (*link)->ends;
    pinNeighbours(l);
    EXPECT_EQ(threadCount(), before + 1);  // the relay
    auto sender = l.client.Run([&] { return udpSocket(l.client_address); });
    ASSERT_TRUE(sender && sender->valid());
    // No socket listens on this port and none is needed, as the frame is still held when the relay
    // stops.
    ASSERT_TRUE(sendTo(sender->get(), l.peer_address, 9, "held at the stop"));
    // Makes sure that a frame is held and its timer is pending, so that the stop has both to clear
    // away.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    (*link)->Stop();
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(clock.Waiters(), 0u);  // its timer went with it
    EXPECT_EQ((*link)->Stats(Direction::kToPeer).held, 0u);
    // Goes far past the 10 ms the frame was due after; had the timer or the queue survived, the
    // frame would be sent now.
    clock.Advance(1s);
    EXPECT_EQ((*link)->Stats(Direction::kToPeer).sent, 0u);
    (*link)->Stop();  // again: nothing happens
  }
  // The destructor stops the link once more, the third time, and must leave the count as it was.
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace quilo::netns
