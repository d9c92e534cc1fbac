// Dialer clients end to end inside network namespaces: HTTP/2 over TLS and over Reality to the
// scripted peer, HTTP/1.1 posts through the pool, every socket through the dialer's hook and
// pinned to the client's interface; and a client's close-and-wait that leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "platform/netif/netif.h"
#include "proxyengine/second/xhttp_client.h"
#include "testing/httppeer/httppeer.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"
#include "testing/realityserver/realityserver.h"
#include "testing/testca/testca.h"
#include "testing/testos/testos.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;

const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");
// Port 80 takes the pooled HTTP/1.1 posts; 8080 is the cleartext HTTP/2 peer that the Reality
// server relays to over loopback.
constexpr uint16_t kTlsPort = 443, kRealityPort = 8443, kPlainPort = 80, kH2cPort = 8080;
// Two raw bytes, not text; the server's list and the client's option both take this value.
constexpr std::string_view kShortId = "\x0a\x0b";

// One client namespace linked to one peer namespace that runs the TLS, plain and Reality servers.
// Tests enter the client side themselves and build clients on dialer_, whose hook counts sockets
// into hooked_ and pinned_.
class XhttpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto made = netns::PeerLink::Create(77);
    ASSERT_TRUE(made) << made.error().Text();
    link_.emplace(std::move(*made));
    auto ca = testca::TestCA::Make();
    ASSERT_TRUE(ca);
    // The certificate covers the name peer.test, which the TLS client asks for, as well as the
    // address that is dialed.
    auto leaf = ca->IssueServer({"peer.test", link_->peer_address.String()});
    ASSERT_TRUE(leaf);
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_TRUE(roots_->AddPem(ca->cert_pem()).ok());
    auto keys = reality::GenerateKeyPair();
    ASSERT_TRUE(keys);
    reality_public_ = keys->public_key;
    // Echoing the path lets a test see which URL the client built; a path under /stall gets no
    // finished answer, which keeps its stream open.
    auto script = [](const httppeer::Request& r) {
      if (r.path.starts_with("/stall")) return httppeer::Answer{.action = httppeer::Action::kStall};
      return httppeer::Answer{.body = "download of " + r.path};
    };
    // A socket belongs to the network namespace it is created in, so the listeners are started
    // from inside the peer's. ASSERT macros need a function returning void, so failures here come
    // back as false.
    auto started = link_->peer.Run([&] {
      httppeer::Peer::Options tls{link_->peer_address, kTlsPort, leaf->cert_pem, leaf->key_pem};
      tls.script = script;
      auto t = httppeer::Peer::Start(tls);
      httppeer::Peer::Options clear{link_->peer_address, kPlainPort};
      auto c = httppeer::Peer::Start(clear);
      httppeer::Peer::Options h2c{kLoopback, kH2cPort};
      h2c.script = script;
      auto h = httppeer::Peer::Start(h2c);
      if (!t || !c || !h) return false;
      tls_peer_ = std::move(*t);
      plain_peer_ = std::move(*c);
      h2c_peer_ = std::move(*h);
      realityserver::Server::Options r;
      r.address = link_->peer_address;
      r.port = kRealityPort;
      r.private_key = keys->private_key;
      r.short_ids = {std::string(kShortId)};
      // The target is the TLS peer on 443, while relayed streams go in cleartext to the loopback
      // peer on 8080.
      r.target_address = link_->peer_address;
      r.target_port = kTlsPort;
      r.backend_address = kLoopback;
      r.backend_port = kH2cPort;
      r.backend_tls = false;
      auto rs = realityserver::Server::Start(std::move(r));
      if (!rs) return false;
      reality_ = std::move(*rs);
      return true;
    });
    ASSERT_TRUE(started && *started);
    // Every socket the dialer makes is pinned to the client's interface, and the pin is read
    // back from the socket itself.
    const uint32_t ifindex = static_cast<uint32_t>(link_->client_ifindex);
    dialer_.SetControlHook([this, ifindex](int fd) -> base::Error {
      if (base::Error e = netif::BindSocketToInterface(fd, ifindex)) return e;
      auto bound = netif::SocketInterface(fd);
      std::lock_guard lock(mu_);
      // Counted once the bind has worked; pinned_ falls behind if the socket reports another
      // interface or none.
      ++hooked_;
      if (bound && *bound == ifindex) ++pinned_;
      return {};
    });
  }

  base::Error waitClosed(httppeer::Peer& peer) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 60s);
    // The peer sees a close some time after the client makes it, so this waits for its open count
    // to reach 0, for at most 60 seconds.
    base::Error err = peer.WaitFor(ctx, [](const auto& c) { return c.open == 0; });
    cancel();
    return err;
  }

  std::shared_ptr<DialerClient> tlsClient() {
    datapath::TlsSettings tls;
    tls.server_name = "peer.test";
    tls.roots = roots_;
    httpwire::H2Options h2;
    h2.dial = httpwire::TlsDial(MakeRawDial(dialer_, link_->peer_address, kTlsPort), tls);
    DialerClient::Options o;
    o.transport = std::make_shared<httpwire::H2Client>(h2);
    // A second route, without TLS, for posts that go through the HTTP/1.1 pool; realityClient sets
    // none.
    o.raw_dial = MakeRawDial(dialer_, link_->peer_address, kPlainPort);
    auto c = DialerClient::Make(std::move(o));
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  std::shared_ptr<DialerClient> realityClient() {
    reality::Options r;
    r.server_name = "peer.test";
    r.public_key = reality_public_;
    r.short_id = std::string(kShortId);
    httpwire::H2Options h2;
    h2.dial = httpwire::RealityDial(MakeRawDial(dialer_, link_->peer_address, kRealityPort), r);
    DialerClient::Options o;
    o.transport = std::make_shared<httpwire::H2Client>(h2);
    auto c = DialerClient::Make(std::move(o));
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  std::string readAll(httpwire::Body& body) {
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto n = body.Read(buf);
      // An error ends the loop like a normal end, so a broken download shows as a short string in
      // the caller's comparison.
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }

  httpwire::Request packet(const std::string& data) {
    httpwire::Request r;
    r.method = "POST";
    r.authority = "peer.test";
    r.path = "/up/sid/0";
    r.body = std::make_shared<httpwire::BytesBody>(data);
    return r;
  }

  std::optional<netns::PeerLink> link_;
  std::shared_ptr<base::RootPool> roots_;
  std::string reality_public_;
  Dialer dialer_;
  std::mutex mu_;
  int hooked_ = 0, pinned_ = 0;
  // Declared after link_ so that they go first.
  std::unique_ptr<httppeer::Peer> tls_peer_, plain_peer_, h2c_peer_;
  std::unique_ptr<realityserver::Server> reality_;
};

TEST_F(XhttpNetnsTest, DownloadsOverTlsAndRealityWithEverySocketPinned) {
  // Dials have to start in the client's namespace, where the interface the hook binds to exists.
  auto entered = link_->client.Enter();
  ASSERT_TRUE(entered);
  const StreamTarget target{"https", "peer.test", "/dl"};
  for (bool over_reality : {false, true}) {
    SCOPED_TRACE(over_reality ? "reality" : "tls");
    auto client = over_reality ? realityClient() : tlsClient();
    ASSERT_TRUE(client);
    auto opened = client->OpenStream(base::Context::Background(), target, "sid", nullptr, false);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->remote.ip, link_->peer_address);
    EXPECT_EQ(opened->local.ip, link_->client_address);
    // The session id is added to the target's path: /dl and sid give /dl/sid, which the script
    // echoes.
    EXPECT_EQ(readAll(*opened->stream), "download of /dl/sid");
    EXPECT_TRUE(opened->stream->Close().ok());
    EXPECT_TRUE(client->Close().ok());
  }
  // Both peers run the same script, so the text alone cannot tell the routes apart; one relayed
  // connection for two downloads can.
  EXPECT_EQ(reality_->Relayed(), 1);
  std::lock_guard lock(mu_);
  // One HTTP/2 connection for each of the two clients.
  EXPECT_EQ(hooked_, 2);
  EXPECT_EQ(pinned_, 2);
}

TEST_F(XhttpNetnsTest, CloseAndWaitWithStreamsAndPooledSocketsLeavesNothing) {
  auto entered = link_->client.Enter();
  ASSERT_TRUE(entered);
  const testos::Footprint before;  // starts the real clock's timer thread first
  // Taken after the footprint so that the timer thread it started counts as already there.
  const std::set<int64_t> threads_before = testos::ThreadIds();
  {
    auto client = tlsClient();
    ASSERT_TRUE(client);
    // A download held open by the peer, and a pooled socket left idle by a clean post.
    auto opened = client->OpenStream(base::Context::Background(), {"https", "peer.test", "/stall"},
                                     "sid", nullptr, false);
    ASSERT_TRUE(opened) << opened.error().Text();
    {
      auto post = HttpStream::New(client->Tasks()).stream;
      EXPECT_TRUE(client->PostH1Packet(post, base::Context::Background(), packet("p")).ok());
      post->ProducerDone();
      EXPECT_TRUE(post->Close().ok());
    }
    // Makes sure the pool really holds a socket for the close to deal with.
    EXPECT_EQ(client->Pool().Idle(), 1u);
    // The peer does not finish the /stall answer, so it is the client's Close that has to end this
    // read; a close that missed it would hang the join.
    std::thread reader([&] {
      uint8_t buf[16];
      auto n = opened->stream->Read(buf);
      EXPECT_FALSE(n.has_value());  // ended by the client's close
    });
    EXPECT_TRUE(client->Close().ok());
    reader.join();
    (void)opened->stream->Close();  // already ended by the client's close
    opened->stream.reset();
  }
  ASSERT_TRUE(testos::WaitForThreadsGone(threads_before));
  // The peers run in this process, so their accepted sockets count in the footprint too and must
  // be gone before it is taken.
  ASSERT_TRUE(waitClosed(*tls_peer_).ok());
  ASSERT_TRUE(waitClosed(*plain_peer_).ok());
  const testos::Footprint after;
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  std::lock_guard lock(mu_);
  EXPECT_EQ(hooked_, 2);  // one HTTP/2 connection, one pooled socket
  EXPECT_EQ(pinned_, 2);
}

}  // namespace
}  // namespace quilo::second
