// The traffic proof over the real engine: a client namespace runs the engine and its TUN (every
// connection out through the direct outbound), a peer namespace holds 1.1.1.1 with a DNS server
// and an HTTPS server that answers, stalls or stays silent as each case asks.
#include "service/engine/proof.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ssl_socket.h"
#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/engine.h"
#include "service/engine/errors.h"
#include "service/engine/proof_bound.h"
#include "service/engine/proof_failure.h"
#include "testing/fakedns/fake_dns.h"
#include "testing/peers/peers.h"

namespace quilo::engine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTun = "qp0";
constexpr const char* kHost = "check.test";
const base::IpAddress kNameServer = base::IpAddress::V4({1, 1, 1, 1});

// An HTTPS server for one connection at a time: it answers with the bytes it was given, or
// stalls before the handshake, or reads the request and never answers.
class ScriptedServer {
 public:
  enum class Mode { kAnswer, kStallTls, kNoHeaders };

  static base::Result<std::unique_ptr<ScriptedServer>> Start(const peers::Netns& ns,
                                                             const base::IpAddress& address,
                                                             const peers::Certificates& certs) {
    std::unique_ptr<ScriptedServer> s(new ScriptedServer());
    auto ctx = peers::ServerTlsContext(certs.cert_file, certs.key_file);
    if (!ctx) return base::Fail(ctx.error());
    s->ssl_ctx_ = static_cast<SSL_CTX*>(*ctx);
    base::Error err;
    (void)ns.Run([&] {
      auto l = socket::Listener::Listen(address, 0);
      if (!l) err = l.error();
      if (l) s->listener_ = std::move(*l);
    });
    if (err) return base::Fail(err);
    s->thread_ = std::thread([self = s.get()] { self->serve(); });
    return s;
  }

  ~ScriptedServer() {
    stop();
    listener_.Shutdown();
    thread_.join();
    for (std::thread& t : handlers_) t.join();
    SSL_CTX_free(ssl_ctx_);
  }

  uint16_t port() const { return listener_.port(); }

  // How the next connections are served; hook runs before an answer is sent.
  void Set(Mode mode, std::string answer = "", std::function<void()> hook = {}) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    answer_ = std::move(answer);
    hook_ = std::move(hook);
  }

  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  std::string last_peer() const {
    std::lock_guard lock(mu_);
    return last_peer_;
  }

 private:
  ScriptedServer() = default;

  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (socket::Conn* c : current_) c->Abort();
    stop_.cancel();
  }

  // Each connection is served on a thread of its own, so one held by a stalling mode until the
  // client's close has come back through the tunnel never delays the next case's connection.
  void serve() {
    for (;;) {
      auto a = listener_.Accept();
      if (!a) return;
      auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
      Mode mode;
      std::string answer;
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        current_.push_back(conn.get());
        mode = mode_;
        answer = answer_;
        hook = hook_;
        last_peer_ = a->peer.ip.String();
      }
      ++connections_;
      handlers_.emplace_back([this, conn, mode, answer, hook] {
        handle(*conn, mode, answer, hook);
        std::lock_guard lock(mu_);
        std::erase(current_, conn.get());
      });
    }
  }

  void handle(socket::Conn& conn, Mode mode, const std::string& answer,
              const std::function<void()>& hook) {
    if (mode == Mode::kStallTls) {
      // Held, its bytes unread, until the client goes away.
      uint8_t sink[2048];
      for (;;) {
        auto n = conn.Read(sink);
        if (!n || *n == 0) return;
      }
    }
    SSL* ssl = SSL_new(ssl_ctx_);
    if (ssl == nullptr || !base::SslSetSocket(ssl, conn.handle()) || SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      last_request_ = request;
    }
    ++requests_;
    if (mode == Mode::kNoHeaders) {
      SSL_read(ssl, buf, sizeof buf);  // until the client goes away
    } else {
      if (hook) hook();
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ssl_ctx_ = nullptr;
  socket::Listener listener_;
  std::thread thread_;
  base::WithCancelResult stop_ = base::WithCancel(base::Context::Background());
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<socket::Conn*> current_;  // connections being served, aborted by stop
  std::vector<std::thread> handlers_;    // touched by the accepting thread and the destructor
  Mode mode_ = Mode::kAnswer;
  std::string answer_;
  std::function<void()> hook_;
  std::string last_request_;
  std::string last_peer_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

// Everything into the TUN goes out through the direct outbound, pinned to the veth.
datapath::RunConfig tunnelConfig() {
  datapath::RunConfig c;
  datapath::TunConfig t;
  t.name = kTun;
  t.addresses = {{*base::IpAddress::Parse("172.19.0.1"), 30},
                 {*base::IpAddress::Parse("fdfe:dcba:9876::1"), 126}};
  t.mtu = 9000;
  t.auto_route = true;
  c.tun = t;
  c.final_outbound = "direct";
  c.auto_detect_interface = true;
  datapath::OutboundConfig direct;
  direct.type = "direct";
  direct.tag = "direct";
  c.outbounds = {direct};
  return c;
}

class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto link = peers::MakeLink();
    ASSERT_TRUE(link) << link.error().Text();
    link_ = std::make_unique<netns::PeerLink>(std::move(*link));
    // The public resolver's address exists only here, in the peer namespace.
    ASSERT_TRUE(peers::Sh(link_->peer, "ip addr add 1.1.1.1/32 dev lo"));
    (void)link_->peer.Run([&] {
      auto d = fakedns::Server::Start(kNameServer, 53);
      ASSERT_TRUE(d) << d.error().Text();
      dns_ = std::move(*d);
    });
    ASSERT_TRUE(dns_);
    dns_->Add(kHost, link_->peer_address);
    auto dir = tempdir::TempDir::Make("quilo-proof-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<peers::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {link_->peer_address}, kHost);
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    auto server = ScriptedServer::Start(link_->peer, link_->peer_address, certs_);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    (void)link_->client.Run([&] {
      auto e = datapath::Engine::Start(base::Context::Background(), tunnelConfig());
      ASSERT_TRUE(e) << e.error().Text();
      engine_ = std::move(*e);
    });
    ASSERT_TRUE(engine_);
  }

  void TearDown() override {
    if (engine_) {
      EXPECT_FALSE(engine_->CloseAndWait());
    }
    server_.reset();
  }

  ProofOptions options(std::chrono::milliseconds budget = 10s) const {
    ProofOptions o;
    o.url = "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) +
            std::string(kConnectivityCheckPath);
    o.budget = budget;
    o.ca_file = certs_.ca_file;
    return o;
  }

  // One proof from the client namespace over the TUN.
  base::Error prove(const ProofOptions& o) { return prove(o, kTun, engine_->TunIndex()); }
  // One proof from the client namespace over the interface (name, index).
  base::Error prove(const ProofOptions& o, const std::string& name, uint32_t index) {
    base::Error err;
    (void)link_->client.Run(
        [&] { err = ProveBoundInterface(base::Context::Background(), name, index, o); });
    return err;
  }

  std::unique_ptr<netns::PeerLink> link_;
  std::unique_ptr<fakedns::Server> dns_;
  std::unique_ptr<peers::TempDir> dir_;
  peers::Certificates certs_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<datapath::Engine> engine_;
};

std::string stageOf(const base::Error& err) {
  if (!err) return "proved";
  const std::optional<ProofStage> stage = ProofStageOf(err);
  if (!stage) return "no stage: " + err.Text();
  return std::string(json::EnumName(*stage));
}

TEST_F(ProofTest, A204WithoutBodyProvesOverTheTunnel) {
  server_->Set(ScriptedServer::Mode::kAnswer, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(stageOf(prove(options())), "proved");
  // The name was asked of 1.1.1.1 (both families), and the request is the one expected.
  EXPECT_EQ(dns_->udp_queries(), 2);
  EXPECT_EQ(server_->connections(), 1);
  EXPECT_EQ(server_->last_request(),
            "GET /api/mobile/v1/connectivity-check HTTP/1.1\r\nHost: check.test:" +
                std::to_string(server_->port()) +
                "\r\nUser-Agent: Quilo\r\nCache-Control: no-cache, no-store\r\n"
                "Connection: close\r\n\r\n");
  // It left through the engine's direct outbound, from the client's veth address.
  EXPECT_EQ(server_->last_peer(), link_->client_address.String());
}

TEST_F(ProofTest, AnswersOtherThanAnEmpty204AreInvalid) {
  const std::string port = std::to_string(server_->port());
  const std::pair<const char*, std::string> cases[] = {
      {"200 with an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"204 with one body byte", "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nx"},
      {"302 to the same check",
       "HTTP/1.1 302 Found\r\nLocation: https://check.test:" + port +
           "/api/mobile/v1/connectivity-check\r\nContent-Length: 0\r\n\r\n"},
  };
  int requests = 0;
  for (const auto& [what, answer] : cases) {
    server_->Set(ScriptedServer::Mode::kAnswer, answer);
    EXPECT_EQ(stageOf(prove(options())), "response_invalid") << what;
    // One request each: the redirect is not followed.
    EXPECT_EQ(server_->requests(), ++requests) << what;
  }
}

TEST_F(ProofTest, EachStageFailsAtItsOwnDeadlineOrCause) {
  using Mode = ScriptedServer::Mode;
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string stage;
    bool deadline = true;  // run with a shortened budget
    bool trusted = true;   // the test CA is given
  };
  const Case cases[] = {
      {"DNS silent", [&] { dns_->SetMode(fakedns::Mode::kSilent); }, "dns_deadline"},
      {"TLS stalled", [&] { server_->Set(Mode::kStallTls); }, "tls_deadline"},
      {"headers never sent", [&] { server_->Set(Mode::kNoHeaders); }, "response_deadline"},
      {"no such name", [&] { dns_->SetMode(fakedns::Mode::kNameError); }, "dns_failed", false},
      {"A answered, AAAA server failure",
       [&] { dns_->SetModeFor(28, fakedns::Mode::kServerFailure); }, "dns_failed", false},
      {"certificate not trusted", [] {}, "https_failed", false, false},
  };
  // The steps before the one that stalls must finish inside the budget; on a loaded machine
  // 300 ms may not be enough for them, so a deadline at an earlier step is retried with a
  // longer budget.
  const std::vector<std::string> order = {"dial_deadline", "dns_deadline", "tls_deadline",
                                          "response_deadline"};
  auto earlier = [&](const std::string& got, const std::string& want) {
    auto g = std::find(order.begin(), order.end(), got);
    return g < std::find(order.begin(), order.end(), want);
  };
  for (const Case& c : cases) {
    std::string got;
    for (auto budget : {300ms, 1500ms, 6000ms}) {
      dns_->SetMode(fakedns::Mode::kAnswer);
      dns_->SetModeFor(28, fakedns::Mode::kAnswer);
      server_->Set(Mode::kAnswer, "HTTP/1.1 204 No Content\r\n\r\n");
      c.setup();
      ProofOptions o = options(c.deadline ? budget : 10'000ms);
      if (!c.trusted) o.ca_file.clear();
      got = stageOf(prove(o));
      if (!c.deadline || !earlier(got, c.stage)) break;
    }
    EXPECT_EQ(got, c.stage) << c.what;
  }
}

TEST_F(ProofTest, AnInterfaceMissingAtTheStartFailsBeforeAnySocket) {
  const uint32_t index = engine_->TunIndex();
  const std::pair<std::string, uint32_t> cases[] = {
      {"", index}, {kTun, 0}, {"qp9", index}, {kTun, index + 100}};
  for (const auto& [name, idx] : cases) {
    EXPECT_EQ(stageOf(prove(options(), name, idx)), "interface_missing") << name << " " << idx;
  }
  EXPECT_EQ(dns_->udp_queries(), 0);
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(ProofTest, AnInterfaceGoneBeforeTheFinalCheckFailsTheAnswer) {
  server_->Set(ScriptedServer::Mode::kAnswer, "HTTP/1.1 204 No Content\r\n\r\n");
  ProofOptions o = options();
  o.before_final_check = [&] {
    ASSERT_TRUE(peers::Sh(link_->client, std::string("ip link del ") + kTun));
  };
  EXPECT_EQ(stageOf(prove(o)), "response_invalid");
  EXPECT_EQ(server_->requests(), 1);
}

TEST_F(ProofTest, SocketsThatCannotBeBoundFailWithBindFailed) {
  // Interfaces that exist under their name and index but cannot carry the proof: one whose
  // index is beyond what an IPv4 socket can be pinned to, one that is down.
  ASSERT_TRUE(peers::Sh(link_->client,
                        "ip link add prf0 index 16777216 type veth peer name prf0p && "
                        "ip link set prf0 up && ip link set prf0p up && "
                        "ip link add prf1 type veth peer name prf1p"));
  auto down = link_->client.IfIndex("prf1");
  ASSERT_TRUE(down);
  const std::pair<std::string, uint32_t> cases[] = {{"prf0", 16'777'216},
                                                    {"prf1", static_cast<uint32_t>(*down)}};
  for (const auto& [name, idx] : cases) {
    EXPECT_EQ(stageOf(prove(options(), name, idx)), "bind_failed") << name;
  }
  EXPECT_EQ(dns_->udp_queries(), 0);
}

TEST_F(ProofTest, TheSocketHookPinsAndRechecksTheInterface) {
  ASSERT_TRUE(peers::Sh(link_->client, "ip link add prf2 type veth peer name prf2p && "
                                       "ip link set prf2 up && ip link set prf2p up"));
  (void)link_->client.Run([&] {
    auto index = netif::IndexByName("prf2");
    ASSERT_TRUE(index);
    base::SocketHook hook = ProofSocketHook("prf2", *index);
    auto first = socket::UdpSocket::Bind(base::IpAddress::V4({127, 0, 0, 1}), 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(hook(first->handle()));
    EXPECT_EQ(netif::SocketInterface(first->handle()).value_or(0), *index);

    ASSERT_TRUE(peers::Sh(link_->client, "ip link del prf2"));
    auto second = socket::UdpSocket::Bind(base::IpAddress::V4({127, 0, 0, 1}), 0);
    ASSERT_TRUE(second);
    EXPECT_EQ(stageOf(hook(second->handle())), "interface_changed");
    EXPECT_EQ(netif::SocketInterface(second->handle()).value_or(1), 0u);
  });
}

TEST_F(ProofTest, CancellingTheCallersContextEndsTheProofAsDeadline) {
  dns_->SetMode(fakedns::Mode::kSilent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const uint32_t index = engine_->TunIndex();
  base::Error err;
  std::jthread proof = link_->client.Start(
      [&, ctx = ctx] { err = ProveBoundInterface(ctx, kTun, index, options()); });
  ASSERT_TRUE(dns_->WaitForUdpQueries(1));
  cancel();
  proof.join();
  EXPECT_EQ(stageOf(err), "deadline");
}

// The production proof asks 1.1.1.1 for the web origin's name; here that is the peer's DNS
// server, which does not know it.
TEST_F(ProofTest, TheNativeProofAsks1111ForTheWebOrigin) {
  base::Error err;
  const uint32_t index = engine_->TunIndex();
  (void)link_->client.Run(
      [&] { err = ProveNativeInterface(base::Context::Background(), kTun, index); });
  EXPECT_EQ(stageOf(err), "dns_failed");
  EXPECT_GE(dns_->udp_queries(), 1);
  EXPECT_EQ(ProofFailureCode(err), "traffic_dns_failed");
}

}  // namespace
}  // namespace quilo::engine
