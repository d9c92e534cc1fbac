/*
 * Runs the outbound against a real Hysteria2 test server on loopback, over IPv4 and IPv6, with TCP
 * and UDP echo servers as targets. SetUp issues a certificate and starts the echoes; each test
 * then calls startServer before outbound, because the outbound's settings need the server's port.
 * Most tests check both what the client sees and, where it matters, the server's counters. The
 * settings test at the end needs no server, since New does not connect.
 */
#include "proxyengine/hysteria2/outbound.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/task_group.h"
#include "proxyengine/hysteria2/protocol.h"
#include "proxyengine/quic/quic.h"
#include "testing/hysteria2server/hysteria2server.h"
#include "testing/netns/sockets.h"
#include "testing/testca/testca.h"

namespace quilo::hysteria2 {
namespace {

using namespace std::chrono_literals;

// A TCP server on loopback that sends back what it reads until the client ends its side.
class TcpEcho {
 public:
  // A failed listen leaves the default listener in place; SetUp notices it by the port being 0.
  explicit TcpEcho(const base::IpAddress& address) {
    auto l = socket::Listener::Listen(address, 0);
    if (!l) return;
    listener_ = std::move(*l);
    tasks_.Go([this] {
      for (;;) {
        auto a = listener_.Accept();
        if (!a) return;
        // Each connection gets a task of its own in the same group, so the destructor waits for
        // the echoes as well as for the accept loop.
        tasks_.Go([c = std::move(a->conn)]() mutable {
          uint8_t buf[4096];
          for (;;) {
            auto n = c.Read(buf);
            if (!n || *n == 0 || c.Write(std::span<const uint8_t>(buf, *n))) break;
          }
          // Passing on the end of the stream is what lets readAll on the client side return.
          c.CloseWrite();
        });
      }
    });
  }
  ~TcpEcho() {
    // Ends the blocked Accept; without it Wait would not return, because the accept loop leaves
    // only when Accept fails.
    listener_.Shutdown();
    tasks_.Close();
    tasks_.Wait();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  socket::Listener listener_;
  base::TaskGroup tasks_;
};

// Passes packets until cut, then lets nothing through either way: a server that vanished.
class CutFilter final : public quic::PacketObfuscator {
 public:
  void Obfuscate(std::span<const uint8_t> packet, std::vector<uint8_t>& out) override {
    if (cut) {
      out.assign(1, 0);  // not QUIC: the client drops it
    } else {
      out.assign(packet.begin(), packet.end());
    }
  }
  bool Deobfuscate(std::span<const uint8_t> d, std::vector<uint8_t>& out) override {
    if (cut) return false;
    out.assign(d.begin(), d.end());
    return true;
  }
  // Atomic because the test sets it while the server's connection is running packets through the
  // filter.
  std::atomic<bool> cut{false};
};

// Returns what has arrived at the end of the stream or at an error alike, so a broken stream shows
// up as a shorter string in the comparison.
std::string readAll(datapath::Stream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The parameter is the loopback address that the server and both echoes listen on.
class Hysteria2Test : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ip_ = *base::IpAddress::Parse(GetParam());
    auto ca = testca::TestCA::Make();
    ASSERT_TRUE(ca);
    // The name must match tls.server_name in outbound(), since the client connects by IP address
    // and checks the certificate against that name.
    auto leaf = ca->IssueServer({"hy2.test"});
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(ca->cert_pem()));
    echo_ = std::make_unique<TcpEcho>(ip_);
    ASSERT_NE(echo_->port(), 0);
    auto udp = netns::UdpEcho::Open(ip_);
    ASSERT_TRUE(udp);
    udp_echo_ = std::move(*udp);
  }

  // Starts the server with the fixture's address and certificate over whatever the test set in o.
  // Its ASSERT leaves only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void startServer(hysteria2server::Server::Options o = {}) {
    o.address = ip_;
    o.cert_pem = leaf_.cert_pem;
    o.key_pem = leaf_.key_pem;
    if (o.password.empty()) o.password = "sesame";
    auto s = hysteria2server::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  std::unique_ptr<datapath::Outbound> outbound(std::string password = "sesame",
                                               std::string obfs = "",
                                               base::Clock* clock = nullptr) {
    datapath::Hysteria2Settings s;
    s.server = {ip_.String(), server_->port()};
    s.password = base::Secret(std::move(password));
    if (!obfs.empty()) {
      s.obfs_type = "salamander";
      s.obfs_password = base::Secret(std::move(obfs));
    }
    s.tls.enabled = true;
    s.tls.server_name = "hy2.test";
    s.clock = clock;
    datapath::DialEnv env;
    env.roots = roots_;
    auto o = New("proxy", std::move(s), std::move(env));
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }

  datapath::Destination target(uint16_t port) const {
    datapath::Destination d;
    d.ip = ip_;
    d.port = port;
    return d;
  }

  base::IpAddress ip_;
  testca::Issued leaf_;
  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<TcpEcho> echo_;
  std::unique_ptr<netns::UdpEcho> udp_echo_;
  std::unique_ptr<hysteria2server::Server> server_;
};

TEST_P(Hysteria2Test, CarriesStreamsAndUdpMessagesLargerThanADatagram) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto out = outbound();
  ASSERT_TRUE(out);
  const base::Context ctx;
  for (int i = 0; i < 2; ++i) {  // the second stream shares the connection
    auto s = out->Dial(ctx, target(echo_->port()));
    ASSERT_TRUE(s) << s.error().Text();
    // 70000 bytes do not fit into one 4096-byte read, so the echo and the client both go round
    // their loops. The letter differs per stream, so mixed-up streams would not compare equal.
    const std::string msg(70000, static_cast<char>('a' + i));
    ASSERT_FALSE((*s)->Write(msg));
    (*s)->CloseWrite();
    EXPECT_EQ(readAll(**s), msg);
  }
  // One session for two streams shows that the second Dial reused the first connection.
  EXPECT_EQ(server_->Sessions(), 1);
  EXPECT_EQ(server_->Streams(), 2);

  auto flow = out->ListenPacket(ctx, target(udp_echo_->port()));
  ASSERT_TRUE(flow) << flow.error().Text();
  for (size_t size : {1u, 1000u, 5000u}) {  // 5000 bytes travel as several fragments
    std::vector<uint8_t> payload(size);
    // The values wrap at 256, so byte 20 is 260 - 256 = 4. A varied pattern shows fragments joined
    // in the wrong order, which a constant fill would hide.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13);
    ASSERT_FALSE((*flow)->Send(target(udp_echo_->port()), payload));
    auto answer = (*flow)->Receive();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->payload, payload);
    EXPECT_EQ(answer->addr.ip, ip_);
    EXPECT_EQ(answer->addr.port, udp_echo_->port());
  }
  // Counts whole messages, one for each size, although the largest one travelled as several
  // datagrams.
  EXPECT_EQ(server_->UdpMessages(), 3);
}

TEST_P(Hysteria2Test, AWrongPasswordEndsWithAClearError) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto out = outbound("not-the-password");
  ASSERT_TRUE(out);
  // The outbound logs in on first use, so the wrong password surfaces at Dial and not when it is
  // built.
  auto s = out->Dial(base::Context(), target(echo_->port()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrAuthRefused)) << s.error().Text();
  // The error must keep the server's name in front as well as its kind.
  EXPECT_NE(s.error().Text().find("hysteria2 server"), std::string::npos) << s.error().Text();
  EXPECT_EQ(server_->Refused(), 1);
  EXPECT_EQ(server_->Sessions(), 0);
}

TEST_P(Hysteria2Test, SalamanderOnBothEndsCarriesTheConnection) {
  hysteria2server::Server::Options o;
  o.obfs_password = "salt-and-pepper";
  ASSERT_NO_FATAL_FAILURE(startServer(o));
  auto out = outbound("sesame", "salt-and-pepper");
  ASSERT_TRUE(out);
  auto s = out->Dial(base::Context(), target(echo_->port()));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_FALSE((*s)->Write(std::string_view("hidden")));
  (*s)->CloseWrite();
  EXPECT_EQ(readAll(**s), "hidden");
}

// One server covers both refusals: its login succeeds, so the failures come from the single target
// and from UDP being off, not from the connection.
TEST_P(Hysteria2Test, RefusedTargetsAndAServerWithoutUdpAreClearErrors) {
  hysteria2server::Server::Options o;
  o.udp = false;
  ASSERT_NO_FATAL_FAILURE(startServer(o));
  auto out = outbound();
  ASSERT_TRUE(out);
  datapath::Destination unknown;
  unknown.domain = "nowhere.test";
  unknown.port = 80;
  auto s = out->Dial(base::Context(), unknown);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrTargetRefused)) << s.error().Text();
  auto flow = out->ListenPacket(base::Context(), target(udp_echo_->port()));
  ASSERT_FALSE(flow);
  EXPECT_TRUE(base::Is(flow.error(), datapath::ErrNoUdp)) << flow.error().Text();
}

TEST_P(Hysteria2Test, AServerThatVanishesIsNoticedWithinTheIdleTimeout) {
  auto cut = std::make_shared<CutFilter>();
  hysteria2server::Server::Options o;
  o.filter = cut;
  ASSERT_NO_FATAL_FAILURE(startServer(o));
  // Declared before the outbound, and so destroyed after it.
  base::FakeClock clock;
  auto out = outbound("sesame", "", &clock);
  ASSERT_TRUE(out);
  auto s = out->Dial(base::Context(), target(echo_->port()));
  ASSERT_TRUE(s) << s.error().Text();
  // Cut only after Dial has succeeded, so the login passes and the silence hits an established
  // connection.
  cut->cut = true;
  // The connection's timers are armed on the fake clock; past the idle timeout it gives up.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // One second past the 30-second idle timeout in outbound.cpp, without really waiting for it.
  clock.Advance(31s);
  uint8_t buf[16];
  // The open stream must fail with the connection's own reason, not just end.
  auto n = (*s)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), quic::ErrIdleTimeout)) << n.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Families, Hysteria2Test, ::testing::Values("127.0.0.1", "::1"));

TEST(Hysteria2SettingsTest, SettingsThatCannotRunAreRefused) {
  datapath::Hysteria2Settings base;
  base.server = {"198.18.0.2", 443};
  base.password = base::Secret("pw");
  base.tls.enabled = true;
  struct Case {
    const char* what;
    std::function<void(datapath::Hysteria2Settings&, datapath::DialEnv&)> change;
  };
  // Each case changes one thing in settings that otherwise run, so a refusal can only come from
  // that change.
  const Case cases[] = {
      {"no tls", [](auto& s, auto&) { s.tls.enabled = false; }},
      {"unknown obfs", [](auto& s, auto&) { s.obfs_type = "rot13"; }},
      {"salamander without password", [](auto& s, auto&) { s.obfs_type = "salamander"; }},
      {"detoured", [](auto&, auto& env) { env.detoured = true; }},
      {"no port", [](auto& s, auto&) { s.server.port = 0; }},
  };
  for (const Case& c : cases) {
    datapath::Hysteria2Settings s = base;
    datapath::DialEnv env;
    c.change(s, env);
    EXPECT_FALSE(New("proxy", s, env)) << c.what;
  }
  // Shows that the unchanged settings are accepted; without this the refusals above would prove
  // nothing.
  EXPECT_TRUE(New("proxy", base, {}));
}

}  // namespace
}  // namespace quilo::hysteria2
