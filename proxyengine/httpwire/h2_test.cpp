/*
 * Runs H2Client against a live peer on loopback and checks what both ends see. Tests on the
 * fixture call startPeer first, because options() reads the port and roots it leaves behind; the
 * peer's script then picks an answer from the request path. RoundTrip returns the response head
 * and its body is read and closed separately. Where the outcome shows only on the peer's side,
 * waitPeer waits for its counters, and Dials() tells whether a connection was reused.
 */
#include "proxyengine/httpwire/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/fake_clock.h"
#include "testing/httppeer/httppeer.h"
#include "testing/testca/testca.h"

namespace quilo::httpwire {
namespace {

using namespace std::chrono_literals;

const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");

// A test CA, a peer serving with its certificate on loopback, and clients that trust it.
class H2Fixture : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave through a plain return. The leaf is issued for
  // peer.test, the same name options() sets as server_name, and only this CA goes into roots_.
  void startPeer(httppeer::Script script) {
    auto ca = testca::TestCA::Make();
    ASSERT_TRUE(ca.has_value());
    auto leaf = ca->IssueServer({"peer.test"});
    ASSERT_TRUE(leaf.has_value());
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_TRUE(roots_->AddPem(ca->cert_pem()).ok());
    httppeer::Peer::Options o;
    o.address = kLoopback;
    o.cert_pem = leaf->cert_pem;
    o.key_pem = leaf->key_pem;
    o.script = std::move(script);
    auto peer = httppeer::Peer::Start(std::move(o));
    ASSERT_TRUE(peer.has_value());
    peer_ = std::move(*peer);
  }

  H2Options options() {
    datapath::TlsSettings tls;
    tls.server_name = "peer.test";
    tls.roots = roots_;
    // Copied out so that the dial function holds a plain number and not the fixture; it runs again
    // for every redial.
    const uint16_t port = peer_->port();
    H2Options o;
    o.dial = TlsDial(
        [port](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
          auto conn = socket::DialTcp(ctx, kLoopback, port);
          if (!conn) return base::Fail(conn.error());
          return std::make_unique<datapath::SocketStream>(std::move(*conn));
        },
        tls);
    return o;
  }

  Request get(std::string path = "/") {
    Request r;
    r.authority = "peer.test";
    r.path = std::move(path);
    return r;
  }

  // The 60 s limit on the real clock turns a condition that never comes into an error instead of a
  // hung test, even where the client itself runs on a fake clock.
  base::Error waitPeer(const std::function<bool(const httppeer::Peer::Counts&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 60s);
    base::Error err = peer_->WaitFor(ctx, pred);
    cancel();
    return err;
  }

  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<httppeer::Peer> peer_;
};

// A read of 0 bytes is the end of the body. On a failure the bytes read so far are returned and
// *err is set; without err, a broken body looks just like a short one. A clean end leaves *err
// untouched.
std::string readAll(Body& body, base::Error* err = nullptr) {
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// A request body of size pattern bytes made as it is read, ending with its size.
class PatternBody final : public Body {
 public:
  explicit PatternBody(uint64_t size) : size_(size) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_.load()) return base::Fail(ErrClosedPipe);
    // Once size_ bytes are out this is 0, which readers take as the end. A size of 10 read through
    // an 8-byte buffer gives 8, then 2, then 0.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - pos_));
    // Each byte depends only on its offset, so the receiver can check it without a copy: offsets
    // 0, 1 and 2 give 0, 131 and 262 % 251 = 11. The pattern repeats every 251 bytes, which does
    // not divide power-of-two chunk sizes, so a lost or swapped chunk of such a size shows up.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((pos_ + i) * 131 % 251);
    pos_ += n;
    return n;
  }
  // Close can come from another thread than Read, hence the atomics; pos_ is touched by Read alone
  // and stays plain. Every call is counted, repeated ones too.
  base::Error Close() override {
    closed_.store(true);
    closes_.fetch_add(1);
    return {};
  }
  int closes() const { return closes_.load(); }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};
};

// A request body whose Read blocks until Close.
class BlockingBody final : public Body {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    // The predicate also covers a Close that came first: closed_ is then already true and Read
    // fails at once instead of sleeping for good.
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail(ErrClosedPipe);
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(H2Version, Decision) {
  struct Case {
    bool reality, tls;
    std::vector<std::string> alpn;
    Version want;
  };
  // Reality gives HTTP/2 even when ALPN asks for http/1.1, and no TLS gives 1.1 even when it asks
  // for h2. With TLS alone, a lone http/1.1 or h3 is followed, while an empty list or h3 beside h2
  // ends at HTTP/2.
  const Case cases[] = {
      {true, true, {"http/1.1"}, Version::k2},   {false, false, {"h2"}, Version::k11},
      {false, true, {"http/1.1"}, Version::k11}, {false, true, {"h3"}, Version::k3},
      {false, true, {"h2"}, Version::k2},        {false, true, {}, Version::k2},
      {false, true, {"h3", "h2"}, Version::k2},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideVersion(c.reality, c.tls, c.alpn), c.want);
  EXPECT_EQ(VersionText(Version::k3), "3");
}

TEST_F(H2Fixture, AnswersReusesTheConnectionAndReportsIt) {
  startPeer([](const httppeer::Request& r) {
    return httppeer::Answer{.headers = {{"X-Path", r.path}}, .body = "body of " + r.path};
  });
  H2Client client(options());
  std::vector<ConnInfo> got;
  std::vector<base::Error> wrote;
  // Guards got and wrote, since the trace callbacks may run on a thread of the client's.
  std::mutex mu;
  auto trace = std::make_shared<ClientTrace>();
  trace->got_conn = [&](const ConnInfo& info) {
    std::lock_guard lock(mu);
    got.push_back(info);
  };
  trace->wrote_request = [&](const base::Error& e) {
    std::lock_guard lock(mu);
    wrote.push_back(e);
  };
  auto ctx = base::WithValue(base::Context::Background(), kClientTraceKey,
                             std::shared_ptr<const ClientTrace>(trace));
  // The first body is read to its end and closed before the second request starts, so the two
  // never overlap and one connection can serve both.
  for (const char* path : {"/one", "/two"}) {
    auto response = client.RoundTrip(ctx, get(path));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    // The script sets X-Path, but HTTP/2 carries field names in lower case, so the lookup uses
    // that form.
    EXPECT_EQ(FindHeader(response->headers, "x-path"), path);
    EXPECT_EQ(readAll(*response->body), std::string("body of ") + path);
    EXPECT_TRUE(response->body->Close().ok());
  }
  EXPECT_EQ(client.Dials(), 1);
  EXPECT_EQ(peer_->Connections(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].reused);
  EXPECT_TRUE(got[1].reused);
  EXPECT_EQ(got[0].remote.port, peer_->port());
  EXPECT_EQ(got[0].remote.ip, kLoopback);
  EXPECT_NE(got[0].local.port, 0);
  ASSERT_EQ(wrote.size(), 2u);
  EXPECT_TRUE(wrote[0].ok());
}

TEST_F(H2Fixture, EchoesOneHundredMebibytesFullDuplex) {
  startPeer(
      [](const httppeer::Request&) { return httppeer::Answer{.action = httppeer::Action::kEcho}; });
  H2Client client(options());
  constexpr uint64_t kSize = 100ull << 20;
  // Kept in a shared_ptr of its own so that closes() can still be asked after the request has been
  // moved away.
  auto body = std::make_shared<PatternBody>(kSize);
  Request r = get("/echo");
  r.method = "POST";
  r.body = body;
  // The response head comes before the upload ends: both directions run at once.
  auto response = client.RoundTrip(base::Context::Background(), std::move(r));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  uint64_t total = 0;
  bool same = true;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = response->body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    for (size_t i = 0; i < *n && same; ++i) {
      // total + i is the offset in the whole stream, whatever sizes the reads come in. The first
      // mismatch clears same for good, which gives one failure at the end rather than millions.
      same = buf[i] == static_cast<uint8_t>((total + i) * 131 % 251);
    }
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
  EXPECT_TRUE(response->body->Close().ok());
  // At least once, not exactly once: the client must let go of the body but may close it again.
  EXPECT_GE(body->closes(), 1);
}

TEST_F(H2Fixture, CancellingAStreamSendsRstStreamAndKeepsTheConnection) {
  startPeer([](const httppeer::Request& r) {
    if (r.path == "/stall") return httppeer::Answer{.action = httppeer::Action::kStall};
    return httppeer::Answer{.body = std::string(1 << 20, 'x')};
  });
  H2Client client(options());
  {
    // The context ends while the answer is awaited.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels only after the peer has counted the request, so that the cancel meets a stream
    // already on the wire and a reset has to be sent for it.
    std::thread canceller([&, cancel = cancel] {
      (void)waitPeer([](const auto& c) { return c.requests >= 1; });
      cancel();
    });
    auto response = client.RoundTrip(ctx, get("/stall"));
    // Joined before the assertions, because leaving the scope with a joinable thread would
    // terminate the program.
    canceller.join();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), base::ErrCanceled);
    ASSERT_TRUE(waitPeer([](const auto& c) { return c.cancel_resets >= 1; }).ok());
  }
  {
    // The response body is closed before its end.
    auto response = client.RoundTrip(base::Context::Background(), get("/big"));
    ASSERT_TRUE(response.has_value());
    // Ten bytes out of 1 MiB leave the response unfinished, so Close has to reset the stream
    // rather than just let it end.
    uint8_t buf[10];
    ASSERT_TRUE(response->body->Read(buf).has_value());
    EXPECT_TRUE(response->body->Close().ok());
    EXPECT_EQ(response->body->Read(buf).error(), ErrClosedPipe);
    // The counter runs over the whole test: the first block brought it to 1, so this block's reset
    // makes it 2.
    ASSERT_TRUE(waitPeer([](const auto& c) { return c.cancel_resets >= 2; }).ok());
  }
  // The script knows only /stall, so /small gets the full 1 MiB too. Reading all of it shows that
  // the connection still carries data after two resets.
  auto again = client.RoundTrip(base::Context::Background(), get("/small"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(readAll(*again->body).size(), 1u << 20);
  EXPECT_EQ(client.Dials(), 1);
}

TEST_F(H2Fixture, PeerFaults) {
  startPeer([](const httppeer::Request& r) {
    if (r.path == "/reset") return httppeer::Answer{.action = httppeer::Action::kReset};
    if (r.path == "/bad") return httppeer::Answer{.action = httppeer::Action::kBadFrame};
    if (r.path == "/flow") return httppeer::Answer{.action = httppeer::Action::kFlowOverflow};
    return httppeer::Answer{};
  });
  H2Client client(options());
  // A reset stream fails alone; the connection goes on.
  auto reset = client.RoundTrip(base::Context::Background(), get("/reset"));
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(base::Is(reset.error(), ErrStreamReset)) << reset.error().Text();
  ASSERT_TRUE(client.RoundTrip(base::Context::Background(), get("/")).has_value());
  EXPECT_EQ(client.Dials(), 1);
  // A malformed frame and a flow-control violation each end their connection with a protocol
  // error; the next request dials again.
  int dials = 1;
  for (const char* path : {"/bad", "/flow"}) {
    SCOPED_TRACE(path);
    auto broken = client.RoundTrip(base::Context::Background(), get(path));
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(base::Is(broken.error(), ErrH2Protocol)) << broken.error().Text();
    auto next = client.RoundTrip(base::Context::Background(), get("/"));
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    // The count rises by one per fault: 2 after /bad and 3 after /flow. Checking it after the good
    // request proves that the broken connection was not used again.
    EXPECT_EQ(client.Dials(), ++dials);
  }
}

TEST_F(H2Fixture, IdleConnectionIsClosedAfterTheTimeout) {
  startPeer(nullptr);
  // Declared before the client so that it is destroyed after it; the options keep only a pointer
  // to the clock.
  base::FakeClock clock;
  H2Options o = options();
  o.clock = &clock;
  o.idle_timeout = 30s;
  H2Client client(o);
  auto response = client.RoundTrip(base::Context::Background(), get("/"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(readAll(*response->body), "");
  EXPECT_TRUE(response->body->Close().ok());
  // The connection must be seen open first, or the later wait for open == 0 could pass without any
  // close. The body has been read and closed by now, so no stream keeps the connection busy.
  ASSERT_TRUE(waitPeer([](const auto& c) { return c.open == 1; }).ok());
  // One second past the 30 s idle timeout, with no real waiting.
  clock.Advance(31s);
  ASSERT_TRUE(waitPeer([](const auto& c) { return c.open == 0; }).ok());
  ASSERT_TRUE(client.RoundTrip(base::Context::Background(), get("/")).has_value());
  EXPECT_EQ(client.Dials(), 2);
}

TEST_F(H2Fixture, CloseAndWaitEndsStreamsAndClosesRequestBodies) {
  startPeer([](const httppeer::Request&) {
    return httppeer::Answer{.action = httppeer::Action::kStall};
  });
  auto client = std::make_unique<H2Client>(options());
  auto body = std::make_shared<BlockingBody>();
  std::thread requester([&] {
    Request r = get("/up");
    r.method = "POST";
    // Its Read returns only after Close, so the upload can't end by itself: with the peer stalling
    // as well, both directions are stuck until the client is closed.
    r.body = body;
    auto response = client->RoundTrip(base::Context::Background(), std::move(r));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), ErrClientClosed);
  });
  // Without this wait CloseAndWait could run before the request starts, and no open stream would
  // be tested.
  ASSERT_TRUE(waitPeer([](const auto& c) { return c.requests >= 1; }).ok());
  EXPECT_TRUE(client->CloseAndWait().ok());
  requester.join();
  ASSERT_TRUE(waitPeer([](const auto& c) { return c.open == 0; }).ok());
  auto after = client->RoundTrip(base::Context::Background(), get("/"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), ErrClientClosed);
  // Still 1: a closed client refuses the request without dialing.
  EXPECT_EQ(client->Dials(), 1);
}

}  // namespace
}  // namespace quilo::httpwire
