/*
 * Runs the Naive outbound over HTTP/2 against a tunnel peer on loopback that plays the server,
 * with an echo or HTTPS server behind it as the destination. The fixture issues certificates once
 * per test; a test then starts a peer, builds settings that point at its port, and makes the
 * outbound from them. Bytes travel from the test through the outbound and the peer to the
 * destination and back, and the peer's records show what was asked and over how many connections.
 * Some tests make the peer misbehave or change the password to check the errors. The last one
 * needs no peer, as its settings must be refused at construction.
 */
#include "proxyengine/naive/naive.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "proxyengine/datapath/tls.h"
#include "proxyengine/naive/padding.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tunnelpeer/tunnelpeer.h"

namespace quilo::naive {
namespace {

// An echo server on a loopback address: each connection's bytes go back until it ends.
class Echo {
 public:
  explicit Echo(const base::IpAddress& at) {
    auto l = socket::Listener::Listen(at, 0);
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto a = listener_.Accept();
        if (!a) return;
        // Covers both vectors, which this thread grows and the destructor walks.
        std::lock_guard lock(mu_);
        // Shared between the echo thread, which reads and writes, and conns_, through which the
        // destructor can abort it while that thread is blocked.
        auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (conn->Write(std::span(buf).first(*n))) break;
          }
          conn->CloseWrite();
        });
      }
    });
  }
  // The order matters. Shutdown ends the accept loop, and joining it means no connection can be
  // added afterwards. Aborting the connections then frees echo threads blocked in Read, so their
  // joins return. Holding mu_ during those joins cannot deadlock, because the echo threads do not
  // take it.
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

const base::IpAddress kV4 = *base::IpAddress::Parse("127.0.0.1");
const base::IpAddress kV6 = *base::IpAddress::Parse("::1");

// Writes everything first, then reads until as many bytes have come back, since a stream may
// deliver them in pieces of another size. A stream that ends early fails the check instead of
// looping. A failed ASSERT leaves only this helper, not the calling test.
void expectEcho(datapath::Stream& s, const std::string& data) {
  ASSERT_FALSE(s.Write(data));
  std::string got;
  std::vector<uint8_t> buf(16 * 1024);
  while (got.size() < data.size()) {
    auto n = s.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, data);
}

class NaiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = netns::NetNamespace::OfCallingThread();
    ASSERT_TRUE(ns);
    ns_ = std::make_unique<netns::NetNamespace>(std::move(*ns));
    // One certificate set covers both loopback addresses and the name, so the tunnel peer and the
    // HTTPS server can share it.
    auto certs = peers::Certificates::Make(dir_, {kV4, kV6}, "naive.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs_.ca_pem));
  }

  // May be called again within a test: the new peer is started first and then replaces the old
  // one, so settings made earlier keep the old port.
  void startPeer(const base::IpAddress& at, tunnelpeer::Fault fault = tunnelpeer::Fault::kNone,
                 bool no_padding = false) {
    tunnelpeer::Options o;
    o.address = at;
    auto cert = base::ReadFileCapped(certs_.cert_file, 1 << 20);
    auto key = base::ReadFileCapped(certs_.key_file, 1 << 20);
    ASSERT_TRUE(cert && key);
    o.cert_pem = *cert;
    o.key_pem = *key;
    o.mode = tunnelpeer::Mode::kNaive;
    o.fault = fault;
    o.no_padding = no_padding;
    o.username = "user";
    o.password = "pass word";
    // Lets the peer resolve echo.test to the loopback address, so dialling by name works without
    // any real DNS.
    o.hosts = {{"echo.test", at}};
    auto p = tunnelpeer::Peer::Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    peer_ = std::move(*p);
  }

  // Reads the port from peer_, so startPeer has to come first.
  datapath::NaiveSettings settings(const base::IpAddress& at, int concurrency = 1) {
    datapath::NaiveSettings s;
    s.server = {at.String(), peer_->port()};
    s.username = "user";
    s.password = base::Secret("pass word");
    s.concurrency = concurrency;
    s.extra_headers = {{"X-Trace", "t-1"}};
    s.tls.enabled = true;
    s.tls.server_name = "naive.test";
    return s;
  }

  datapath::DialEnv env() {
    datapath::DialEnv e;
    // Opens plain TCP only; the TLS to the server is the outbound's work on top of this stream. It
    // uses d.ip and not a name, which is enough because settings() gives the server as an address
    // literal.
    e.dial = [](const base::Context& ctx,
                const datapath::Destination& d) -> base::Result<std::unique_ptr<datapath::Stream>> {
      auto c = socket::DialTcp(ctx, d.ip, d.port);
      if (!c) return base::Fail(c.error());
      return std::unique_ptr<datapath::Stream>(
          std::make_unique<datapath::SocketStream>(std::move(*c)));
    };
    e.roots = roots_;
    return e;
  }

  std::unique_ptr<datapath::Outbound> outbound(datapath::NaiveSettings s) {
    auto o = New("proxy", std::move(s), env());
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }

  static datapath::Destination to(const base::IpAddress& ip, uint16_t port) {
    datapath::Destination d;
    d.ip = ip;
    d.port = port;
    return d;
  }

  std::unique_ptr<netns::NetNamespace> ns_;
  tempdir::TempDir dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<tunnelpeer::Peer> peer_;
};

// Both families, with and without the server taking up the padding: bytes go both ways, the
// request carries the credentials, the padding offer and the extra header, and a name is passed
// to the server to resolve.
TEST_F(NaiveTest, TunnelsCarryBytesBothWays) {
  for (const base::IpAddress& at : {kV4, kV6}) {
    for (bool no_padding : {false, true}) {
      SCOPED_TRACE(at.String() + (no_padding ? " unpadded" : " padded"));
      Echo echo(at);
      startPeer(at, tunnelpeer::Fault::kNone, no_padding);
      auto out = outbound(settings(at));
      ASSERT_TRUE(out);
      auto s = out->Dial(base::Context::Background(), to(at, echo.port()));
      ASSERT_TRUE(s) << s.error().Text();
      // More writes than the padded frames, one larger than a padded frame holds.
      for (int i = 0; i < kPaddedFrames + 2; ++i) expectEcho(**s, "frame " + std::to_string(i));
      // Ten writes have gone before, more than the 8 framed ones, so these 200000 bytes travel raw
      // and must still arrive whole.
      expectEcho(**s, std::string(200000, 'x'));
      datapath::Destination named;
      named.domain = "echo.test";
      named.port = echo.port();
      // Dialled while the first tunnel is still open, so the two have to share the single HTTP/2
      // connection checked below.
      auto by_name = out->Dial(base::Context::Background(), named);
      ASSERT_TRUE(by_name) << by_name.error().Text();
      expectEcho(**by_name, "by name");
      (*s)->CloseWrite();
      std::vector<uint8_t> buf(16);
      // The half close travels through the peer to the echo server, which reads 0 and closes its
      // side, and that end comes back here as a read of 0 rather than an error.
      auto n = (*s)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, 0u);
      auto seen = peer_->Seen();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].method, "CONNECT");
      // Compared with the destination's own text form, so the check holds for IPv4 and IPv6 alike.
      EXPECT_EQ(seen[0].authority, datapath::Destination(to(at, echo.port())).String());
      EXPECT_EQ(seen[1].authority, "echo.test:" + std::to_string(echo.port()));
      auto auth = httpwire::FindHeader(seen[0].headers, "proxy-authorization");
      ASSERT_TRUE(auth);
      // The Base64 form of "user:pass word"; the space in the password has to survive.
      EXPECT_EQ(*auth, "Basic dXNlcjpwYXNzIHdvcmQ=");
      // Checked in the unpadded passes too: the client makes the offer before it can know whether
      // the server will take it up.
      auto padding = httpwire::FindHeader(seen[0].headers, "padding");
      ASSERT_TRUE(padding);
      EXPECT_GE(padding->size(), kPaddingHeaderMin);
      EXPECT_LE(padding->size(), kPaddingHeaderMax);
      EXPECT_EQ(httpwire::FindHeader(seen[0].headers, "x-trace").value_or(""), "t-1");
      EXPECT_EQ(peer_->Connections(), 1);  // both tunnels on one HTTP/2 connection
    }
  }
}

// HTTPS through the tunnel: TLS to a web server, a request and its answer.
TEST_F(NaiveTest, CarriesHttps) {
  peers::HttpsServer::Options h;
  h.address = kV4;
  h.cert_file = certs_.cert_file;
  h.key_file = certs_.key_file;
  h.body = "through naive";
  auto web = peers::HttpsServer::Start(*ns_, h);
  ASSERT_TRUE(web) << web.error().Text();
  startPeer(kV4);
  auto out = outbound(settings(kV4));
  ASSERT_TRUE(out);
  auto s = out->Dial(base::Context::Background(), to(kV4, (*web)->port()));
  ASSERT_TRUE(s) << s.error().Text();
  datapath::TlsSettings tls;
  tls.server_name = "naive.test";
  tls.roots = roots_;
  // A second TLS session inside the tunnel, from the client to the web server. It trusts the same
  // roots because both servers use the same certificate files.
  auto secured = datapath::TlsClient(base::Context::Background(), std::move(*s), tls);
  ASSERT_TRUE(secured) << secured.error().Text();
  // "Connection: close" makes the server end the stream after the body, which is what lets the
  // loop below finish.
  ASSERT_FALSE(
      (*secured)->Write("GET / HTTP/1.1\r\nHost: naive.test\r\nConnection: close\r\n\r\n"));
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = (*secured)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("through naive"), std::string::npos);
}

// insecure_concurrency spreads tunnels over that many HTTP/2 connections.
TEST_F(NaiveTest, ConcurrencyIsTheNumberOfConnections) {
  Echo echo(kV4);
  startPeer(kV4);
  auto out = outbound(settings(kV4, 3));
  ASSERT_TRUE(out);
  std::vector<std::unique_ptr<datapath::Stream>> open;
  // Six tunnels in turn over three connections give two to each. Fewer than four dials could not
  // show that a connection is used again.
  for (int i = 0; i < 6; ++i) {
    auto s = out->Dial(base::Context::Background(), to(kV4, echo.port()));
    ASSERT_TRUE(s) << s.error().Text();
    expectEcho(**s, "n" + std::to_string(i));
    // Kept open so that they are still live when the outbound is destroyed.
    open.push_back(std::move(*s));
  }
  EXPECT_EQ(peer_->Connections(), 3);
  // Closing the outbound with tunnels open ends them; none is left reading.
  out.reset();
  std::vector<uint8_t> buf(16);
  for (auto& s : open) {
    auto n = s->Read(buf);
    // An error and an end of stream are both fine here; what matters is that Read returns and
    // delivers no data.
    EXPECT_TRUE(!n || *n == 0);
  }
}

// A peer that refuses the credentials or breaks the padding ends that tunnel with a clear
// error; the HTTP/2 connection stays and carries the next tunnel.
TEST_F(NaiveTest, AServerThatBreaksTheProtocolEndsThatTunnel) {
  Echo echo(kV4);
  startPeer(kV4);
  datapath::NaiveSettings wrong = settings(kV4);
  // Only the password differs from what the peer expects, so the refusal can come from nothing
  // else.
  wrong.password = base::Secret("guess");
  auto out = outbound(wrong);
  ASSERT_TRUE(out);
  auto s = out->Dial(base::Context::Background(), to(kV4, echo.port()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrRefused)) << s.error().Text();
  EXPECT_NE(s.error().Text().find("407"), std::string::npos) << s.error().Text();
  EXPECT_EQ(peer_->Refused(), 1);

  for (auto fault : {tunnelpeer::Fault::kBadPadding, tunnelpeer::Fault::kTruncatedFrame}) {
    SCOPED_TRACE(static_cast<int>(fault));
    startPeer(kV4, fault);
    auto broken = outbound(settings(kV4));
    ASSERT_TRUE(broken);
    // The second pass shows that a broken tunnel leaves the connection usable: it dials again, and
    // the peer must still count one connection afterwards.
    for (int i = 0; i < 2; ++i) {
      auto t = broken->Dial(base::Context::Background(), to(kV4, echo.port()));
      ASSERT_TRUE(t) << t.error().Text();
      std::vector<uint8_t> buf(64);
      // Nothing is written first, so the fault has to show on the very first read.
      auto n = (*t)->Read(buf);
      ASSERT_FALSE(n);
      EXPECT_TRUE(base::Is(n.error(), datapath::ErrProtocol)) << n.error().Text();
    }
    EXPECT_EQ(peer_->Connections(), 1);
  }
}

// No server is needed, because New itself has to refuse these settings before anything is dialled.
TEST(NaiveSettingsTest, SettingsThatCannotRunAreRefused) {
  struct Case {
    const char* what;
    std::function<void(datapath::NaiveSettings&)> change;
  };
  // Each case starts from the same base settings and spoils one thing, so a failure points to a
  // single rule.
  const Case cases[] = {
      {"no tls", [](datapath::NaiveSettings& s) { s.tls.enabled = false; }},
      {"no port", [](datapath::NaiveSettings& s) { s.server.port = 0; }},
      {"pseudo header",
       [](datapath::NaiveSettings& s) {
         // Names that begin with a colon are reserved for HTTP/2 pseudo-headers such as the
         // request path.
         s.extra_headers = {{":path", "/"}};
       }},
      {"own header",
       [](datapath::NaiveSettings& s) {
         // The outbound fills in this header from the credentials, so a second one from the
         // profile would conflict with it. The mixed case shows that the check must ignore case.
         s.extra_headers = {{"Proxy-Authorization", "x"}};
       }},
      {"header with a line break",
       [](datapath::NaiveSettings& s) {
         // HTTP field values may not contain CR or LF; in a text protocol this one would turn into
         // a second header.
         s.extra_headers = {{"X-A", "a\r\nB: c"}};
       }},
  };
  for (const Case& c : cases) {
    datapath::NaiveSettings s;
    s.server = {"198.18.0.2", 443};
    s.tls.enabled = true;
    c.change(s);
    EXPECT_FALSE(New("proxy", s, {})) << c.what;
  }
}

}  // namespace
}  // namespace quilo::naive
