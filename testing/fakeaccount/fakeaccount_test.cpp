/*
 * Exercises the fake from the client's side: the fixture starts one with two origins, and the
 * tests script answers, send GET requests through its own transport and compare the statuses with
 * what was recorded. One test without the fixture checks which origins Start turns down.
 */
#include "testing/fakeaccount/fakeaccount.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace quilo::fakeaccount {
namespace {

class FakeAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeAccount::Start(std::vector<std::string>{"https://a.test", "https://b.test"});
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    client_ = http::Client(fake_->MakeTransport(), std::chrono::seconds(10));
  }

  // A request that gets no answer yields -1, which no HTTP status can equal.
  int Get(const std::string& url) {
    http::Request r;
    r.method = "GET";
    r.url = url;
    auto got = client_.Do(ctx_, r);
    return got ? got->status : -1;
  }

  std::unique_ptr<FakeAccount> fake_;
  http::Client client_;
  base::Context ctx_;
};

TEST_F(FakeAccountTest, ScriptsPickOneShotsFirstAndOriginBeforeEvery) {
  fake_->On("GET", "/p", Answer::Status(200));
  fake_->On("https://b.test", "GET", "/p", Answer::Status(201));
  fake_->Once("", "GET", "/p", Answer::Status(500));
  fake_->Once("https://a.test", "GET", "/p", Answer::Status(502));
  fake_->Once("https://a.test", "GET", "/p", Answer::Status(503));
  // a.test takes its own one-shots in order (502, 503), then the shared one-shot (500), then the
  // persistent 200. The query plays no part in matching.
  EXPECT_EQ(Get("https://a.test/p?x"), 502);
  EXPECT_EQ(Get("https://a.test/p"), 503);
  EXPECT_EQ(Get("https://a.test/p"), 500);
  EXPECT_EQ(Get("https://a.test/p"), 200);
  EXPECT_EQ(Get("https://b.test/p"), 201);
  EXPECT_EQ(Get("https://b.test/other"), 404);
  EXPECT_EQ(fake_->CountRequests("/p"), 5u);
  EXPECT_EQ(fake_->Requests("https://a.test", "/p").front().query, "x");
}

TEST_F(FakeAccountTest, ClosedWithoutAnswerIsAFailure) {
  Answer close;
  close.fault = Answer::Fault::kClose;
  fake_->On("GET", "/c", close);
  EXPECT_EQ(Get("https://a.test/c"), -1);
  EXPECT_EQ(fake_->CountRequests("/c"), 1u);
}

TEST_F(FakeAccountTest, DrainWaitsUntilEveryRequestIsAnsweredAndKeepsIdleConnections) {
  Answer held = Answer::Status(200);
  held.hold = true;
  fake_->On("GET", "/h", held);
  fake_->On("GET", "/p", Answer::Status(204));
  EXPECT_EQ(Get("https://a.test/p"), 204);
  EXPECT_TRUE(fake_->Drain()) << "an idle keep-alive connection is quiet";

  int status = 0;
  std::thread client([&] { status = Get("https://b.test/h"); });
  // Drain may only run once the request is recorded; earlier it could find the fake quiet and
  // return true.
  EXPECT_TRUE(fake_->WaitForRequests("/h", 1));
  EXPECT_FALSE(fake_->Drain(std::chrono::milliseconds(50))) << "an answer is still owed";
  fake_->Release();
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(fake_->Drain());
  // The kept connection still serves.
  EXPECT_EQ(Get("https://a.test/p"), 204);
  EXPECT_EQ(fake_->CountRequests("/p"), 2u);
}

TEST(FakeAccountStart, RefusesMalformedOrigins) {
  // In turn: wrong scheme, no host, a path after the host, a user part.
  for (const char* bad : {"http://a.test", "https://", "https://a.test/path", "https://u@a.test"}) {
    EXPECT_FALSE(FakeAccount::Start(std::vector<std::string>{bad}).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quilo::fakeaccount
