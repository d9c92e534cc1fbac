// The Mieru companion with our real client multiplexer, in network namespaces: the companion in
// the client namespace, our Mieru server in the other one across a veth, and a web host and a
// UDP echo on the server's loopback that only the server reaches. curl and SOCKS5 clients on the
// client's loopback use the companion as their proxy.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "base/encoding.h"
#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "proxyengine/socks5/protocol.h"
#include "service/mieru/errors.h"
#include "service/mieru/mieru.h"
#include "service/mieru/testing/fake_platform.h"
#include "service/mieru/testing/kind_state.h"
#include "testing/mieruserver/mieruserver.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"
#include "testing/testos/testos.h"

namespace quilo::mieru {
namespace {

// Outside the veth's subnet, 198.18.59.0/24: reached only through the server.
const base::IpAddress kHost = *base::IpAddress::Parse("198.18.159.1");
constexpr std::string_view kHostName = "web.mieru-test.net";
const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});
constexpr uint16_t kServerPort = 8964;
constexpr uint16_t kWebPort = 8080;
constexpr uint16_t kUdpEcho = 7002;
const std::string kBody = "hello through mieru\n";

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

struct CompanionNetnsTest : ::testing::Test {
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto made = netns::PeerLink::Create(59);
    ASSERT_TRUE(made) << made.error().Text();
    link.emplace(std::move(*made));
    ASSERT_FALSE(link->peer.AddAddress("lo", kHost, 32));
    web.emplace(link->peer, kHost, kWebPort, [](socket::Conn& conn) {
      std::string request;
      std::vector<uint8_t> buf(4096);
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = conn.Read(buf);
        if (!n || *n == 0) return;
        request.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)conn.Write(span("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                            "\r\nConnection: close\r\n\r\n" + kBody));
    });
    ASSERT_TRUE(web->ok());
    auto started = link->peer.Run([&] {
      auto udp = socket::UdpSocket::Bind(kHost, kUdpEcho);
      if (udp) echo = std::move(*udp);
      mieruserver::Options o;
      o.address = link->peer_address;
      o.port = kServerPort;
      o.users = {{"user", base::Secret("pass")}};
      o.connect = [](const base::Context& ctx, const socks5::Address& target) {
        const base::IpAddress ip = target.domain == kHostName ? kHost : target.ip;
        return socket::DialTcp(ctx, ip, target.port);
      };
      return mieruserver::Server::Start(std::move(o));
    });
    ASSERT_TRUE(started && *started) << (started ? started->error().Text() : "namespace");
    server = std::move(**started);
    echo_thread = link->peer.Start([this](std::stop_token stop) {
      std::vector<uint8_t> buf(2048);
      while (!stop.stop_requested()) {
        if (!echo.WaitReadable(std::chrono::milliseconds(50))) continue;
        auto got = echo.RecvFrom(buf);
        if (got && *got) (void)echo.SendTo((*got)->second, std::span(buf).first((*got)->first));
      }
    });
  }
  void TearDown() override {
    echo_thread = std::jthread();
    if (server) server->Stop();
    ReleaseRunningFlagForTests();
  }

  server::Server profile(std::string multiplexing = "MULTIPLEXING_LOW",
                         std::string handshake = "HANDSHAKE_STANDARD") const {
    server::Server s = testing::MieruProfile();
    s.address = link->peer_address.String();
    s.port = kServerPort;
    s.mieru->multiplexing = std::move(multiplexing);
    s.mieru->handshake_mode = std::move(handshake);
    return s;
  }

  // A start in the client namespace whose protector pins to the client's veth, or refuses.
  enginelifetime::StartResult start(const server::Server& s, bool refuse = false) {
    enginelifetime::StartResult r;
    Family family;
    const uint32_t physical = static_cast<uint32_t>(link->client_ifindex);
    family.SetSocketProtector([physical, refuse, this](int64_t fd) {
      ++protected_sockets;
      return !refuse && !netif::BindSocketToInterface(static_cast<int>(fd), physical);
    });
    EXPECT_TRUE(link->client.Run([&] { r = family.Start(s); }));
    return r;
  }

  // curl through the companion at proxy, from the client namespace: the body, or its failure.
  std::string curl(const std::string& proxy) {
    return peers::CurlViaSocks(
        link->client, proxy,
        "http://" + std::string(kHostName) + ":" + std::to_string(kWebPort) + "/");
  }

  // One CONNECT to the web host through the companion with our own SOCKS5 client; "" when the
  // answer came back whole.
  std::string fetch(const std::string& proxy) {
    const uint16_t port = base::HostPort::Parse(proxy)->port;
    std::string failure;
    auto ran = link->client.Run([&] {
      auto conn = socket::DialTcp(base::Context(), kLoopback, port);
      if (!conn) return void(failure = "dial proxy");
      const std::string request = *socks5::EncodeRequest(
          {socks5::Command::kConnect, {{}, std::string(kHostName), kWebPort}});
      if (conn->Write(span(std::string{5, 1, 0} + request + "GET / HTTP/1.1\r\n\r\n"))) {
        return void(failure = "write");
      }
      if (testing::ReadN(*conn, 2) != std::string{5, 0}) return void(failure = "method");
      const std::string reply = testing::ReadN(*conn, 10);
      if (reply.size() != 10 || reply[1] != 0)
        return void(failure = "reply " + base::HexEncode(reply));
      const std::string answer = testing::ReadN(*conn, 1 << 12);
      if (!answer.ends_with(kBody)) failure = "answer " + answer;
    });
    return ran ? failure : "client namespace";
  }

  // A UDP datagram to the echo host through an association; "" when it came back whole.
  std::string udpEcho(const std::string& proxy) {
    const uint16_t port = base::HostPort::Parse(proxy)->port;
    std::string failure;
    auto ran = link->client.Run([&] {
      auto assoc = socket::DialTcp(base::Context(), kLoopback, port);
      if (!assoc) return void(failure = "dial proxy");
      const std::string request =
          *socks5::EncodeRequest({socks5::Command::kUdpAssociate, {kLoopback, "", 0}});
      if (assoc->Write(span(std::string{5, 1, 0} + request))) return void(failure = "write");
      if (testing::ReadN(*assoc, 2) != std::string{5, 0}) return void(failure = "method");
      const std::string reply = testing::ReadN(*assoc, 10);
      if (reply.size() != 10 || reply[1] != 0)
        return void(failure = "reply " + base::HexEncode(reply));
      // Where the reply says; the unspecified address means the proxy's own.
      auto bound = socks5::ParseAddress(span(reply.substr(3)));
      if (!bound) return void(failure = "bound address");
      base::IpAddress to = bound->address.ip;
      if (to == base::IpAddress::V4({0, 0, 0, 0})) to = kLoopback;
      auto udp = socket::UdpSocket::Bind(kLoopback, 0);
      const std::string header = *socks5::EncodeUdpHeader({kHost, "", kUdpEcho});
      if (!udp || udp->SendTo({to, bound->address.port}, span(header + "datagram"))) {
        return void(failure = "send datagram");
      }
      std::vector<uint8_t> buf(2048);
      if (!udp->WaitReadable(std::chrono::minutes(1))) return void(failure = "no UDP reply");
      auto got = udp->RecvFrom(buf);
      if (!got || !*got) return void(failure = "UDP reply");
      const std::string answer(reinterpret_cast<const char*>(buf.data()), (*got)->first);
      auto parsed = socks5::ParseUdpRequest(span(answer));
      if (!parsed || std::string(reinterpret_cast<const char*>(parsed->payload.data()),
                                 parsed->payload.size()) != "datagram") {
        failure = "UDP echo " + base::HexEncode(answer);
      }
    });
    return ran ? failure : "client namespace";
  }

  std::optional<netns::PeerLink> link;
  std::optional<peers::ConnServer> web;
  socket::UdpSocket echo;
  std::jthread echo_thread;
  std::unique_ptr<mieruserver::Server> server;
  std::atomic<int> protected_sockets{0};
};

TEST_F(CompanionNetnsTest, CurlReachesTheWebHostAtEachMultiplexingLevel) {
  struct Case {
    const char* level;
    const char* handshake;
    std::vector<size_t> sessions_per_underlay;  // after three fetches one after another
  } cases[] = {
      // Off: a session per underlay; above it, an idle underlay is kept for the next session.
      {"MULTIPLEXING_OFF", "HANDSHAKE_STANDARD", {1, 1, 1}},
      {"MULTIPLEXING_LOW", "HANDSHAKE_STANDARD", {3}},
      {"MULTIPLEXING_MIDDLE", "HANDSHAKE_STANDARD", {3}},
      {"MULTIPLEXING_HIGH", "HANDSHAKE_NO_WAIT", {3}},
  };
  size_t underlays_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    enginelifetime::StartResult r = start(profile(c.level, c.handshake));
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.tunnel->RouteExclusions(),
              std::vector<std::string>{link->peer_address.String() + "/32"});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(r.tunnel->ProxyAddress()), kBody);
    EXPECT_FALSE(r.tunnel->CloseAndWait());
    EXPECT_FALSE(RunningForTests());
    // The server's counters for this companion's underlays, once they have all ended.
    ASSERT_FALSE(server->WaitUntil(base::Context(), [&](const auto& all) {
      return all.size() >= underlays_before + c.sessions_per_underlay.size() &&
             std::none_of(all.begin(), all.end(), [](const auto& u) { return u.open; });
    }));
    std::vector<size_t> counts = server->SessionsPerUnderlay();
    counts.erase(counts.begin(), counts.begin() + static_cast<ptrdiff_t>(underlays_before));
    EXPECT_EQ(counts, c.sessions_per_underlay);
    underlays_before += counts.size();
  }
}

TEST_F(CompanionNetnsTest, AUdpDatagramEchoesThroughAnAssociation) {
  enginelifetime::StartResult r = start(profile());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(udpEcho(r.tunnel->ProxyAddress()), "");
  EXPECT_FALSE(r.tunnel->CloseAndWait());
  EXPECT_GE(server->UdpDatagrams(), 1u);
}

TEST_F(CompanionNetnsTest, ARefusingProtectorFailsEveryRequestAndNothingReachesTheServer) {
  enginelifetime::StartResult r = start(profile(), /*refuse=*/true);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_NE(curl(r.tunnel->ProxyAddress()), kBody);
  EXPECT_NE(fetch(r.tunnel->ProxyAddress()), "");
  EXPECT_NE(udpEcho(r.tunnel->ProxyAddress()), "");
  EXPECT_GE(protected_sockets.load(), 3);
  // A refused socket never connects: the server has seen no underlay at all.
  EXPECT_TRUE(server->Underlays().empty());
  EXPECT_FALSE(r.tunnel->CloseAndWait());
}

TEST_F(CompanionNetnsTest, CyclesLeaveThreadsAndDescriptorsFlat) {
  size_t fds = 0;
  std::set<int64_t> threads;
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    enginelifetime::StartResult r = start(profile());
    ASSERT_FALSE(r.error) << r.error.Text();
    ASSERT_EQ(fetch(r.tunnel->ProxyAddress()), "");
    ASSERT_FALSE(r.tunnel->CloseAndWait());
    r.tunnel.reset();
    // The server's side of the underlay ends too, so its threads are not counted half-way.
    ASSERT_FALSE(server->WaitUntil(base::Context(), [](const auto& all) {
      return std::none_of(all.begin(), all.end(), [](const auto& u) { return u.open; });
    }));
    if (cycle == 0) {
      threads = testos::ThreadIds();
      fds = entries("/proc/self/fd");
    }
  }
  // The server lives in this process too, and its ending tasks may still run for a moment: every
  // thread started after the first cycle must end, and once they have, the descriptors they held
  // are closed. A companion that kept a thread or a socket per cycle would keep 49.
  EXPECT_TRUE(testos::WaitForThreadsGone(threads));
  EXPECT_LE(entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace quilo::mieru
