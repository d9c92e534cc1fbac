/*
 * Runs a client and a server session over a connected QUIC pair and checks what each side sees of
 * the other's requests and answers. SetUp makes a fresh pair for every test. The server's half
 * runs in a task group, because a client's Request blocks until the answer's head arrives. What
 * the server records is compared only after Wait, when its task has finished writing it.
 */
#include "proxyengine/h3/h3.h"

#include <gtest/gtest.h>

#include <string>

#include "base/task_group.h"
#include "proxyengine/quic/testing/pair.h"

namespace quilo::h3 {
namespace {

std::string readAll(datapath::Stream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    // A failed read ends the text just as the end of the body does, so a stream reset midway shows
    // up as a short string in the comparison.
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string valueOf(const Headers& h, const std::string& name) {
  for (const auto& [n, v] : h) {
    if (n == name) return v;
  }
  // A visible marker keeps a missing field apart from one whose value is empty.
  return "<none>";
}

class H3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    quic::testing::PairOptions o;
    o.server_name = "h3.test";
    auto pair = quic::testing::QuicPair::Make("127.0.0.1", o);
    ASSERT_TRUE(pair) << pair.error().Text();
    pair_ = std::move(*pair);
  }
  std::unique_ptr<quic::testing::QuicPair> pair_;
};

TEST_F(H3Test, RequestAndAnswerCarryHeadsAndBodiesBothWays) {
  const base::Context ctx;
  base::TaskGroup server;
  RequestHead seen;
  std::string seen_body;
  server.Go([&]() -> base::Error {
    auto session = Session::Server(ctx, pair_->server);
    if (!session) return session.error();
    // Two streams are served one after the other on one session: the POST with no body first, then
    // the tunnel.
    for (int i = 0; i < 2; ++i) {
      auto s = pair_->server->AcceptBidi(ctx);
      if (!s) return s.error();
      auto ex = (*session)->ReadRequest(ctx, std::move(*s));
      if (!ex) return ex.error();
      if (i == 0) {
        seen = (*ex)->request();
        seen_body = readAll(**ex);
        if (base::Error e = (*ex)->Respond({233, {{"x-answer", "yes"}}}, true); e) return e;
      } else {
        // A tunnel: the answer head first, then bytes both ways until each side ends.
        if (base::Error e = (*ex)->Respond({200, {}}, false); e) return e;
        // The echo starts only after the client has ended its side, so the client must call
        // CloseWrite before it reads the answer, or both would wait.
        std::string got = readAll(**ex);
        if (base::Error e = (*ex)->Write("echo:" + got); e) return e;
        (*ex)->CloseWrite();
      }
    }
    return {};
  });

  auto client = Session::Client(ctx, pair_->client);
  ASSERT_TRUE(client) << client.error().Text();
  RequestHead head{"POST", "https", "h3.test", "/auth", {{"x-secret", "sesame"}}};
  auto ex = (*client)->Request(ctx, head, true);
  ASSERT_TRUE(ex) << ex.error().Text();
  EXPECT_EQ((*ex)->response().status, 233);
  EXPECT_EQ(valueOf((*ex)->response().headers, "x-answer"), "yes");
  EXPECT_EQ(readAll(**ex), "");

  RequestHead tunnel{"CONNECT", "", "target.test:443", "", {{"padding", "xxxx"}}};
  auto t = (*client)->Request(ctx, tunnel, false);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->response().status, 200);
  const std::string big(100000, 'b');  // many DATA frames and flow-control windows
  ASSERT_FALSE((*t)->Write(big));
  (*t)->CloseWrite();
  EXPECT_EQ(readAll(**t), "echo:" + big);
  // An Error tests true when it holds a failure, so this expects that every server step succeeded.
  EXPECT_FALSE(server.Wait());

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/auth");
  EXPECT_EQ(seen.authority, "h3.test");
  EXPECT_EQ(valueOf(seen.headers, "x-secret"), "sesame");
  EXPECT_EQ(seen_body, "");
}

TEST_F(H3Test, AStreamThatEndsBeforeItsHeadIsAnError) {
  const base::Context ctx;
  base::TaskGroup server;
  server.Go([&]() -> base::Error {
    auto session = Session::Server(ctx, pair_->server);
    if (!session) return session.error();
    auto s = pair_->server->AcceptBidi(ctx);
    if (!s) return s.error();
    // Not HTTP/3 at all: the stream is closed without an answer.
    (*s)->CloseWrite();
    // Reads until the client's side ends, which keeps the stream and session alive until then.
    uint8_t buf[256];
    while (true) {
      auto n = (*s)->Read(buf);
      if (!n || *n == 0) break;
    }
    return {};
  });
  auto client = Session::Client(ctx, pair_->client);
  ASSERT_TRUE(client);
  auto ex = (*client)->Request(ctx, {"GET", "https", "h3.test", "/", {}}, true);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(base::Is(ex.error(), ErrH3)) << ex.error().Text();
  (void)server.Wait();
}

}  // namespace
}  // namespace quilo::h3
