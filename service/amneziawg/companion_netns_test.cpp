// The AmneziaWG companion with its real stack and device, in network namespaces: the companion
// in the client namespace, our responder peer in the other one across a veth, and echo hosts on
// the peer's loopback that only the tunnel reaches. SOCKS5 clients of the relay on the client's
// loopback exchange TCP and UDP with them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/crypto_wg.h"
#include "base/encoding.h"
#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "proxyengine/socks5/protocol.h"
#include "service/amneziawg/amneziawg.h"
#include "service/amneziawg/testing/kind_state.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"
#include "testing/wgpeer/peer.h"

namespace quilo::amneziawg {
namespace {

// Outside the veth's subnet, 198.18.78.0/24.
const base::IpAddress kHost = *base::IpAddress::Parse("198.18.178.1");
// Relay clients dial this address inside the client namespace. Each namespace has a loopback of
// its own, so it never leads to the echo hosts on the peer's lo.
const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});
constexpr uint16_t kPeerPort = 51820;
constexpr uint16_t kTcpEcho = 7001;
constexpr uint16_t kUdpEcho = 7002;
// Given to both ends, to the peer in SetUp and to the companion in profile(). The two must agree
// on the s and h values, or neither side recognises the other's messages.
const server::AmneziaWGOptions kObfuscation{.jc = 5,
                                            .jmin = 30,
                                            .jmax = 60,
                                            .s1 = 24,
                                            .s2 = 40,
                                            .h1 = 1020304050,
                                            .h2 = 1122334455,
                                            .h3 = 1223344556,
                                            .h4 = 1324354657};

// The view borrows the string's bytes. A temporary argument lives just to the end of the full
// expression, so use the result within the same call and don't store it.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// For /proc/self/fd the count includes the descriptor the iterator itself holds open. Each count
// carries the same extra one, so two counts can still be compared.
size_t entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Echo hosts on the peer's loopback: one TCP connection at a time, and datagrams, each on one
// thread for the whole test.
struct EchoHosts {
  socket::Listener tcp;
  socket::UdpSocket udp;
  std::jthread tcp_thread, udp_thread;

  std::mutex mu;
  std::condition_variable ended;
  // Points into the TCP thread's local accepted connection, so it may be used only while mu is
  // held. The thread clears it under mu before that connection is destroyed.
  socket::Conn* serving = nullptr;  // guarded by mu
  int served = 0;                   // connections that ended; guarded by mu

  // Waits (a real minute at most, so that a hang fails) until n connections have ended.
  bool WaitServed(int n) {
    std::unique_lock lock(mu);
    return ended.wait_for(lock, std::chrono::minutes(1), [&] { return served >= n; });
  }

  // Both threads capture this, so the object must stay where it is once they run.
  void serve() {
    tcp_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto accepted = tcp.Accept();
        if (!accepted) return;
        {
          std::lock_guard lock(mu);
          // stop() requests the stop and looks at serving under the same mutex. Either this check
          // sees the request, or stop() finds serving set and aborts the connection; without the
          // lock a new connection could slip between the two and block in Read.
          if (stop.stop_requested()) return;
          serving = &accepted->conn;
        }
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = accepted->conn.Read(buf);
          // Ends on a read error, on 0 (the client closed) or on a failed write, as Write returns
          // an error that tests true. Just the n bytes that were read go back, not the whole
          // buffer.
          if (!n || *n == 0 || accepted->conn.Write(std::span(buf).first(*n))) break;
        }
        std::lock_guard lock(mu);
        serving = nullptr;
        // Counted only after the loop has seen the stream end, so WaitServed(n) returning true
        // means that the host's side of n streams is finished.
        ++served;
        ended.notify_all();
      }
    });
    udp_thread = std::jthread([this](std::stop_token stop) {
      std::vector<uint8_t> buf(2048);
      while (!stop.stop_requested()) {
        // Nothing wakes this thread on a stop, so it looks for the request after each wait of at
        // most 50 ms.
        if (!udp.WaitReadable(std::chrono::milliseconds(50))) continue;
        auto got = udp.RecvFrom(buf);
        // A result may hold no datagram, hence the second test. A failed send is dropped here and
        // shows up in exchange() as a missing UDP reply.
        if (got && *got) (void)udp.SendTo((*got)->second, std::span(buf).first((*got)->first));
      }
    });
  }
  // The abort frees a thread blocked on a served connection, the shutdown one that waits in
  // Accept. Joining is left to the destructors of the threads.
  void stop() {
    {
      std::lock_guard lock(mu);
      tcp_thread.request_stop();
      if (serving != nullptr) serving->Abort();
    }
    tcp.Shutdown();
    udp_thread.request_stop();
  }
};

struct CompanionNetnsTest : ::testing::Test {
  void SetUp() override {
    // A skip leaves SetUp and omits the test body, but TearDown still runs, so it must cope with
    // members that were never set.
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto made = netns::PeerLink::Create(78);
    ASSERT_TRUE(made) << made.error().Text();
    link.emplace(std::move(*made));
    ASSERT_FALSE(link->peer.AddAddress("lo", kHost, 32));
    auto client_key = base::X25519GeneratePrivateKey();
    auto peer_key = base::X25519GeneratePrivateKey();
    ASSERT_TRUE(client_key && peer_key);
    client_private = *client_key;
    wgpeer::PeerOptions o;
    o.ifname = "wgt0";
    o.addresses = {{*base::IpAddress::Parse("10.66.0.1"), 24}};
    o.listen = {link->peer_address, kPeerPort};
    o.private_key = *peer_key;
    o.client_public_key = *base::X25519PublicKey(client_private);
    // Must cover the local_address in profile(), as WireGuard drops inner packets whose source is
    // not among the allowed addresses.
    o.client_allowed_ips = {*base::IpPrefix::Parse("10.66.0.2/32")};
    o.obfuscation = kObfuscation;
    peer_public = *base::X25519PublicKey(*peer_key);
    auto peer = wgpeer::Peer::Start(link->peer, std::move(o));
    ASSERT_TRUE(peer) << peer.error().Text();
    this->peer = std::move(*peer);
    // A socket belongs to the namespace of the thread that creates it, and kHost exists only in
    // the peer's, so the binds have to happen inside Run.
    auto hosts = link->peer.Run([&] {
      echo.tcp = *socket::Listener::Listen(kHost, kTcpEcho);
      echo.udp = *socket::UdpSocket::Bind(kHost, kUdpEcho);
      echo.serve();  // the threads start inside the peer's namespace
    });
    ASSERT_TRUE(hosts);
  }
  void TearDown() override {
    echo.stop();
    // Null when SetUp was skipped or failed before the peer started.
    if (peer) {
      EXPECT_FALSE(peer->Close());
    }
    // Also runs after a failed assertion left a test before CloseAndWait, so that the next test
    // does not inherit the flag.
    ReleaseRunningFlagForTests();
  }

  server::Server profile() const {
    server::Server s;
    s.protocol = server::Protocol::kAmneziaWG;
    s.address = link->peer_address.String();
    s.port = kPeerPort;
    s.wireguard =
        server::WireGuardOptions{.private_key = base::Base64Encode(client_private.Reveal()),
                                 .peer_public_key = base::Base64Encode(peer_public),
                                 .local_address = {"10.66.0.2/32"},
                                 .mtu = 1420};
    s.amneziawg = kObfuscation;
    return s;
  }

  // A start in the client namespace with a protector that pins to the client's veth.
  enginelifetime::StartResult start() {
    enginelifetime::StartResult r;
    Family family;
    const uint32_t physical = static_cast<uint32_t>(link->client_ifindex);
    // The protector answers true for success while BindSocketToInterface returns an error, hence
    // the negation. The index is captured by value, so the callback does not refer to the fixture.
    family.SetSocketProtector([physical](int64_t fd) {
      return !netif::BindSocketToInterface(static_cast<int>(fd), physical);
    });
    EXPECT_TRUE(link->client.Run([&] { r = family.Start(profile()); }));
    family.SetSocketProtector({});
    return r;
  }

  // A TCP echo and a UDP echo through the relay at proxy; "" when both came back whole.
  std::string exchange(const std::string& proxy) {
    const uint16_t port = base::HostPort::Parse(proxy)->port;
    std::string failure;
    // Each failing step stores its text and leaves the lambda through a void cast, so the first
    // failure is the one reported.
    auto ran = link->client.Run([&] {
      auto conn = socket::DialTcp(base::Context(), kLoopback, port);
      if (!conn) return void(failure = "dial relay");
      // The greeting (version 5, one method, no authentication) and the request go out in one
      // write, without waiting for the method reply. The two answers are then read together.
      std::string out = std::string{5, 1, 0} +
                        *socks5::EncodeRequest({socks5::Command::kConnect, {kHost, "", kTcpEcho}});
      if (conn->Write(span(out))) return void(failure = "write request");
      // 2 bytes of method choice plus 10 of CONNECT reply: version, status, reserved, address type
      // 1, four address bytes and two port bytes.
      const std::string connected = readN(*conn, 12);
      if (connected != std::string{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) {
        return void(failure = "CONNECT reply " + base::HexEncode(connected));
      }
      if (conn->Write(span(std::string("through the tunnel")))) return void(failure = "write");
      if (readN(*conn, 18) != "through the tunnel") return void(failure = "TCP echo");
      // The client's end ends both directions; the host sees it while the tunnel still runs.
      *conn = socket::Conn();
      // The host's count covers the whole test, so the wait is for the running total: the third
      // call waits for three ended streams.
      if (!echo.WaitServed(++streams)) return void(failure = "the host's stream did not end");

      // A SOCKS5 association lasts as long as its TCP connection, so assoc has to stay open until
      // the datagram has come back.
      auto assoc = socket::DialTcp(base::Context(), kLoopback, port);
      if (!assoc) return void(failure = "dial relay for UDP");
      out = std::string{5, 1, 0} +
            *socks5::EncodeRequest({socks5::Command::kUdpAssociate, {kLoopback, "", 0}});
      if (assoc->Write(span(out))) return void(failure = "write association");
      const std::string reply = readN(*assoc, 12);
      if (reply.size() != 12) return void(failure = "association reply");
      // The port is the last two bytes, high byte first: 0x9C 0x40 gives 40000. Without the
      // uint8_t casts, a char of 0x80 or more could be negative and spoil the result.
      const uint16_t relay = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                                   static_cast<uint8_t>(reply[11]));
      auto udp = socket::UdpSocket::Bind(kLoopback, 0);
      // The reply's header names the datagram's source, which is the echo host this one addresses.
      // The same header therefore serves for the comparison below.
      const std::string header = *socks5::EncodeUdpHeader({kHost, "", kUdpEcho});
      if (!udp || udp->SendTo({kLoopback, relay}, span(header + "datagram"))) {
        return void(failure = "send datagram");
      }
      std::vector<uint8_t> buf(2048);
      if (!udp->WaitReadable(std::chrono::minutes(1))) return void(failure = "no UDP reply");
      auto got = udp->RecvFrom(buf);
      if (!got || !*got) return void(failure = "UDP reply");
      const std::string answer(reinterpret_cast<const char*>(buf.data()), (*got)->first);
      if (answer != header + "datagram") failure = "UDP echo";
    });
    if (!ran) return "client namespace";
    return failure;
  }

  // Asks only for the bytes still missing, so nothing beyond n is consumed: if 2 of 12 arrive, the
  // next read takes at most 10. On a timeout, an error or the end of the stream the result is
  // short, which callers detect by comparing it or its size.
  static std::string readN(socket::Conn& conn, size_t n) {
    std::string out;
    std::vector<uint8_t> buf(n);
    while (out.size() < n && conn.WaitReadable(base::Context(), std::chrono::minutes(1))) {
      auto got = conn.Read(std::span(buf.data(), n - out.size()));
      if (!got || *got == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    return out;
  }

  // Declared first and so destroyed last, after the echo sockets and the peer that live in its
  // namespaces.
  std::optional<netns::PeerLink> link;
  base::Secret client_private;
  std::string peer_public;
  std::unique_ptr<wgpeer::Peer> peer;
  EchoHosts echo;
  int streams = 0;  // TCP streams through the tunnel so far
};

TEST_F(CompanionNetnsTest, TcpAndUdpReachTheHostsBehindThePeer) {
  enginelifetime::StartResult r = start();
  ASSERT_FALSE(r.error) << r.error.Text();
  // The peer's outer address must stay out of the tunnel's routes, or the encrypted packets would
  // be routed into the tunnel that carries them.
  EXPECT_EQ(r.tunnel->RouteExclusions(),
            std::vector<std::string>{link->peer_address.String() + "/32"});
  EXPECT_EQ(exchange(r.tunnel->ProxyAddress()), "");
  EXPECT_FALSE(r.tunnel->CloseAndWait());
  EXPECT_FALSE(RunningForTests());
}

TEST_F(CompanionNetnsTest, CyclesLeaveThreadsAndDescriptorsFlat) {
  // The first cycle starts what lives for the process (the stack's core thread, the clock's).
  size_t threads = 0, fds = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    enginelifetime::StartResult r = start();
    ASSERT_FALSE(r.error) << r.error.Text();
    ASSERT_EQ(exchange(r.tunnel->ProxyAddress()), "");
    ASSERT_FALSE(r.tunnel->CloseAndWait());
    // Drops the tunnel object before the count, so that anything it still owns is not counted.
    r.tunnel.reset();
    // The baseline is taken after one full cycle. With 49 cycles to follow, a leak of one
    // descriptor per cycle would end 49 above it.
    if (cycle == 0) {
      threads = entries("/proc/self/task");
      fds = entries("/proc/self/fd");
    }
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace quilo::amneziawg
