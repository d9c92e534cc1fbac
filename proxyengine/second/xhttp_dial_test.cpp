// The XHTTP transport against the scripted HTTP peer on loopback: each mode over HTTP/1.1 and
// HTTP/2 with TLS, the URL, session and sequence of every request, targets that a request cannot
// carry, and the transport's close that retires every dialer client (pooled sockets included).
#include "proxyengine/second/xhttp_dial.h"

#include <gtest/gtest.h>

#include "proxyengine/lifetime/cleanup.h"
#include "testing/httppeer/httppeer.h"
#include "testing/testca/testca.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;

const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");

// Each test gets its own peer, so request and connection counts start from zero.
class XhttpDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testca::TestCA::Make();
    ASSERT_TRUE(ca);
    // The certificate names peer.test while the peer listens on loopback, so a test passes only if
    // the configured server name is the one verified, not the address dialled.
    auto leaf = ca->IssueServer({"peer.test"});
    ASSERT_TRUE(leaf);
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_TRUE(roots_->AddPem(ca->cert_pem()).ok());
    // Port 0 lets the system pick a free port; the tests read the real one from the peer once it
    // has started.
    httppeer::Peer::Options o{kLoopback, 0, leaf->cert_pem, leaf->key_pem};
    o.script = [](const httppeer::Request& r) {
      // An HTTP/2 download stays open until the client ends it (the HTTP/1.1 side of this peer
      // would not notice the client going, so it answers at once); an upload is answered.
      if (r.method == "GET" && r.protocol == "h2") {
        return httppeer::Answer{.action = httppeer::Action::kStall};
      }
      if (r.method == "GET") return httppeer::Answer{.body = "down"};
      // Reached only by uploads. Stream-one needs its bytes sent back on the same request, so its
      // tests use the path "/echo".
      if (r.path.starts_with("/echo")) return httppeer::Answer{.action = httppeer::Action::kEcho};
      return httppeer::Answer{.body = "ok"};
    };
    auto peer = httppeer::Peer::Start(std::move(o));
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
  }

  // The ALPN list is what selects the HTTP version. No host is configured, so the URL takes the
  // server name, peer.test. The caller must keep the transport longer than the connections it
  // dials.
  std::unique_ptr<XhttpTransport> transport(XhttpTransportConfig config,
                                            std::vector<std::string> alpn) {
    XhttpEndpoint e;
    e.server.ip = kLoopback;
    e.server.port = peer_->port();
    e.tls.server_name = "peer.test";
    e.tls.alpn = std::move(alpn);
    e.tls.roots = roots_;
    OutboundEnv env;
    env.dialer = &dialer_;
    auto t = NewXhttpTransport(std::move(config), std::move(e), env);
    EXPECT_TRUE(t);
    return t ? std::move(*t) : nullptr;
  }

  // Returns as soon as the condition holds. The 60 seconds are only a limit that turns a hang into
  // a failed test.
  base::Error waitPeer(const std::function<bool(const httppeer::Peer::Counts&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 60s);
    base::Error err = peer_->WaitFor(ctx, pred);
    cancel();
    return err;
  }

  // Keeps the order in which the peer lists the requests, so back() is the latest. It returns
  // copies, which later requests do not change.
  std::vector<httppeer::Request> seen(const std::string& method) {
    std::vector<httppeer::Request> out;
    for (auto& r : peer_->Seen()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  static XhttpTransportConfig config(XhttpMode mode, std::string path = "/x") {
    XhttpTransportConfig c;
    c.mode = mode;
    c.path = std::move(path);
    return c;
  }

  Dialer dialer_;
  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<httppeer::Peer> peer_;
};

// "/x/<session>" and "/x/<session>/<seq>": the session id of one connection.
std::string sessionOf(const std::string& path) {
  // Works only for the path "/x", as it drops the three characters of "/x/". From "/x/abc/0" it
  // gets "abc/0" and then "abc"; a download path has no further slash, so the rest is taken whole.
  const std::string rest = path.substr(3);
  return rest.substr(0, rest.find('/'));
}

TEST_F(XhttpDialTest, PacketUpCarriesNumberedPostsBesideTheDownload) {
  for (const auto& [version, alpn] : {std::pair{"1.1", std::vector<std::string>{"http/1.1"}},
                                      std::pair{"2", std::vector<std::string>{"h2", "http/1.1"}}}) {
    SCOPED_TRACE(version);
    // Both passes share one peer, so the second must count from what the first left behind.
    const int before = peer_->Requests();
    auto t = transport(config(XhttpMode::kPacketUp), alpn);
    auto conn = t->Dial(base::Context::Background());
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->Write("hello").ok());
    // Two requests are the download and the first post. Waiting for them before the next write
    // keeps "hello" and "world" from being gathered into one post, which would leave no sequence
    // number 1.
    ASSERT_TRUE(waitPeer([&](const auto& c) { return c.requests >= before + 2; }).ok());
    ASSERT_TRUE((*conn)->Write("world").ok());
    ASSERT_TRUE(waitPeer([&](const auto& c) { return c.requests >= before + 3; }).ok());
    auto gets = seen("GET");
    auto posts = seen("POST");
    ASSERT_FALSE(gets.empty());
    ASSERT_GE(posts.size(), 2u);
    // The latest entries belong to this pass; earlier ones may come from the HTTP/1.1 pass.
    const auto& get = gets.back();
    const std::string session = sessionOf(get.path);
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(session.size(), 36u);
    EXPECT_EQ(get.path, "/x/" + session);
    EXPECT_EQ(posts[posts.size() - 2].path, "/x/" + session + "/0");
    EXPECT_EQ(posts.back().path, "/x/" + session + "/1");
    if (std::string(version) == "1.1") {
      EXPECT_EQ(posts[posts.size() - 2].body, "hello");
      EXPECT_EQ(posts.back().body, "world");
    }
    auto referer = httpwire::FindHeader(posts.back().headers, "referer");
    ASSERT_TRUE(referer);
    // The padding names the configured path, before the session is added.
    EXPECT_TRUE(referer->starts_with("https://peer.test:" + std::to_string(peer_->port()) +
                                     "/x?x_padding=XXXXXXXXXX"))
        << *referer;
    EXPECT_TRUE((*conn)->Close().ok());
    EXPECT_TRUE(t->Close().ok());
    // The peer notices closed sockets a little later than the client closes them, so the count is
    // awaited and not read once.
    EXPECT_TRUE(waitPeer([](const auto& c) { return c.open == 0; }).ok());
  }
}

TEST_F(XhttpDialTest, StreamOneIsOneFullDuplexPost) {
  auto t = transport(config(XhttpMode::kStreamOne, "/echo"), {"h2", "http/1.1"});
  auto conn = t->Dial(base::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  // The second word is written after the first has come back, which shows that the request stays
  // open in both directions.
  for (std::string word : {"ping", "pong"}) {
    ASSERT_TRUE((*conn)->Write(word).ok());
    std::string got(word.size(), '\0');
    ASSERT_TRUE(
        (*conn)->ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).ok());
    EXPECT_EQ(got, word);
  }
  auto posts = seen("POST");
  // One POST after two exchanges: the second word did not open a request of its own.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/echo");  // no session id in this mode
  EXPECT_TRUE(seen("GET").empty());
  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE(t->Close().ok());
}

TEST_F(XhttpDialTest, StreamUpStreamsTheUploadBesideTheDownload) {
  auto t = transport(config(XhttpMode::kStreamUp), {"http/1.1"});
  auto conn = t->Dial(base::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write("up").ok());
  ASSERT_TRUE((*conn)->Write("load").ok());
  (*conn)->CloseWrite();  // ends the chunked body, and the peer answers the upload
  // The two requests are the download and the upload.
  ASSERT_TRUE(waitPeer([](const auto& c) { return c.requests >= 2; }).ok());
  auto posts = seen("POST");
  auto gets = seen("GET");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(gets.size(), 1u);
  // The two writes arrive as one body, "up" followed by "load".
  EXPECT_EQ(posts[0].body, "upload");
  // Both requests carry the same session and the upload has no sequence number, so the paths are
  // identical.
  EXPECT_EQ(posts[0].path, gets[0].path);
  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE(t->Close().ok());
  EXPECT_TRUE(waitPeer([](const auto& c) { return c.open == 0; }).ok());
}

TEST_F(XhttpDialTest, WritesAfterTheCloseFailAndEveryCallerGetsOneResult) {
  auto t = transport(config(XhttpMode::kPacketUp), {"http/1.1"});
  auto conn = t->Dial(base::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  const base::Error first = (*conn)->Close();
  EXPECT_TRUE(first.ok());
  // The second call finds the close already done and returns the stored result without closing
  // anything again.
  EXPECT_EQ((*conn)->Close(), first);
  // The close has set retired_, so the write is turned away before it reaches the packet upload.
  // The read below is refused in the same way.
  EXPECT_EQ((*conn)->Write("late"), httpwire::ErrClosedPipe);
  uint8_t buf[4];
  auto n = (*conn)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), httpwire::ErrClosedPipe);
  EXPECT_TRUE(t->Close().ok());
}

// The transport owns its client cache: closed connections leave their dialer client's HTTP/2
// connection open for the next dial, and only the transport's close (the engine instance's)
// ends it.
TEST_F(XhttpDialTest, TheTransportsCloseRetiresEveryDialerClient) {
  auto t = transport(config(XhttpMode::kStreamOne, "/echo"), {"h2"});
  for (int i = 0; i < 2; ++i) {
    auto conn = t->Dial(base::Context::Background());
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->Write("x").ok());
    uint8_t echoed[1];
    ASSERT_TRUE((*conn)->ReadFull(echoed).ok());
    ASSERT_TRUE((*conn)->Close().ok());
  }
  EXPECT_EQ(peer_->Connections(), 1);  // one client, reused by the second dial
  // Both proxy connections are closed by now, yet the socket stays open, since the cache still
  // holds the client.
  EXPECT_EQ(peer_->OpenConnections(), 1);
  EXPECT_TRUE(t->Close().ok());
  EXPECT_TRUE(waitPeer([](const auto& c) { return c.open == 0; }).ok());
  // The cache is marked closed, so the lookup fails before anything is dialled.
  auto after = t->Dial(base::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrXhttpTransportClosed));
}

TEST_F(XhttpDialTest, TargetsARequestCannotCarryFailEveryDial) {
  struct Case {
    const char* name;
    std::string host, path, server_name;
  };
  // The explicit length 9 keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "peer". Where the host is empty, the server name also serves as the
  // host.
  const Case cases[] = {
      {"line end in the host", "peer.test\r\nX-Evil: 1", "/x", "peer.test"},
      {"NUL in the host", std::string("peer\0test", 9), "/x", "peer.test"},
      {"space in the path", "", "/x y", "peer.test"},
      {"control in the path", "", "/x\x01", "peer.test"},
      {"DEL in the server name", "", "/x", "peer\x7ftest"},
      {"line end in the server name", "", "/x", "peer.test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpTransportConfig cfg = config(XhttpMode::kPacketUp, c.path);
    cfg.host = c.host;
    XhttpEndpoint e;
    e.server.ip = kLoopback;
    e.server.port = peer_->port();
    e.tls.server_name = c.server_name;
    e.tls.roots = roots_;
    OutboundEnv env;
    env.dialer = &dialer_;
    auto t = NewXhttpTransport(cfg, e, env);
    // Creating the transport succeeds with a bad target; the error is stored and returned by the
    // dial.
    ASSERT_TRUE(t);
    auto conn = (*t)->Dial(base::Context::Background());
    ASSERT_FALSE(conn);
    // The stored error comes back unwrapped, so plain equality is enough.
    EXPECT_EQ(conn.error(), ErrXhttpBadTarget);
    EXPECT_TRUE((*t)->Close().ok());
  }
  // Checked once after all the cases: a refused dial returns before it asks the cache for a
  // client, so the peer never sees a socket.
  EXPECT_EQ(peer_->Connections(), 0);
}

// The transport is made without an error here too, since the version is decided at creation but
// reported by the dial.
TEST_F(XhttpDialTest, HttpThreeIsRefusedAtTheDial) {
  auto t = transport(config(XhttpMode::kPacketUp), {"h3"});
  auto conn = t->Dial(base::Context::Background());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), httpwire::ErrHttp3Unsupported);
  EXPECT_EQ(peer_->Connections(), 0);
}

}  // namespace
}  // namespace quilo::second
