/*
 * Exercises the Reality client and the browser-shaped TLS 1.3 client from the outside in. The
 * fixtures bring up loopback peers, and a recording transport between client and socket lets a
 * test check what left the client even after a failed handshake has destroyed the connection. In
 * the Reality fixture, accepted hellos are relayed to an echo server and the others are passed to
 * a camouflage HTTPS site, with the server's counters telling the two paths apart. Scripted
 * transports feed fixed bytes where a live server would not produce the malformed input. The
 * remaining tests take the hello builder and parser, the session id sealing and the record reader
 * on their own.
 */
#include "proxyengine/reality/reality.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/fake_clock.h"
#include "proxyengine/reality/auth.h"
#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/record.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"
#include "testing/realityserver/realityserver.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::reality {
namespace {

using namespace std::chrono_literals;

// The span points into s and copies nothing, so the characters must outlive its use; a temporary
// string lasts to the end of the full expression it is passed in.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a Tap saw, kept apart from it: the Tap goes with the connection.
struct TapLog {
  // Guards written, which the test may read while the connection writes. The corrupt flag is
  // atomic instead, so a read can test and clear it without taking this lock.
  std::mutex mu;
  std::string written;
  std::atomic<bool> corrupt{false};
  // The copy is made while the lock is held, so the caller gets a stable snapshot even if more
  // writes follow.
  std::string Written() {
    std::lock_guard lock(mu);
    return written;
  }
  // The next read's last byte is flipped (inside a record's ciphertext or tag).
  void Corrupt() { corrupt = true; }
};

// A transport over another that records what was written and can hand out reads and take writes
// a byte at a time, or spoil a read.
class Tap final : public Transport {
 public:
  Tap(std::unique_ptr<Transport> inner, bool bytewise, std::shared_ptr<TapLog> log)
      : inner_(std::move(inner)), bytewise_(bytewise), log_(std::move(log)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A one-byte view makes the inner transport return at most one byte, which forces the client
    // to reassemble headers and bodies across reads. An empty buffer is left alone because
    // first(1) on it would be undefined.
    if (bytewise_ && !buf.empty()) buf = buf.first(1);
    auto n = inner_->Read(buf);
    // The flag is tested last, so a failed read or the end of the stream leaves it set for a later
    // read that does bring bytes. exchange clears it in the same step, which limits the damage to
    // one read per Corrupt call.
    if (n && *n > 0 && log_->corrupt.exchange(false)) buf[*n - 1] ^= 0x40;
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    {
      // Bytes are logged before they are sent, so the log also holds data whose write then fails.
      // The lock covers only the append, and a slow peer cannot block Written.
      std::lock_guard lock(log_->mu);
      log_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    if (!bytewise_) return inner_->Write(data);
    for (size_t i = 0; i < data.size(); ++i) {
      // An Error converts to true when it holds a failure, so the first failed byte stops the loop
      // and is reported.
      if (base::Error err = inner_->Write(data.subspan(i, 1))) return err;
    }
    return {};
  }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<Transport> inner_;
  bool bytewise_;
  std::shared_ptr<TapLog> log_;
};

// The records in bytes, as (type, body length).
std::vector<std::pair<int, size_t>> recordsOf(std::string_view b) {
  std::vector<std::pair<int, size_t>> out;
  // A header is one type byte, two version bytes and a big-endian length: 16 03 03 00 05 gives
  // (22, 5). The casts to uint8_t keep bytes of 0x80 and above from being sign-extended. Fewer
  // than five trailing bytes are ignored.
  while (b.size() >= 5) {
    size_t len = static_cast<uint8_t>(b[3]) << 8 | static_cast<uint8_t>(b[4]);
    out.emplace_back(static_cast<uint8_t>(b[0]), len);
    // A record cut short is still listed with its declared length; the clamp keeps remove_prefix
    // within the view, and the loop then ends.
    b.remove_prefix(std::min(b.size(), 5 + len));
  }
  return out;
}

// After the hello, at most a change_cipher_spec and one alert (sealed: 2 + 1 + 16 bytes, or 2
// in the clear): nothing a peer could read as data.
void expectOnlyHelloAndAlert(const std::string& written) {
  auto records = recordsOf(written);
  // A failed ASSERT leaves only this helper and the calling test runs on. Here it protects the
  // access to records[0].
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].first, 22);
  size_t alerts = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    const auto [type, len] = records[i];
    // Type 20 is change_cipher_spec, which carries no data and is not counted towards the alert
    // limit.
    if (type == 20) continue;
    EXPECT_TRUE((type == 23 && len == 19) || (type == 21 && len == 2)) << type << " " << len;
    ++alerts;
  }
  EXPECT_LE(alerts, 1u);
}

// An echo server on loopback: each connection's bytes go back until it ends.
class Echo {
 public:
  Echo() {
    // Port 0 lets the system choose a free port, which port() reports afterwards.
    auto l = socket::Listener::Listen(*base::IpAddress::Parse("127.0.0.1"), 0);
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto a = listener_.Accept();
        if (!a) return;
        std::lock_guard lock(mu_);
        // The socket is shared between its echo thread and conns_, so the destructor can abort it
        // while the thread is still blocked in a read.
        auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (conn->Write(std::span(buf).first(*n))) break;
          }
          // Passes the end of the stream back once the client has half-closed, which is what a
          // test waiting for a zero-length read depends on.
          conn->CloseWrite();
        });
      }
    });
  }
  // The order matters: shutting the listener down ends the accept loop, and once that thread is
  // joined no connection can be added. Aborting the sockets then releases echo threads blocked in
  // a read, so that their joins return.
  ~Echo() {
    listener_.Shutdown();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Abort();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  socket::Listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<socket::Conn>> conns_;
  std::vector<std::thread> threads_;
};

const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");
const std::string kShortId = std::string("\x0a\x0b\x0c\x0d", 4);

// Fixture with a camouflage site, an echo backend and, once startServer is called, a Reality
// server in front of both. Each test calls startServer itself so that it can choose a fault.
class RealityTest : public ::testing::Test {
 protected:
  // The target has to be running before startServer, which reads its port. A failed ASSERT here
  // makes the framework skip the test body, so tests may use these members unchecked.
  void SetUp() override {
    auto ns = netns::NetNamespace::OfCallingThread();
    ASSERT_TRUE(ns);
    ns_ = std::make_unique<netns::NetNamespace>(std::move(*ns));
    auto dir = tempdir::TempDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<tempdir::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {kLoopback}, "camouflage.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    peers::HttpsServer::Options t;
    t.address = kLoopback;
    t.cert_file = certs->cert_file;
    t.key_file = certs->key_file;
    auto target = peers::HttpsServer::Start(*ns_, t);
    ASSERT_TRUE(target) << target.error().Text();
    target_ = std::move(*target);
    auto keys = GenerateKeyPair();
    ASSERT_TRUE(keys);
    keys_ = *keys;
  }

  // Starts a server that knows keys_ and accepts two short ids, kShortId and the empty one.
  // Accepted connections go to the echo server without a second TLS layer, and the others to the
  // camouflage site.
  void startServer(realityserver::Fault fault = realityserver::Fault::kNone) {
    realityserver::Server::Options o;
    o.address = kLoopback;
    o.private_key = keys_.private_key;
    o.short_ids = {kShortId, ""};
    // The server holds a pointer, so advancing server_clock_ after the start still changes the
    // time against which it judges claims.
    o.clock = &server_clock_;
    o.target_address = kLoopback;
    o.target_port = target_->port();
    o.backend_address = kLoopback;
    o.backend_port = echo_.port();
    o.backend_tls = false;
    o.fault = fault;
    auto s = realityserver::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  // A set of options the server accepts; tests alter one part of it to provoke a refusal. The
  // client has its own clock, so a skew is made by advancing one of the two.
  Options options() {
    Options o;
    o.server_name = "camouflage.test";
    o.public_key = keys_.public_key;
    o.short_id = kShortId;
    o.fingerprint = "chrome";
    o.clock = &client_clock_;
    return o;
  }

  // A handshake over a fresh loopback connection through a Tap (kept in tap_).
  base::Result<std::unique_ptr<Conn>> dial(const Options& o, bool bytewise = false) {
    auto conn = socket::DialTcp(base::Context::Background(), kLoopback, server_->port());
    if (!conn) return base::Fail(conn.error());
    // A fresh log for each dial keeps earlier connections out of the check. The fixture's share of
    // it outlives the Tap, which a failed handshake destroys.
    tap_ = std::make_shared<TapLog>();
    auto tap = std::make_unique<Tap>(SocketTransport(std::move(*conn)), bytewise, tap_);
    return Conn::Handshake(base::Context::Background(), std::move(tap), o);
  }

  // Writes everything first, then gathers the echo over as many reads as it takes, since one read
  // may return only part of it. The check for a non-zero count stops the loop from spinning if the
  // stream ends early.
  static void expectEcho(Conn& c, const std::string& data) {
    ASSERT_FALSE(c.Write(bytes(data)));
    std::string got;
    std::vector<uint8_t> buf(4096);
    while (got.size() < data.size()) {
      auto n = c.Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_GT(*n, 0u);
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, data);
  }

  // Members are destroyed in reverse order: server_ goes before the clock it points to and before
  // the echo server and target it connects to.
  std::unique_ptr<netns::NetNamespace> ns_;
  std::unique_ptr<tempdir::TempDir> dir_;
  std::unique_ptr<peers::HttpsServer> target_;
  Echo echo_;
  KeyPair keys_;
  base::FakeClock server_clock_;
  base::FakeClock client_clock_;
  std::unique_ptr<realityserver::Server> server_;
  std::shared_ptr<TapLog> tap_;
};

TEST_F(RealityTest, OpensAtOurPeerAndCarriesBytesBothWays) {
  startServer();
  for (bool bytewise : {false, true}) {
    auto c = dial(options(), bytewise);
    ASSERT_TRUE(c) << c.error().Text();
    expectEcho(**c, "first");
    // With at most 16384 bytes of plaintext in a record, 100000 bytes need at least seven.
    expectEcho(**c, std::string(100000, 'x'));  // several records each way
    (*c)->CloseWrite();
    // CloseWrite ends only the sending side. The end travels through the server to the echo server
    // and back, and arrives here as a clean zero rather than an error.
    std::vector<uint8_t> buf(16);
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 0u);
  }
  // One relayed connection for each pass of the loop, and none handed to the camouflage site.
  EXPECT_EQ(server_->Relayed(), 2);
  EXPECT_EQ(server_->Passed(), 0);
}

TEST_F(RealityTest, AnEmptyShortIdAndAnyFingerprintAreAccepted) {
  startServer();
  Options o = options();
  o.short_id.clear();
  o.fingerprint = "firefox";
  o.alpn = {"http/1.1"};
  auto c = dial(o);
  ASSERT_TRUE(c) << c.error().Text();
  expectEcho(**c, "ok");
}

// A hello the peer cannot accept goes to the camouflage site: the client gets that site's real
// certificate, refuses it and sends nothing but an alert.
TEST_F(RealityTest, AHelloThatDoesNotOpenReachesTheTargetAndIsRefused) {
  startServer();
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
  };
  // The clock changes add up, so the order of the cases matters. The third puts the client 61 s
  // ahead; the fourth advances the server by 122 s, which leaves the client 61 s behind. Both are
  // one second outside the 60 s the server allows.
  const Case cases[] = {
      {"wrong public key", [](Options& o) { o.public_key = GenerateKeyPair()->public_key; }},
      {"unknown short id", [](Options& o) { o.short_id = "\x01\x02"; }},
      {"time too late", [this](Options&) { client_clock_.Advance(61s); }},
      {"time too early", [this](Options&) { server_clock_.Advance(122s); }},
  };
  int passed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    c.change(o);
    auto conn = dial(o);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrNotBound)) << conn.error().Text();
    expectOnlyHelloAndAlert(tap_->Written());
    // One server handles all the cases, so the expected count grows by one each time while Opened
    // stays at zero.
    EXPECT_EQ(server_->Passed(), ++passed);
    EXPECT_EQ(server_->Opened(), 0);
  }
  // The hellos reached the target, but the client gave up during the handshake, so no HTTP request
  // followed.
  EXPECT_EQ(target_->Requests(), 0);
}

TEST_F(RealityTest, AClaimJustInsideTheWindowOpens) {
  startServer();
  // The limit is inclusive: exactly 60 s of skew opens, while the 61 s of the test above does not.
  client_clock_.Advance(60s);
  auto c = dial(options());
  ASSERT_TRUE(c) << c.error().Text();
  expectEcho(**c, "edge");
}

TEST_F(RealityTest, APeerThatMisbehavesIsRefusedBeforeAnyByte) {
  struct Case {
    realityserver::Fault fault;
    base::Error want;
  };
  for (const Case& c : {Case{realityserver::Fault::kUnboundCertificate, ErrNotBound},
                        Case{realityserver::Fault::kTls12, ErrDowngrade}}) {
    // Removing the previous server first gives each fault a new one whose counters start at zero.
    server_.reset();
    startServer(c.fault);
    auto conn = dial(options());
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), c.want)) << conn.error().Text();
    expectOnlyHelloAndAlert(tap_->Written());
    // Opened shows that the claim itself was accepted, so the refusal comes from how the server
    // answered and not from the camouflage path. Relayed at zero shows that nothing reached the
    // echo server.
    EXPECT_EQ(server_->Opened(), 1);
    EXPECT_EQ(server_->Relayed(), 0);
  }
}

TEST_F(RealityTest, KeyUpdatesBothWays) {
  startServer(realityserver::Fault::kKeyUpdateEachWrite);  // the peer asks at every write
  auto c = dial(options());
  ASSERT_TRUE(c) << c.error().Text();
  for (int i = 0; i < 5; ++i) {
    expectEcho(**c, "round " + std::to_string(i));
    // Rounds 0, 2 and 4 also ask the peer to change its key; rounds 1 and 3 change only the
    // client's sending key. The echo of the next round proves that both sides still agree on their
    // keys.
    ASSERT_FALSE((*c)->KeyUpdate(i % 2 == 0));
  }
  expectEcho(**c, std::string(40000, 'k'));
}

TEST_F(RealityTest, ASpoiledRecordEndsTheConnection) {
  startServer();
  auto c = dial(options());
  ASSERT_TRUE(c) << c.error().Text();
  expectEcho(**c, "before");
  // Set after the first echo has been read in full, so the damage falls on a later transport read.
  // The write below still succeeds because only incoming bytes are spoiled.
  tap_->Corrupt();
  ASSERT_FALSE((*c)->Write(bytes("after")));
  std::vector<uint8_t> buf(64);
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrRecord)) << n.error().Text();
  // The failure is lasting: after the bad record both directions report an error. Write returns an
  // Error, which is true on failure, while Read returns a Result, which is false.
  EXPECT_TRUE((*c)->Write(bytes("more")));
  EXPECT_FALSE((*c)->Read(buf));
}

// A transport that answers the hello with fixed bytes and records what the client writes;
// blocked reads wait for Abort. Its state outlives it (the connection owns the transport).
class Script final : public Transport {
 public:
  // Shared between the transport and the test, with mu guarding the fields. cv is signalled by
  // Write and Abort, and both Read and WaitWritten wait on it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string answer;
    size_t pos = 0;
    std::string written;
    bool aborted = false;
    std::string Written() {
      std::lock_guard lock(mu);
      return written;
    }
    void WaitWritten() {
      std::unique_lock lock(mu);
      // The condition is checked before sleeping, so a write that came before this call is not
      // missed.
      cv.wait(lock, [&] { return !written.empty(); });
    }
  };
  explicit Script(std::string answer) : s_(std::make_shared<State>()) {
    s_->answer = std::move(answer);
  }
  std::shared_ptr<State> state() const { return s_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    // The answer is held back until the hello has been written, as with a real server. When it is
    // used up the read blocks until Abort and does not report the end of the stream; an empty
    // answer therefore never returns by itself.
    s_->cv.wait(
        lock, [&] { return s_->aborted || (!s_->written.empty() && s_->pos < s_->answer.size()); });
    // An abort wins over answer bytes not yet read.
    if (s_->aborted) return base::Fail(ErrAborted);
    size_t n = std::min(buf.size(), s_->answer.size() - s_->pos);
    std::copy_n(s_->answer.data() + s_->pos, n, buf.data());
    s_->pos += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(s_->mu);
    s_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    s_->cv.notify_all();
    return {};
  }
  void CloseWrite() override {}
  void Abort() override {
    std::lock_guard lock(s_->mu);
    s_->aborted = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

// Frames a body as a plaintext record with version 3.3 and a big-endian length: 16385 bytes give
// 0x40 0x01. The length field has two bytes, so a body must stay below 65536.
std::string record(int type, std::string_view body) {
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8),
                   static_cast<char>(body.size())};
  return r + std::string(body);
}

// Frames a handshake message with a three-byte length: type 2 with the body "abc" becomes 02 00 00
// 03 and the three letters.
std::string message(int type, std::string_view body) {
  std::string m = {static_cast<char>(type), static_cast<char>(body.size() >> 16),
                   static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return m + std::string(body);
}

TEST(RealityScriptTest, MalformedAndOversizedInputEndsTheHandshake) {
  // Version 3.3, 32 random bytes, an empty session id, one cipher suite and null compression: 38
  // bytes without extensions. With no supported_versions extension it is a valid answer that
  // chooses TLS 1.2. The explicit lengths keep the zero bytes in the literals.
  const std::string tls12_hello =
      message(2, std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                     std::string("\xc0\x2b\x00", 3));
  struct Case {
    const char* name;
    std::string answer;
    base::Error want;
  };
  // Sizes sit just past their limits: 0x4101 is 2^14 + 256 + 1, and 0x4001 is 2^14 + 1, which fits
  // the ciphertext cap and so tests the plaintext one. The message over the cap sends only a
  // header declaring 0x020000 = 131072 bytes against a cap of 65536, so it must be refused on the
  // declared length, as no body ever comes.
  const Case cases[] = {
      {"record over the cap", std::string("\x16\x03\x03\x41\x01", 5) + std::string(0x4101, 'a'),
       ErrRecord},
      {"plaintext record over 2^14", record(22, std::string(0x4001, 'a')), ErrRecord},
      {"unknown record type", record(0x30, "abc"), ErrRecord},
      {"another major version", std::string("\x16\x04\x03\x00\x01\x02", 6), ErrRecord},
      {"message over the cap", record(22, std::string("\x02\x02\x00\x00", 4)), ErrRecord},
      {"truncated server hello", record(22, message(2, "\x03\x03")), ErrRecord},
      {"application data first", record(23, "xyz"), ErrRecord},
      {"a TLS 1.2 server hello", record(22, tls12_hello), ErrDowngrade},
      {"an alert", record(21, std::string("\x02\x28", 2)), ErrAlert},
      {"the end of the stream", "", ErrHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_unique<Script>(c.answer);
    // Taken before script is moved into the handshake, because the connection owns the transport
    // from then on.
    auto s = script->state();
    Options o;
    o.server_name = "example.test";
    // A valid key gets the options past their check, so the failure must come from the scripted
    // answer.
    o.public_key = GenerateKeyPair()->public_key;
    base::Result<std::unique_ptr<Conn>> conn;
    // Script blocks when it has no answer left, so the end of the stream needs a transport of its
    // own. It logs nothing, which is why the checks on written records skip this case.
    if (c.answer.empty()) {
      // The stream ends: reads give 0 once the hello is out.
      class Ends final : public Transport {
       public:
        base::Result<size_t> Read(std::span<uint8_t>) override { return 0; }
        base::Error Write(std::span<const uint8_t>) override { return {}; }
        void CloseWrite() override {}
        void Abort() override {}
      };
      conn = Conn::Handshake(base::Context::Background(), std::make_unique<Ends>(), o);
    } else {
      conn = Conn::Handshake(base::Context::Background(), std::move(script), o);
    }
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), c.want)) << conn.error().Text();
    if (!c.answer.empty()) {
      auto records = recordsOf(s->Written());
      ASSERT_GE(records.size(), 1u);
      EXPECT_EQ(records[0].first, 22);
      // Stricter than expectOnlyHelloAndAlert: after the hello only alerts in the clear are
      // allowed, with no change_cipher_spec and no sealed record.
      for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].first, 21);
    }
  }
}

TEST(RealityScriptTest, TheHandshakeGivesUpWhenItsContextEnds) {
  auto script = std::make_unique<Script>("");
  auto s = script->state();
  Options o;
  o.server_name = "example.test";
  o.public_key = GenerateKeyPair()->public_key;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([s, cancel = cancel] {
    // Waiting for the hello makes the cancellation arrive after the handshake has begun, when the
    // client has no answer to read and cannot finish by itself.
    s->WaitWritten();
    cancel();
  });
  auto conn = Conn::Handshake(ctx, std::move(script), o);
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // program.
  canceller.join();
  ASSERT_FALSE(conn);
  // The context's own reason is reported, although the transport's read fails with ErrAborted once
  // it is aborted.
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error().Text();
}

TEST(RealityOptionsTest, BadOptionsAndProfileTexts) {
  Options o;
  o.server_name = "a.test";
  // One byte short of a key. The scripted transport never answers, so the call returns only
  // because the options are refused before any wait for the server.
  o.public_key = std::string(31, 'k');
  EXPECT_TRUE(base::Is(
      Conn::Handshake(base::Context::Background(), std::make_unique<Script>(""), o).error(),
      ErrOptions));
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits. The next two lines fail
  // because one has the right length but ends in padding, and the other's 42 characters hold only
  // 31 whole bytes.
  EXPECT_TRUE(ParsePublicKey(std::string(43, 'A')));
  EXPECT_FALSE(ParsePublicKey(std::string(42, 'A') + "="));
  EXPECT_FALSE(ParsePublicKey(std::string(42, 'A')));
  // Hex digits of either case are taken. Below, three digits fail because they do not make whole
  // bytes, and 18 digits because they make nine bytes, one over the limit.
  EXPECT_EQ(*ParseShortId("0A0b"), std::string("\x0a\x0b", 2));
  EXPECT_EQ(*ParseShortId(""), "");
  EXPECT_FALSE(ParseShortId("abc"));
  EXPECT_FALSE(ParseShortId("001122334455667788"));
  auto keys = GenerateKeyPair();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*PublicKeyOf(keys->private_key), keys->public_key);
  // A public key of small order gives an all-zero secret, which is refused.
  EXPECT_FALSE(X25519(keys->private_key, std::string(32, '\0')));
}

TEST(RealityAuthTest, TheSessionIdOpensOnlyForTheSameKeyAndHello) {
  auto client = GenerateKeyPair();
  auto server = GenerateKeyPair();
  ASSERT_TRUE(client && server);
  HelloSpec spec;
  spec.random = std::string(32, 'R');
  // The field is given its full 32 bytes before sealing, so the sealed value can replace it later
  // without moving anything else in the message.
  spec.session_id = std::string(32, '\0');
  spec.server_name = "example.test";
  spec.x25519_share = client->public_key;
  auto hello = BuildClientHello(spec);
  ASSERT_TRUE(hello);
  auto shared = X25519(client->private_key, server->public_key);
  // The key depends on the hello's random as well as on the shared secret, so another hello
  // between the same two key pairs uses another key.
  auto key = AuthKey(*shared, spec.random);
  ASSERT_TRUE(key);
  // Both ends reach the same secret from their own private key and the other's public key, which
  // is what lets the server open the session id.
  EXPECT_EQ(*shared, *X25519(server->private_key, client->public_key));
  Claim claim{kClaimVersion, 1700000000, "\x01\x02"};
  // The claim is sealed over the message as built, before the sealed bytes are put in. Opening
  // takes the finished message together with the offset at which they sit.
  auto sealed = SealSessionId(*key, spec.random, claim, hello->message);
  ASSERT_TRUE(sealed);
  std::string sent = hello->message;
  sent.replace(hello->session_id_offset, 32, *sealed);
  auto opened = OpenSessionId(*key, spec.random, sent, hello->session_id_offset);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->unix_time, 1700000000u);
  // The two-byte id comes back in its padded form, so it is compared with PaddedShortId and not
  // with the raw bytes.
  EXPECT_EQ(opened->short_id, PaddedShortId("\x01\x02"));
  std::string other_key = *key;
  other_key[3] ^= 1;
  EXPECT_FALSE(OpenSessionId(other_key, spec.random, sent, hello->session_id_offset));
  std::string tampered = sent;
  tampered[tampered.size() - 1] ^= 1;  // the hello itself is authenticated
  EXPECT_FALSE(OpenSessionId(*key, spec.random, tampered, hello->session_id_offset));
  EXPECT_NE(CertificateBinding(*key, "spki"), CertificateBinding(other_key, "spki"));
}

TEST(RealityHelloTest, TheBuiltHelloReadsBack) {
  HelloSpec spec;
  spec.random = std::string(32, '\x11');
  spec.session_id = std::string(32, '\x22');
  spec.server_name = "www.example.test";
  spec.alpn = {"h2", "http/1.1"};
  spec.x25519_share = std::string(32, '\x33');
  spec.grease = "\x05\x90";
  auto built = BuildClientHello(spec);
  ASSERT_TRUE(built) << built.error().Text();
  auto parsed = ParseClientHello(built->message);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->random, spec.random);
  EXPECT_EQ(parsed->session_id, spec.session_id);
  EXPECT_EQ(parsed->session_id_offset, built->session_id_offset);
  EXPECT_EQ(parsed->server_name, spec.server_name);
  EXPECT_EQ(parsed->alpn, spec.alpn);
  EXPECT_EQ(parsed->x25519_share, spec.x25519_share);
  // GREASE, TLS 1.3 and TLS 1.2 in that order, which puts TLS 1.3 at index 1.
  ASSERT_EQ(parsed->supported_versions.size(), 3u);
  EXPECT_EQ(parsed->supported_versions[1], kTls13);
  // A GREASE value has the low half of both bytes equal to a: 0x5a5a masked gives 0x0a0a, whereas
  // the real suite 0x1301 gives 0x0301.
  EXPECT_EQ((parsed->cipher_suites[0] & 0x0f0f), 0x0a0a);  // GREASE first
  // Between 256 and 511 bytes a hello is padded to 512.
  EXPECT_EQ(built->message.size(), 512u);
  // The 300-byte name alone takes the hello past 511 bytes, beyond the range that is padded.
  spec.server_name = std::string(300, 'n');
  built = BuildClientHello(spec);
  ASSERT_TRUE(built);
  EXPECT_GT(built->message.size(), 512u);
}

TEST(RealityHelloTest, MalformedHellosAreRefused) {
  HelloSpec spec;
  spec.random = std::string(32, '\x11');
  spec.x25519_share = std::string(32, '\x33');
  spec.server_name = "a.test";
  auto built = BuildClientHello(spec);
  ASSERT_TRUE(built);
  const std::string& m = built->message;
  // The length in the header must match exactly, so one byte too few and one too many are both
  // refused.
  EXPECT_FALSE(ParseClientHello(m.substr(0, m.size() - 1)));
  EXPECT_FALSE(ParseClientHello(m + "x"));
  std::string wrong_type = m;
  wrong_type[0] = 2;
  EXPECT_FALSE(ParseClientHello(wrong_type));
  spec.random = "short";
  EXPECT_FALSE(BuildClientHello(spec));
  // Restored so that the next refusal can only come from the empty protocol name.
  spec.random = std::string(32, '\x11');
  spec.alpn = {""};
  EXPECT_FALSE(BuildClientHello(spec));
}

TEST(RealityRecordTest, RecordsAndMessagesSplitAnywhere) {
  std::string stream = record(22, message(2, "abc") + message(8, "")) + record(20, "\x01");
  // The stream has 22 bytes: a record of 5 + 7 + 4 holding two messages, then one of 5 + 1. The
  // cuts run from 0 to 22 inclusive, so they include both ends and the inside of each header and
  // body.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    RecordReader r;
    MessageReader m;
    std::vector<int> types;
    r.Feed(stream.substr(0, cut));
    auto drain = [&] {
      for (;;) {
        auto rec = r.Next();
        ASSERT_TRUE(rec);
        // A successful result with nothing in it means that more bytes are needed; it is not an
        // error, and the second Feed carries on from there.
        if (!*rec) return;
        types.push_back(static_cast<int>((*rec)->type));
        if ((*rec)->type == ContentType::kHandshake) m.Feed((*rec)->body);
      }
    };
    drain();
    r.Feed(stream.substr(cut));
    drain();
    EXPECT_EQ(types, (std::vector<int>{22, 20}));
    // Both messages came in one record, so the message reader has to separate them by their own
    // lengths. The second has an empty body and must still be delivered.
    auto first = m.Next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->body(), "abc");
    auto second = m.Next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->type, HandshakeType::kEncryptedExtensions);
    EXPECT_TRUE(m.empty());
  }
}

// The hello's parts with GREASE values and padding left out, for comparing shapes.
struct Seen {
  std::vector<uint16_t> suites, extensions, groups;
  bool grease = false;
};
// Keeps the order of each list, which the tests compare. Type 21 is the padding extension, dropped
// because its presence depends on the hello's length. One GREASE value in any of the three lists
// sets the flag.
Seen seenOf(const ParsedHello& h) {
  auto is_grease = [](uint16_t v) { return (v & 0x0f0f) == 0x0a0a; };
  Seen s;
  auto keep = [&](const std::vector<uint16_t>& in, std::vector<uint16_t>& out) {
    for (uint16_t v : in) {
      if (is_grease(v)) {
        s.grease = true;
      } else if (v != 21) {
        out.push_back(v);
      }
    }
  };
  keep(h.cipher_suites, s.suites);
  keep(h.extensions, s.extensions);
  keep(h.supported_groups, s.groups);
  return s;
}

// Fixture with an ordinary HTTPS server and a root pool that holds the CA of its certificate, so
// the chain verifies without the system's roots.
class BrowserHelloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = netns::NetNamespace::OfCallingThread();
    ASSERT_TRUE(ns);
    ns_ = std::make_unique<netns::NetNamespace>(std::move(*ns));
    auto dir = tempdir::TempDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<tempdir::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {kLoopback}, "site.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs->ca_pem));
    peers::HttpsServer::Options t;
    t.address = kLoopback;
    t.cert_file = certs->cert_file;
    t.key_file = certs->key_file;
    t.body = "hello through a browser's shape";
    auto server = peers::HttpsServer::Start(*ns_, t);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  BrowserOptions options(std::string fingerprint) {
    BrowserOptions o;
    o.server_name = "site.test";
    o.alpn = {"http/1.1"};
    o.fingerprint = std::move(fingerprint);
    o.roots = roots_;
    return o;
  }

  // A handshake with OpenSSL's server through a Tap; the hello sent is kept in hello_.
  base::Result<std::unique_ptr<Conn>> dial(const BrowserOptions& o) {
    auto conn = socket::DialTcp(base::Context::Background(), kLoopback, server_->port());
    if (!conn) return base::Fail(conn.error());
    auto log = std::make_shared<TapLog>();
    auto tap = std::make_unique<Tap>(SocketTransport(std::move(*conn)), false, log);
    auto c = Conn::BrowserHandshake(base::Context::Background(), std::move(tap), o);
    const std::string written = log->Written();
    // Cleared before the log is examined, so a handshake that wrote nothing leaves hello_ empty
    // and not holding the previous one. The five-byte record header is then cut off, because
    // ParseClientHello expects the handshake message alone.
    hello_.clear();
    if (written.size() > 5) {
      const size_t len = static_cast<uint8_t>(written[3]) << 8 | static_cast<uint8_t>(written[4]);
      hello_ = written.substr(5, len);
    }
    return c;
  }

  std::unique_ptr<netns::NetNamespace> ns_;
  std::unique_ptr<tempdir::TempDir> dir_;
  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<peers::HttpsServer> server_;
  std::string hello_;
};

// Each shape reaches an ordinary TLS 1.3 server, which completes the handshake and answers a
// request; the server received that browser's suites, extension order and groups.
TEST_F(BrowserHelloTest, EachShapeCompletesTheHandshakeAndSendsItsParts) {
  // Extension types in the order sent, without GREASE and padding: 0 is server_name, 0xff01
  // renegotiation_info, 16 ALPN, 51 key_share and 43 supported_versions.
  const std::vector<uint16_t> chrome_ext = {0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43};
  const std::vector<uint16_t> chrome_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                               0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                               0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  struct Case {
    std::string fingerprint;
    bool grease;
    std::vector<uint16_t> first_suites;
    std::vector<uint16_t> extensions;
    std::vector<uint16_t> groups;
  };
  // Suites are compared only as far as each list goes, while extensions and groups must match in
  // full. Chrome, edge, 360 and qq expect the same parts. Firefox and android expect no GREASE,
  // and safari and ios leave out session_ticket (35).
  const Case cases[] = {
      {"chrome", true, chrome_suites, chrome_ext, {0x1d, 0x17, 0x18}},
      {"edge", true, chrome_suites, chrome_ext, {0x1d, 0x17, 0x18}},
      {"360", true, chrome_suites, chrome_ext, {0x1d, 0x17, 0x18}},
      {"qq", true, chrome_suites, chrome_ext, {0x1d, 0x17, 0x18}},
      {"firefox",
       false,
       {0x1301, 0x1303, 0x1302, 0xc02b},
       {0, 23, 0xff01, 10, 11, 35, 16, 5, 51, 43, 13, 45, 28},
       {0x1d, 0x17, 0x18, 0x19, 0x100, 0x101}},
      {"safari",
       true,
       {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b},
       {0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43},
       {0x1d, 0x17, 0x18, 0x19}},
      {"ios",
       true,
       {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b},
       {0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43},
       {0x1d, 0x17, 0x18, 0x19}},
      {"android",
       false,
       {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c},
       {0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 51, 45, 43},
       {0x1d, 0x17, 0x18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    auto conn = dial(options(c.fingerprint));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto parsed = ParseClientHello(hello_);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    const Seen seen = seenOf(*parsed);
    EXPECT_EQ(seen.grease, c.grease);
    // Checked first because the range built below would run past the end of a shorter list.
    ASSERT_GE(seen.suites.size(), c.first_suites.size());
    EXPECT_EQ(std::vector<uint16_t>(seen.suites.begin(),
                                    seen.suites.begin() + static_cast<long>(c.first_suites.size())),
              c.first_suites);
    EXPECT_EQ(seen.extensions, c.extensions);
    EXPECT_EQ(seen.groups, c.groups);
    EXPECT_EQ(parsed->server_name, "site.test");
    EXPECT_EQ(parsed->session_id.size(), 32u);
    // "Connection: close" makes the server end the stream after its answer, which is what gives
    // the zero-length read that ends the loop.
    const std::string request = "GET / HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n";
    ASSERT_FALSE((*conn)->Write(bytes(request)));
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("hello through a browser's shape"), std::string::npos);
  }
}

// "random" picks one of the fixed shapes, "randomized" keeps chrome's parts in another order:
// every hello still completes, and over a few hellos more than one order is seen.
TEST_F(BrowserHelloTest, RandomShapesVaryAndStillComplete) {
  for (const char* fp : {"random", "randomized"}) {
    SCOPED_TRACE(fp);
    std::set<std::vector<uint16_t>> orders;
    for (int i = 0; i < 12; ++i) {
      auto conn = dial(options(fp));
      ASSERT_TRUE(conn) << conn.error().Text();
      auto parsed = ParseClientHello(hello_);
      ASSERT_TRUE(parsed);
      // Despite its name this still holds the order sent, and it is recorded in orders like that.
      // It is sorted only afterwards, because std::includes needs sorted ranges.
      std::vector<uint16_t> sorted = seenOf(*parsed).extensions;
      orders.insert(sorted);
      std::sort(sorted.begin(), sorted.end());
      const std::vector<uint16_t> needed = {0, 10, 13, 43, 51};
      EXPECT_TRUE(std::includes(sorted.begin(), sorted.end(), needed.begin(), needed.end()));
    }
    // Twelve hellos leave room for repeats. Shapes that share an extension order, such as chrome
    // and edge, count once, so two picks with different orders are needed.
    EXPECT_GT(orders.size(), 1u);
  }
}

TEST_F(BrowserHelloTest, TheServerMustProveTheNameUnlessInsecure) {
  BrowserOptions wrong = options("chrome");
  // The CA is still trusted here, so the refusal comes from the name alone; the next case keeps
  // the right name and removes the trust.
  wrong.server_name = "other.test";
  auto c = dial(wrong);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrUntrusted)) << c.error().Text();
  BrowserOptions untrusted = options("firefox");
  untrusted.roots = std::make_shared<base::RootPool>();  // no anchor knows the test CA
  c = dial(untrusted);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrUntrusted)) << c.error().Text();
  // The same empty pool now succeeds, so it is this flag that turns the chain check off.
  untrusted.insecure = true;
  c = dial(untrusted);
  EXPECT_TRUE(c) << c.error().Text();
  // An unknown name sends nothing at all.
  c = dial(options("netscape"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrUnknownFingerprint));
  EXPECT_TRUE(hello_.empty());
}

TEST(RealityHelloTest, ShapeNamesAreAClosedSet) {
  EXPECT_EQ(*ShapeOf(""), Shape::kChrome);
  EXPECT_EQ(*ShapeOf("chrome_pq"), Shape::kChrome);
  EXPECT_EQ(*ShapeOf("firefox"), Shape::kFirefox);
  EXPECT_EQ(*ShapeOf("randomized"), Shape::kRandomized);
  // Names are matched exactly, case included: "chrome" is known and "Chrome" is not.
  EXPECT_FALSE(ShapeOf("Chrome"));
  EXPECT_FALSE(ShapeOf("netscape"));
}

}  // namespace
}  // namespace quilo::reality
