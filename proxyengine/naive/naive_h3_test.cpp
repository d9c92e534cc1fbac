// Naive over HTTP/3 against a CONNECT server of the test's own on loopback: the credentials and
// the padding offer arrive, the tunnel carries bytes both ways padded, wrong credentials are a
// clear refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/task_group.h"
#include "proxyengine/h3/h3.h"
#include "proxyengine/naive/naive.h"
#include "proxyengine/naive/padding.h"
#include "proxyengine/quic/quic.h"
#include "testing/testca/testca.h"

namespace quilo::naive {
namespace {

// Names are compared byte for byte and the first match wins, so callers pass lower-case names. A
// missing header and an empty one both come back as "".
std::string valueOf(const h3::Headers& h, const std::string& name) {
  for (const auto& [n, v] : h) {
    if (n == name) return v;
  }
  return "";
}

// An HTTP/3 CONNECT server that answers each tunnel by sending its bytes back.
class H3ConnectServer {
 public:
  // A failed Listen leaves listener_ null, and port() then reports 0, which SetUp checks before
  // any test runs.
  H3ConnectServer(const testca::Issued& leaf, std::string auth) : auth_(std::move(auth)) {
    quic::ServerOptions o;
    o.address = *base::IpAddress::Parse("127.0.0.1");
    o.cert_pem = leaf.cert_pem;
    o.key_pem = leaf.key_pem;
    o.alpn = {h3::kAlpn};
    auto l = quic::Listener::Listen(o);
    if (!l) return;
    listener_ = std::move(*l);
    // The accept loop is itself a task and starts one more per connection, so a connection being
    // served does not hold up the next. The loop leaves only when Accept fails.
    tasks_.Go([this] {
      for (;;) {
        auto conn = listener_->Accept(ctx_);
        if (!conn) return;
        tasks_.Go([this, c = *conn] { serve(c); });
      }
    });
  }
  // The listener is closed before the wait, because the accept loop runs until Accept fails and
  // Wait would otherwise have that task to wait for.
  ~H3ConnectServer() {
    if (listener_) listener_->Close();
    tasks_.Close();
    tasks_.Wait();
  }
  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  int Tunnels() const { return tunnels_.load(); }
  // Hands out a copy made under the lock, since serve tasks may still be appending.
  std::vector<h3::RequestHead> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(std::shared_ptr<quic::Connection> conn) {
    auto session = h3::Session::Server(ctx_, conn);
    if (!session) return;
    for (;;) {
      auto s = conn->AcceptBidi(ctx_);
      if (!s) return;
      auto ex = (*session)->ReadRequest(ctx_, std::move(*s));
      // A request that cannot be read costs only its own stream; the connection goes on to the
      // next one.
      if (!ex) continue;
      {
        std::lock_guard lock(mu_);
        // Recorded before the credentials are checked, so refused requests are in the list too,
        // while tunnels_ counts only those answered with 200.
        requests_.push_back((*ex)->request());
      }
      const h3::RequestHead& r = (*ex)->request();
      if (r.method != "CONNECT" || valueOf(r.headers, "proxy-authorization") != auth_) {
        (void)(*ex)->Respond({407, {}}, true);
        continue;
      }
      // Framing follows the client's offer alone. The 200 answer below carries a padding header in
      // either case, which completes the agreement when the client offered one.
      const bool padded = !valueOf(r.headers, kPaddingHeader).empty();
      auto pad = NewPaddingValue();
      if (!pad || (*ex)->Respond({200, {{kPaddingHeader, *pad}}}, false)) continue;
      ++tunnels_;
      // The exchange moves into the task and becomes the inner stream of the PaddedStream, so this
      // loop is free to accept further tunnels on the same connection.
      tasks_.Go([stream = std::move(*ex), padded]() mutable {
        PaddedStream p(std::move(stream), padded);
        uint8_t buf[4096];
        for (;;) {
          auto n = p.Read(buf);
          if (!n || *n == 0 || p.Write(std::span<const uint8_t>(buf, *n))) break;
        }
        p.CloseWrite();
        // Until the client has read the answer and ended the stream.
        while (true) {
          auto n = p.Read(buf);
          if (!n || *n == 0) break;
        }
      });
    }
  }

  const std::string auth_;
  std::unique_ptr<quic::Listener> listener_;
  base::Context ctx_;
  base::TaskGroup tasks_;
  std::atomic<int> tunnels_{0};
  std::mutex mu_;
  std::vector<h3::RequestHead> requests_;
};

// An error and a normal end both just stop the reading, so callers compare the whole text to
// notice a cut.
std::string readAll(datapath::Stream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

class NaiveH3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testca::TestCA::Make();
    ASSERT_TRUE(ca);
    auto leaf = ca->IssueServer({"naive.test"});
    ASSERT_TRUE(leaf);
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(ca->cert_pem()));
    // The server compares this whole header value, scheme included, with the one in the request.
    server_ = std::make_unique<H3ConnectServer>(*leaf, "Basic " + base::Base64Encode("u:pw"));
    ASSERT_NE(server_->port(), 0);
  }

  std::unique_ptr<datapath::Outbound> outbound(const std::string& password) {
    datapath::NaiveSettings s;
    s.server = {"127.0.0.1", server_->port()};
    s.username = "u";
    s.password = base::Secret(password);
    s.extra_headers = {{"X-Client", "quilo"}};
    s.tls.enabled = true;
    s.tls.server_name = "naive.test";
    s.quic = true;
    datapath::DialEnv env;
    env.roots = roots_;
    auto o = New("proxy", std::move(s), std::move(env));
    EXPECT_TRUE(o) << o.error().Text();
    return o ? std::move(*o) : nullptr;
  }

  std::shared_ptr<base::RootPool> roots_;
  std::unique_ptr<H3ConnectServer> server_;
};

TEST_F(NaiveH3Test, TunnelsCarryBytesBothWaysPaddedOverOneConnection) {
  auto out = outbound("pw");
  ASSERT_TRUE(out);
  datapath::Destination dest;
  dest.domain = "target.test";
  dest.port = 443;
  // The server's 4096-byte buffer splits 50000 bytes into at least 13 echo writes. That is more
  // than the 8 padded frames, so the answer passes from frames to raw bytes midway, while "hello"
  // stays inside the first frame.
  for (const std::string& msg : {std::string("hello"), std::string(50000, 'z')}) {
    auto s = out->Dial(base::Context(), dest);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE((*s)->Write(msg));
    (*s)->CloseWrite();
    // Ends only because CloseWrite above lets the server's echo loop read 0 and close its own
    // side.
    EXPECT_EQ(readAll(**s), msg);
  }
  EXPECT_EQ(server_->Tunnels(), 2);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authority, "target.test:443");
  EXPECT_EQ(valueOf(requests[0].headers, "x-client"), "quilo");  // lower case on HTTP/3
  EXPECT_GE(valueOf(requests[0].headers, kPaddingHeader).size(), kPaddingHeaderMin);
}

TEST_F(NaiveH3Test, WrongCredentialsAreAClearRefusal) {
  auto out = outbound("not-pw");
  ASSERT_TRUE(out);
  datapath::Destination dest;
  dest.domain = "target.test";
  dest.port = 443;
  auto s = out->Dial(base::Context(), dest);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrRefused)) << s.error().Text();
  // The status has to appear in the text as well, so that a user can tell bad credentials from
  // other refusals.
  EXPECT_NE(s.error().Text().find("407"), std::string::npos) << s.error().Text();
}

}  // namespace
}  // namespace quilo::naive
