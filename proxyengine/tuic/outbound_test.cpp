// The TUIC outbound against our TUIC peer: streams and UDP in both relay modes on loopback, a
// wrong uuid or password, heartbeats, a peer that vanishes, and HTTPS and a UDP echo through the
// engine in namespaces, both families, over a plain link and over one with delay and loss.
#include "proxyengine/datapath/outbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

#include "base/fake_clock.h"
#include "platform/socket/poller.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/datapath/testing/engine_fixture.h"
#include "proxyengine/datapath/testing/loopback_peer.h"
#include "proxyengine/quic/quic.h"
#include "proxyengine/tuic/outbound.h"
#include "testing/tuicserver/tuicserver.h"

namespace quilo::tuic {
namespace {

using namespace datapath;  // the outbound's types

using datapath::testing::kLoopback;

constexpr const char* kUuid = "5d1e7c3a-2b4f-4a6e-9c8d-1f2e3a4b5c6d";
constexpr const char* kPassword = "tuic-pass";

std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// UDP echo servers on the given addresses (bound in the namespace of the thread that makes
// them), answering each datagram to its sender until the object goes away.
class UdpEchoes {
 public:
  UdpEchoes(const std::vector<base::IpAddress>& addresses, uint16_t port) {
    for (const base::IpAddress& a : addresses) {
      auto s = socket::UdpSocket::Bind(a, port);
      if (!s) return;
      sockets_.push_back(std::move(*s));
    }
    ok_ = true;
  }
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      auto poller = socket::Poller::Create();
      if (!poller) return;
      for (size_t i = 0; i < sockets_.size(); ++i) (void)poller->Add(sockets_[i].handle(), i);
      socket::Poller::Ready ready[4];
      std::vector<uint8_t> buf(65536);
      while (!stop.stop_requested()) {
        auto n = poller->Wait(ready, std::chrono::milliseconds(50));
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) {
          socket::UdpSocket& s = sockets_[ready[i].key];
          auto got = s.RecvFrom(buf);
          if (!got || !*got) continue;
          (void)s.SendTo((*got)->second, std::span<const uint8_t>(buf.data(), (*got)->first));
        }
      }
    });
  }
  bool ok() const { return ok_; }
  uint16_t port(size_t i = 0) const { return sockets_[i].LocalPort(); }

 private:
  std::vector<socket::UdpSocket> sockets_;
  bool ok_ = false;
  std::jthread thread_;
};

// A UDP forwarder on loopback in front of the server, which can stop passing packets either way:
// to the client, the server has vanished without a word.
class Forwarder {
 public:
  explicit Forwarder(uint16_t server_port) : server_{kLoopback, server_port} {
    auto front = socket::UdpSocket::Bind(kLoopback, 0);
    auto back = socket::UdpSocket::Bind(kLoopback, 0);
    if (!front || !back) return;
    front_ = std::move(*front);
    back_ = std::move(*back);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  uint16_t port() const { return front_.LocalPort(); }
  void Drop(bool drop) { dropping_ = drop; }

 private:
  void run(const std::stop_token& stop) {
    auto poller = socket::Poller::Create();
    if (!poller) return;
    (void)poller->Add(front_.handle(), 0);
    (void)poller->Add(back_.handle(), 1);
    socket::Poller::Ready ready[2];
    std::vector<uint8_t> buf(65536);
    std::optional<socket::Address> client;
    while (!stop.stop_requested()) {
      auto n = poller->Wait(ready, std::chrono::milliseconds(50));
      if (!n) return;
      for (size_t i = 0; i < *n; ++i) {
        socket::UdpSocket& from = ready[i].key == 0 ? front_ : back_;
        for (;;) {
          auto got = from.RecvFrom(buf);
          if (!got || !*got) break;
          if (dropping_) continue;
          const auto payload = std::span<const uint8_t>(buf.data(), (*got)->first);
          if (ready[i].key == 0) {
            client = (*got)->second;
            (void)back_.SendTo(server_, payload);
          } else if (client) {
            (void)front_.SendTo(*client, payload);
          }
        }
      }
    }
  }

  socket::Address server_;
  socket::UdpSocket front_, back_;
  std::atomic<bool> dropping_{false};
  std::jthread thread_;
};

class TuicTest : public datapath::testing::LoopbackPeerTest {
 protected:
  std::unique_ptr<tuicserver::Server> startServer() {
    tuicserver::Server::Options o;
    o.address = kLoopback;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.users = {{kUuid, kPassword}};
    auto s = tuicserver::Server::Start(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  std::unique_ptr<Outbound> outbound(uint16_t port, TuicUdpRelay relay = TuicUdpRelay::kNative,
                                     std::string uuid = kUuid, std::string password = kPassword,
                                     base::Clock* clock = nullptr) {
    TuicSettings s;
    s.server = {"127.0.0.1", port};
    s.uuid = std::move(uuid);
    s.password = base::Secret(std::move(password));
    s.udp_relay = relay;
    s.tls = testTls();
    s.clock = clock;
    auto o = New("proxy", std::move(s), env());
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }
};

// Streams and UDP flows share one authenticated connection; UDP goes as datagrams ("native",
// a large packet in fragments both ways) or on a stream per packet ("quic").
TEST_F(TuicTest, StreamsAndUdpInBothRelayModesShareOneConnection) {
  UdpEchoes echo({kLoopback}, 0);
  ASSERT_TRUE(echo.ok());
  echo.Start();
  const Destination udp_target{kLoopback, "", echo.port()};
  for (TuicUdpRelay relay : {TuicUdpRelay::kNative, TuicUdpRelay::kQuic}) {
    SCOPED_TRACE(std::string(json::EnumName(relay)));
    auto server = startServer();
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), relay);
    ASSERT_TRUE(out);
    const std::string big(200 * 1024, 't');
    for (const std::string& text : {std::string("first"), big}) {
      auto s = out->Dial(base::Context::Background(), echo_.destination());
      ASSERT_TRUE(s) << s.error().Text();
      auto got = RoundTrip(**s, text);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, text);
    }
    auto conn = out->ListenPacket(base::Context::Background(), udp_target);
    ASSERT_TRUE(conn) << conn.error().Text();
    const std::vector<std::string> sent = {"one", std::string(3000, 'u'), "three"};
    for (const std::string& m : sent) {
      ASSERT_FALSE((*conn)->Send(udp_target, bytesOf(m)));
      auto answer = (*conn)->Receive();
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->addr.ip, kLoopback);
      EXPECT_EQ(answer->addr.port, echo.port());
      EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), m);
    }
    conn->reset();
    EXPECT_TRUE(server->WaitFor([](const auto& s) { return s.Dissociated() == 1; }));
    EXPECT_EQ(server->Connections(), 1);
    EXPECT_EQ(server->Authenticated(), 1);
    EXPECT_EQ(server->Streams(), 2);
    EXPECT_EQ(server->UdpServed(), 3);
    EXPECT_EQ(server->UdpAnswered(), 3);
    if (relay == TuicUdpRelay::kNative) {
      EXPECT_EQ(server->UdpOnStreams(), 0);
      EXPECT_EQ(server->Reassembled(), 1);  // the 3000 bytes did not fit one datagram
    } else {
      EXPECT_EQ(server->UdpOnStreams(), 3);
    }
  }
}

TEST_F(TuicTest, AWrongUuidOrPasswordEndsWithAClearError) {
  struct Case {
    const char* what;
    std::string uuid;
    std::string password;
  };
  const Case cases[] = {
      {"wrong uuid", "00000000-0000-4000-8000-000000000001", kPassword},
      {"wrong password", kUuid, "not-the-password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = startServer();
    ASSERT_TRUE(server);
    auto out = outbound(server->port(), TuicUdpRelay::kNative, c.uuid, c.password);
    auto s = out->Dial(base::Context::Background(), echo_.destination());
    base::Error err;
    if (!s) {
      err = s.error();
    } else {
      auto got = RoundTrip(**s, "hello");
      ASSERT_FALSE(got);
      err = got.error();
    }
    EXPECT_TRUE(base::Is(err, quic::ErrPeerClosed)) << err.Text();
    EXPECT_NE(err.Text().find("refused the uuid or password"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("authentication failed"), std::string::npos) << err.Text();
    EXPECT_EQ(server->Refused(), 1);
    EXPECT_EQ(server->Streams(), 0);
  }
}

TEST_F(TuicTest, AnUnreachableTargetIsADialError) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto out = outbound(server->port());
  auto s = out->Dial(base::Context::Background(), Destination{{}, "nowhere.example", 443});
  ASSERT_TRUE(s) << s.error().Text();
  auto got = RoundTrip(**s, "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrDial)) << got.error().Text();
  // The connection itself goes on.
  auto again = out->Dial(base::Context::Background(), echo_.destination());
  ASSERT_TRUE(again);
  EXPECT_TRUE(RoundTrip(**again, "y"));
  EXPECT_EQ(server->Connections(), 1);
}

// Runs a fake clock at a multiple of real time, so that the connection's pacing and timers see
// time pass as it would, only faster.
class ClockDriver {
 public:
  ClockDriver(base::FakeClock& clock, std::chrono::milliseconds per_millisecond)
      : clock_(clock), thread_([this, per_millisecond](std::stop_token stop) {
          while (!stop.stop_requested()) {
            clock_.Advance(per_millisecond);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Waits until the clock has moved on by d from now: a timer of its own fires then.
  void Pass(std::chrono::nanoseconds d) const {
    auto passed = std::make_shared<std::latch>(1);
    base::Timer timer = clock_.AfterFunc(d, [passed] { passed->count_down(); });
    passed->wait();
  }

 private:
  base::FakeClock& clock_;
  std::jthread thread_;
};

// Heartbeats go out while a stream is open, and keep the quiet connection alive past the idle
// timeout; a connection nothing uses sends none. A server that then vanishes is noticed within
// the idle timeout, and the next dial opens a new connection once it is back.
TEST_F(TuicTest, HeartbeatsKeepAConnectionInUseAndAVanishedServerIsNoticed) {
  auto server = startServer();
  ASSERT_TRUE(server);
  Forwarder fwd(server->port());
  base::FakeClock clock;
  TuicSettings settings;
  settings.server = {"127.0.0.1", fwd.port()};
  settings.uuid = kUuid;
  settings.password = base::Secret(kPassword);
  settings.tls = testTls();
  settings.clock = &clock;
  settings.idle_timeout = std::chrono::seconds(30);
  settings.heartbeat = std::chrono::seconds(10);
  auto out = New("proxy", settings, env());
  ASSERT_TRUE(out);
  ClockDriver driver(clock, std::chrono::milliseconds(10));
  {
    auto s = (*out)->Dial(base::Context::Background(), echo_.destination());
    ASSERT_TRUE(s);
    ASSERT_TRUE(RoundTrip(**s, "warm"));
  }
  // Nothing in use for more than a period: no heartbeat.
  driver.Pass(std::chrono::seconds(12));
  EXPECT_EQ(server->Heartbeats(), 0);

  auto s = (*out)->Dial(base::Context::Background(), echo_.destination());
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Write(bytesOf("ping")));
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE((*s)->Read(buf));
  // In use and quiet past the idle timeout: a heartbeat each period keeps it open.
  ASSERT_TRUE(server->WaitFor([](const auto& sv) { return sv.Heartbeats() >= 4; }));
  ASSERT_FALSE((*s)->Write(bytesOf("pong")));
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "pong");
  EXPECT_EQ(server->Connections(), 1);

  // The server vanishes: the blocked read fails once the idle timeout has passed, not long after.
  fwd.Drop(true);
  const base::MonoTime vanished = clock.Monotonic();
  auto blocked = (*s)->Read(buf);
  const auto noticed = clock.Monotonic() - vanished;
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), quic::ErrIdleTimeout)) << blocked.error().Text();
  EXPECT_GE(noticed, std::chrono::seconds(29));
  EXPECT_LE(noticed, std::chrono::seconds(45));
  s->reset();

  fwd.Drop(false);
  auto fresh = (*out)->Dial(base::Context::Background(), echo_.destination());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE(RoundTrip(**fresh, "back"));
  EXPECT_EQ(server->Connections(), 2);
  EXPECT_EQ(server->Authenticated(), 2);
}

TEST(TuicSettingsTest, RefusesWhatCannotRun) {
  TuicSettings s;
  s.server = {"127.0.0.1", 443};
  s.uuid = kUuid;
  EXPECT_FALSE(New("proxy", s, DialEnv{}));  // no tls
  s.tls.enabled = true;
  EXPECT_TRUE(New("proxy", s, DialEnv{}));
  s.uuid = "not-a-uuid";
  EXPECT_FALSE(New("proxy", s, DialEnv{}));
  s.uuid = kUuid;
  DialEnv detoured;
  detoured.detoured = true;
  EXPECT_FALSE(New("proxy", s, detoured));
}

using TuicEngineTest = datapath::testing::EngineTest;

// HTTPS to an IPv4 and an IPv6 server and a UDP echo on both families, from the client namespace
// through the engine and the peer, in both relay modes.
TEST_F(TuicEngineTest, CarriesHttpsAndUdpToBothFamiliesInBothRelayModes) {
  const base::IpAddress peer = link_->peer_address;
  ASSERT_NO_FATAL_FAILURE(startHttps6());
  std::unique_ptr<UdpEchoes> echo;
  (void)link_->peer.Run([&] {
    echo = std::make_unique<UdpEchoes>(std::vector{peer, peer6_}, 7007);
  });
  ASSERT_TRUE(echo && echo->ok());
  echo->Start();
  for (TuicUdpRelay relay : {TuicUdpRelay::kNative, TuicUdpRelay::kQuic}) {
    SCOPED_TRACE(std::string(json::EnumName(relay)));
    std::unique_ptr<tuicserver::Server> server;
    (void)link_->peer.Run([&] {
      tuicserver::Server::Options o;
      o.address = peer;
      o.port = 8443;
      o.cert_file = certs_.cert_file;
      o.key_file = certs_.key_file;
      o.users = {{kUuid, kPassword}};
      auto s = tuicserver::Server::Start(o);
      if (s) server = std::move(*s);
    });
    ASSERT_TRUE(server);
    OutboundConfig o;
    o.type = "tuic";
    TuicSettings s;
    s.server = {peer.String(), 8443};
    s.uuid = kUuid;
    s.password = base::Secret(kPassword);
    s.congestion = TuicCongestion::kBbr;
    s.udp_relay = relay;
    s.tls.enabled = true;
    s.tls.server_name = "test.example";
    o.settings = s;
    tuic_ = Maker();
    ASSERT_FALSE(startEngine(datapath::testing::builderConfig(o, peer.String())));
    EXPECT_EQ(fetch(peer.String()), "hello from the test server\n");
    auto got6 = peers::Sh(link_->client, "curl -sS --max-time 60 --interface " +
                                             std::string(datapath::testing::kTun) + " --cacert " +
                                             certs6_.ca_file + " https://[2001:2::2]/");
    EXPECT_TRUE(got6 && *got6 == "hello from the test server\n")
        << (got6 ? *got6 : got6.error().Text());

    std::vector<std::string> got4, got6u;
    (void)link_->client.Run([&] {
      auto sock = socket::UdpSocket::OpenDualStack(engine_->TunIndex());
      ASSERT_TRUE(sock) << sock.error().Text();
      for (const auto& [to, got] : {std::pair{socket::Address{peer, 7007}, &got4},
                                    std::pair{socket::Address{peer6_, 7007}, &got6u}}) {
        for (const std::string m : {"a", "b"}) {
          ASSERT_FALSE(sock->SendTo(to, bytesOf(m)));
        }
        while (got->size() < 2 && sock->WaitReadable(std::chrono::seconds(30))) {
          std::vector<uint8_t> buf(2048);
          auto answer = sock->RecvFrom(buf);
          if (!answer || !*answer) continue;
          EXPECT_EQ((*answer)->second.ip, to.ip);
          got->emplace_back(reinterpret_cast<const char*>(buf.data()), (*answer)->first);
        }
      }
    });
    // A stream per packet ("quic") keeps no order among them, as UDP does not.
    std::sort(got4.begin(), got4.end());
    std::sort(got6u.begin(), got6u.end());
    EXPECT_EQ(got4, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(got6u, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(engine_->CloseAndWait());
    engine_.reset();
    EXPECT_EQ(server->Refused(), 0);
    EXPECT_GE(server->Streams(), 2);
    EXPECT_EQ(server->UdpServed(), 4);
    if (relay == TuicUdpRelay::kQuic) {
      EXPECT_EQ(server->UdpOnStreams(), 4);
    }
  }
}

// The client and the peer meet over a link that holds every frame 50 ms and drops 5% of them,
// each way.
class TuicLossyEngineTest : public datapath::testing::EngineTest {
 protected:
  TuicLossyEngineTest() {
    impairment_ = netns::ImpairedLink::Options{
        .to_peer = {.delay = std::chrono::milliseconds(50), .loss = 0.05, .seed = 1},
        .to_client = {.delay = std::chrono::milliseconds(50), .loss = 0.05, .seed = 2},
    };
  }
};

// A body of a few hundred KiB over HTTPS and UDP echoes reach both families through the loss, in
// both relay modes: the connection recovers what the link drops (datagrams of "native" excepted,
// which the echo client sends again until some answer comes).
TEST_F(TuicLossyEngineTest, CarriesHttpsAndUdpToBothFamiliesThroughLoss) {
  const base::IpAddress peer = link_->peer_address;
  ASSERT_NO_FATAL_FAILURE(startHttps6());
  std::unique_ptr<UdpEchoes> echo;
  (void)link_->peer.Run([&] {
    echo = std::make_unique<UdpEchoes>(std::vector{peer, peer6_}, 7007);
  });
  ASSERT_TRUE(echo && echo->ok());
  echo->Start();
  std::unique_ptr<tuicserver::Server> server;
  (void)link_->peer.Run([&] {
    tuicserver::Server::Options o;
    o.address = peer;
    o.port = 8443;
    o.cert_file = certs_.cert_file;
    o.key_file = certs_.key_file;
    o.users = {{kUuid, kPassword}};
    auto s = tuicserver::Server::Start(o);
    if (s) server = std::move(*s);
  });
  ASSERT_TRUE(server);
  std::string body;
  for (int i = 0; body.size() < (384u << 10); ++i) body += "line " + std::to_string(i) + "\n";
  for (TuicUdpRelay relay : {TuicUdpRelay::kNative, TuicUdpRelay::kQuic}) {
    SCOPED_TRACE(std::string(json::EnumName(relay)));
    OutboundConfig o;
    o.type = "tuic";
    TuicSettings s;
    s.server = {peer.String(), 8443};
    s.uuid = kUuid;
    s.password = base::Secret(kPassword);
    s.congestion = TuicCongestion::kBbr;
    s.udp_relay = relay;
    s.tls.enabled = true;
    s.tls.server_name = "test.example";
    o.settings = s;
    tuic_ = Maker();
    ASSERT_FALSE(startEngine(datapath::testing::builderConfig(o, peer.String())));
    // The HTTPS body only once: its streams do not depend on the relay mode.
    if (relay == TuicUdpRelay::kNative) {
      const auto [got4, got6] = fetchFromBoth(8080, body);
      EXPECT_EQ(got4.size(), body.size());
      EXPECT_TRUE(got4 == body) << got4.substr(0, 200);
      EXPECT_EQ(got6.size(), body.size());
      EXPECT_TRUE(got6 == body) << got6.substr(0, 200);
    }
    const std::vector<std::string> sent = {"a", std::string(1200, 'b')};
    for (const base::IpAddress& to : {peer, peer6_}) {
      SCOPED_TRACE(to.String());
      EXPECT_EQ(
          datapath::testing::echoWithRetries(link_->client, engine_->TunIndex(), {to, 7007}, sent),
          sent);
    }
    EXPECT_FALSE(engine_->CloseAndWait());
    engine_.reset();
  }
  EXPECT_EQ(server->Refused(), 0);
  EXPECT_GT(impaired_->Stats(netns::Direction::kToPeer).dropped, 0u);  // the loss did hit
  EXPECT_GT(impaired_->Stats(netns::Direction::kToClient).dropped, 0u);
}

}  // namespace
}  // namespace quilo::tuic
