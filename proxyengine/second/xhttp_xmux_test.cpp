#include "proxyengine/second/xhttp_xmux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fake_clock.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;

const base::Error kCloseFailed = base::Error::New("dialer client close failed");

// A dialer client that records its close; the close returns close_result, after yielding so
// that a caller that did not wait would be seen returning first.
class FakeConn final : public XmuxConnection {
 public:
  bool IsClosed() const override { return closed.load(); }
  base::Error Close() override {
    closes.fetch_add(1);
    std::this_thread::yield();
    close_returned.store(true);
    return close_result;
  }
  std::atomic<bool> closed{false};
  std::atomic<int> closes{0};
  std::atomic<bool> close_returned{false};
  base::Error close_result;
};

class XmuxTest : public ::testing::Test {
 protected:
  std::unique_ptr<XmuxManager> manager(XmuxSettings s = {}) {
    return std::make_unique<XmuxManager>(
        s,
        [this] {
          auto c = std::make_shared<FakeConn>();
          c->close_result = next_close_result_;
          std::lock_guard lock(mu_);
          made_.push_back(c);
          return c;
        },
        clock_);
  }
  // A dial: borrow under the (stand-in) dialer lock, settle after it.
  XmuxManager::Borrowed dial(XmuxManager& m, base::Error* settle = nullptr) {
    XmuxManager::Borrowed b;
    {
      std::lock_guard lock(dialer_mu_);
      b = m.BorrowSelected(base::Context::Background());
    }
    base::Error e = m.SettleRetirements(b.dropped);
    if (settle) *settle = e;
    return b;
  }
  std::shared_ptr<FakeConn> made(size_t i) {
    std::lock_guard lock(mu_);
    return made_.at(i);
  }
  size_t madeCount() {
    std::lock_guard lock(mu_);
    return made_.size();
  }

  base::FakeClock clock_;
  std::mutex dialer_mu_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> made_;
  base::Error next_close_result_;
};

TEST(XmuxRange, Draws) {
  EXPECT_EQ(DrawXmuxRange({0, 0}), 0);
  EXPECT_EQ(DrawXmuxRange({5, 5}), 5);
  for (int i = 0; i < 50; ++i) {
    int32_t v = DrawXmuxRange({3, 6});
    EXPECT_GE(v, 3);
    EXPECT_LT(v, 6);
  }
}

TEST_F(XmuxTest, IdleDropReturnsOnlyAfterTheClose) {
  XmuxSettings s;
  s.reusable_seconds = {10, 10};
  auto m = manager(s);
  auto first = dial(*m);
  ASSERT_TRUE(first.lease);
  EXPECT_TRUE(first.lease->Close().ok());  // idle now, not dropped: nothing closes
  EXPECT_EQ(made(0)->closes.load(), 0);
  // After the reuse deadline the next dial drops the idle client, closes it and waits.
  clock_.Advance(11s);
  base::Error settled;
  auto second = dial(*m, &settled);
  EXPECT_TRUE(settled.ok());
  ASSERT_EQ(second.dropped.size(), 1u);
  EXPECT_TRUE(made(0)->close_returned.load());
  EXPECT_EQ(made(0)->closes.load(), 1);
  EXPECT_EQ(madeCount(), 2u);  // a new client for the expired one
  EXPECT_TRUE(second.lease->Close().ok());
}

TEST_F(XmuxTest, DroppedClientWithTwoLeasesClosesWithTheLast) {
  auto m = manager();
  next_close_result_ = kCloseFailed;
  auto a = dial(*m);
  auto b = dial(*m);
  ASSERT_TRUE(a.lease && b.lease);
  EXPECT_EQ(&a.lease->Client(), &b.lease->Client());
  made(0)->closed.store(true);  // a failed request marked it
  auto c = dial(*m);            // drops it: two leases, so no close yet
  EXPECT_EQ(c.dropped.size(), 1u);
  EXPECT_EQ(made(0)->closes.load(), 0);
  EXPECT_TRUE(a.lease->Close().ok());
  EXPECT_EQ(made(0)->closes.load(), 0);
  EXPECT_EQ(b.lease->Close(), kCloseFailed);
  EXPECT_TRUE(made(0)->close_returned.load());
  // The same lease closed again releases nothing more and gives the same result.
  EXPECT_EQ(b.lease->Close(), kCloseFailed);
  EXPECT_EQ(made(0)->closes.load(), 1);
  // The failed retirement makes the manager refuse every later lease.
  base::Error settled;
  auto refused = dial(*m, &settled);
  EXPECT_FALSE(refused.lease);
  EXPECT_EQ(refused.err.Text(), "native cleanup incomplete");
  EXPECT_TRUE(base::Is(lifetime::CleanupCause(refused.err), kCloseFailed));
  EXPECT_TRUE(base::Is(settled, kCloseFailed));
  (void)c.lease->Close();
}

TEST_F(XmuxTest, ConcurrencyTwo) {
  XmuxSettings s;
  s.max_concurrency = {2, 2};
  auto m = manager(s);
  auto a = dial(*m);
  auto b = dial(*m);
  EXPECT_EQ(madeCount(), 1u);
  EXPECT_EQ(a.lease->Client().Running(), 2);
  auto c = dial(*m);  // the only client holds two leases: not a candidate
  EXPECT_EQ(madeCount(), 2u);
  EXPECT_NE(&c.lease->Client(), &a.lease->Client());
  EXPECT_TRUE(CloseXmuxLeases({a.lease, nullptr, b.lease, c.lease}).ok());
  EXPECT_EQ(a.lease->Client().Running(), 0);
  EXPECT_TRUE(CloseXmuxLeases({nullptr, nullptr}).ok());
}

TEST_F(XmuxTest, ReuseAndRequestBudgets) {
  XmuxSettings s;
  s.reuse_times = {2, 2};
  auto m = manager(s);
  // Two uses of the first client, then it is dropped (idle) and a second is made.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dial(*m).lease->Close().ok());
  EXPECT_EQ(madeCount(), 2u);
  EXPECT_EQ(made(0)->closes.load(), 1);

  XmuxSettings r;
  r.request_times = {1, 1};
  auto m2 = manager(r);
  auto first = dial(*m2);
  first.lease->Client().CountRequest();
  EXPECT_TRUE(first.lease->Close().ok());
  EXPECT_TRUE(dial(*m2).lease->Close().ok());
  EXPECT_EQ(madeCount(), 4u);  // the spent client was replaced
}

TEST_F(XmuxTest, ConcurrentDialsAndReleases) {
  XmuxSettings s;
  s.max_concurrency = {1, 3};
  s.reuse_times = {1, 4};
  auto m = manager(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto b = dial(*m);
        ASSERT_TRUE(b.lease);
        EXPECT_TRUE(b.lease->Close().ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every dropped client was closed exactly once; the rest never.
  const size_t kept = m->Clients();
  size_t closed = 0;
  for (size_t i = 0; i < madeCount(); ++i) {
    EXPECT_LE(made(i)->closes.load(), 1);
    closed += static_cast<size_t>(made(i)->closes.load());
  }
  EXPECT_EQ(closed + kept, madeCount());
}

}  // namespace
}  // namespace quilo::second
