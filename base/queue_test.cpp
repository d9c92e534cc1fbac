/*
 * Checks Queue from both ends: order, closing, cancellation, deadlines, a full buffer and many
 * threads at once. Calls that may block run in std::async tasks, so the test thread can trigger
 * the event that should release them. A 5ms wait that times out shows a call still pending, and a
 * wait of kLimit bounds how long its release may take.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/fake_clock.h"

namespace quilo::base {
namespace {

using namespace std::chrono_literals;

// A ceiling, not a delay: wait_for returns as soon as the future is ready, so only a call that
// stays stuck uses up the 20s.
constexpr auto kLimit = 20s;

TEST(QueueTest, FifoAndCloseDrains) {
  Queue<int> q;
  // The default queue reports capacity 0 yet takes all three pushes below, so 0 stands for no
  // bound, not for no room.
  EXPECT_EQ(q.Capacity(), 0u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.Push(i).ok());
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Pop(Context()).value(), 1);
  EXPECT_EQ(q.TryPop(), 2);

  q.Close();
  // A repeated Close must change nothing: item 3 is still queued and is handed out below.
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(q.Push(4), ErrQueueClosed);
  EXPECT_EQ(q.Push(Context(), 4), ErrQueueClosed);
  EXPECT_EQ(q.Pop(Context()).value(), 3);  // queued items outlive Close
  EXPECT_EQ(q.Pop(Context()).error(), ErrQueueClosed);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(QueueTest, PopWaitsForItemCloseOrContext) {
  FakeClock clock;
  Queue<int> q;

  auto item = std::async(std::launch::async, [&] { return q.Pop(Context()); });
  // The timeout is the wanted result. A task that is slow to start gives it too, so a busy machine
  // cannot fail this line.
  EXPECT_EQ(item.wait_for(5ms), std::future_status::timeout);
  ASSERT_TRUE(q.Push(9).ok());
  ASSERT_EQ(item.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(item.get().value(), 9);

  auto [ctx, cancel] = WithCancel(Context());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return q.Pop(c); });
  // Nothing waits for Pop to block first, so cancel may land before the call or during it; both
  // orders must give ErrCanceled.
  cancel();
  ASSERT_EQ(cancelled.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(cancelled.get().error(), ErrCanceled);

  auto [timed, cancel_timed] = WithTimeout(Context(), clock, 30s);
  auto expired = std::async(std::launch::async, [&, c = timed] { return q.Pop(c); });
  clock.Advance(30s);
  ASSERT_EQ(expired.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(expired.get().error(), ErrDeadlineExceeded);

  // An item that is there is taken even from an ended context.
  ASSERT_TRUE(q.Push(5).ok());
  EXPECT_EQ(q.Pop(ctx).value(), 5);
  // The queue is empty again, so now the cancelled context decides the result.
  EXPECT_EQ(q.Pop(ctx).error(), ErrCanceled);

  auto closed = std::async(std::launch::async, [&] { return q.Pop(Context()); });
  q.Close();
  ASSERT_EQ(closed.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(closed.get().error(), ErrQueueClosed);
}

TEST(QueueTest, BoundedPushKeepsTheItemOnFailure) {
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Push(std::make_unique<int>(1)).ok());

  auto item = std::make_unique<int>(2);
  // std::move is only a cast: the pointer leaves item only if Push takes it, and item 1 already
  // fills the single slot.
  EXPECT_EQ(q.Push(std::move(item)), ErrQueueFull);
  ASSERT_NE(item, nullptr);  // still the caller's, to close or retry

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(q.Push(ctx, std::move(item)), ErrCanceled);
  ASSERT_NE(item, nullptr);

  // A blocked push goes through once there is room.
  auto pushed = std::async(std::launch::async, [&] { return q.Push(Context(), std::move(item)); });
  EXPECT_EQ(pushed.wait_for(5ms), std::future_status::timeout);
  // Taking item 1 frees the only slot, which lets the waiting Push store item 2.
  EXPECT_EQ(*q.TryPop().value(), 1);
  ASSERT_EQ(pushed.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(pushed.get().ok());
  EXPECT_EQ(item, nullptr);

  // Close wakes a blocked pusher, which keeps its item.
  auto third = std::make_unique<int>(3);
  auto refused =
      std::async(std::launch::async, [&] { return q.Push(Context(), std::move(third)); });
  EXPECT_EQ(refused.wait_for(5ms), std::future_status::timeout);
  q.Close();
  ASSERT_EQ(refused.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(refused.get(), ErrQueueClosed);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(*q.Pop(Context()).value(), 2);
}

TEST(QueueTest, ManyProducersAndConsumers) {
  Queue<int> q(4);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 4; ++c) {
      consumers.emplace_back([&] {
        // Pop yields an error only once the queue is closed and drained, so that ends the loop
        // without losing queued items.
        while (auto v = q.Pop(Context())) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      // The inner scope joins the producers before Close; closing sooner would make their
      // remaining pushes fail. The outer scope then joins the consumers before the totals are
      // read.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(Context(), i).ok());
        });
      }
    }
    q.Close();
  }
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each producer pushes 1 to 2000, which adds up to 2,001,000; four of them give 8,004,000 over
  // 8000 items.
  EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace quilo::base
