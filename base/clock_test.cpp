#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fake_clock.h"

namespace quilo::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for waiting on another thread in a passing test; only a broken one reaches it.
constexpr auto kLimit = 20s;

TEST(FakeClockTest, TimerFiresWhenItsTimeComes) {
  FakeClock clock;
  const WallTime start = clock.Now();
  std::vector<WallTime> fired;
  clock.AfterFunc(75s, [&] { fired.push_back(clock.Now()); });

  clock.Advance(74s);
  EXPECT_TRUE(fired.empty());
  clock.Advance(1s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], start + 75s);
  clock.Advance(1h);
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_EQ(clock.Now(), start + 1h + 75s);
}

TEST(FakeClockTest, FiresInTimeOrderAndSeesItsOwnDueTime) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> log;
  auto note = [&](std::string name) {
    log.emplace_back(std::move(name), clock.Monotonic() - start);
  };

  clock.AfterFunc(30s, [&] { note("c"); });
  clock.AfterFunc(10s, [&] {
    note("a");
    // Armed during the step and due within it: runs in the same Advance, in order.
    clock.AfterFunc(5s, [&] { note("a+5"); });
    clock.AfterFunc(50s, [&] { note("a+50"); });
  });
  clock.AfterFunc(20s, [&] { note("b1"); });
  clock.AfterFunc(20s, [&] { note("b2"); });  // same instant: order of arming

  clock.Advance(40s);
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> want = {
      {"a", 10s}, {"a+5", 15s}, {"b1", 20s}, {"b2", 20s}, {"c", 30s}};
  EXPECT_EQ(log, want);
  EXPECT_EQ(clock.Monotonic() - start, 40s);
  EXPECT_EQ(clock.Waiters(), 1u);  // a+50
}

TEST(FakeClockTest, StopAndReset) {
  FakeClock clock;
  int calls = 0;
  Timer t = clock.AfterFunc(10s, [&] { ++calls; });

  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(20s);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(clock.Waiters(), 0u);

  EXPECT_FALSE(t.Reset(5s));  // nothing was pending
  EXPECT_TRUE(t.Reset(8s));   // moves the pending call
  clock.Advance(5s);
  EXPECT_EQ(calls, 0);
  clock.Advance(3s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(t.Stop());  // already ran

  EXPECT_FALSE(t.Reset(1s));  // runs again after it has run
  clock.Advance(1s);
  EXPECT_EQ(calls, 2);

  Timer inert;
  EXPECT_FALSE(inert.Stop());
  EXPECT_FALSE(inert.StopAndWait());
  EXPECT_FALSE(inert.Reset(1s));
}

TEST(FakeClockTest, FunctionMayStopOrResetItsOwnTimer) {
  FakeClock clock;
  int calls = 0;
  Timer t;
  t = clock.AfterFunc(1s, [&] {
    ++calls;
    EXPECT_FALSE(t.StopAndWait());  // from inside: must not wait for itself
    if (calls < 3) t.Reset(1s);
  });
  clock.Advance(10s);
  EXPECT_EQ(calls, 3);
}

TEST(FakeClockTest, EscapingExceptionIsContained) {
  FakeClock clock;
  bool later = false;
  clock.AfterFunc(1s, [] { throw std::runtime_error("boom"); });
  clock.AfterFunc(2s, [&] { later = true; });
  clock.Advance(2s);
  EXPECT_TRUE(later);
}

TEST(FakeClockTest, SleepInAnotherThreadWakesOnAdvance) {
  FakeClock clock;
  auto slept = std::async(std::launch::async, [&] { return clock.Sleep(Context(), 12s); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(11s);
  EXPECT_EQ(slept.wait_for(5ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(slept.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(slept.get().ok());
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, SleepEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  auto slept = std::async(std::launch::async, [&] { return clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  ASSERT_EQ(slept.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(slept.get(), ErrCanceled);
  EXPECT_EQ(clock.Waiters(), 0u);  // the sleep's timer went with it

  // An ended context returns at once, even for a zero sleep; a zero sleep otherwise succeeds.
  EXPECT_EQ(clock.Sleep(ctx, 0s), ErrCanceled);
  EXPECT_TRUE(clock.Sleep(Context(), 0s).ok());
  EXPECT_TRUE(clock.Sleep(Context(), -5s).ok());

  // A deadline on the context ends the sleep with the deadline's error. The sleep needs no timer
  // of its own (the context's comes first), so there is no waiter to block for: the deadline
  // passes whether the sleeper has started yet or not.
  auto [short_ctx, short_cancel] = WithTimeout(Context(), clock, 3s);
  auto bounded = std::async(std::launch::async, [&] { return clock.Sleep(short_ctx, 1h); });
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(3s);
  ASSERT_EQ(bounded.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(bounded.get(), ErrDeadlineExceeded);
  short_cancel();
}

TEST(FakeClockTest, TickerFiresOncePerPeriod) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  std::vector<std::chrono::nanoseconds> ticks;
  Ticker ticker = clock.NewTicker(10s, [&] { ticks.push_back(clock.Monotonic() - start); });

  clock.Advance(9s);
  EXPECT_TRUE(ticks.empty());
  clock.Advance(1s);
  clock.Advance(10s);
  EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{10s, 20s}));
  clock.Advance(35s);  // three more periods pass within one step
  EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{10s, 20s, 30s, 40s, 50s}));

  ticker.Stop();
  clock.Advance(1h);
  EXPECT_EQ(ticks.size(), 5u);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, TickerWaitKeepsOnePendingTick) {
  FakeClock clock;
  Ticker ticker = clock.NewTicker(1s);
  clock.Advance(1s);
  clock.Advance(1s);  // dropped: one is still pending
  EXPECT_TRUE(ticker.Wait(Context()).ok());

  auto [ctx, cancel] = WithCancel(Context());
  auto waited = std::async(std::launch::async, [&, c = ctx] { return ticker.Wait(c); });
  EXPECT_EQ(waited.wait_for(5ms), std::future_status::timeout);  // nothing pending now
  clock.Advance(1s);
  ASSERT_EQ(waited.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());

  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return ticker.Wait(c); });
  cancel();
  ASSERT_EQ(cancelled.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), ErrCanceled);

  auto stopped = std::async(std::launch::async, [&] { return ticker.Wait(Context()); });
  ticker.Stop();
  ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(stopped.get(), ErrTickerStopped);
}

TEST(FakeClockTest, TickerEdgeCases) {
  FakeClock clock;
  int ticks = 0;
  {
    Ticker never = clock.NewTicker(0s, [&] { ++ticks; });
    Ticker negative = clock.NewTicker(-1s, [&] { ++ticks; });
    EXPECT_EQ(clock.Waiters(), 0u);
    clock.Advance(1h);
    EXPECT_EQ(ticks, 0);
    never.Stop();
    EXPECT_EQ(never.Wait(Context()), ErrTickerStopped);
  }
  {
    Ticker dropped = clock.NewTicker(1s, [&] { ++ticks; });
    EXPECT_EQ(clock.Waiters(), 1u);
  }
  // The last copy going away stops the ticker.
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(Ticker().Wait(Context()), ErrTickerStopped);
}

TEST(FakeClockTest, SetMovesTheCalendar) {
  FakeClock clock(WallTime(std::chrono::seconds(1'000'000)));
  const MonoTime mono = clock.Monotonic();
  int calls = 0;
  clock.AfterFunc(10s, [&] { ++calls; });

  // Backward: only the calendar jumps; timers run on the monotonic reading.
  clock.Set(WallTime(std::chrono::seconds(500'000)));
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(500'000)));
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_EQ(calls, 0);

  // Forward: as Advance.
  clock.Set(WallTime(std::chrono::seconds(500'010)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.Monotonic(), mono + 10s);
}

TEST(FakeClockTest, ExtremeDurationsSaturate) {
  FakeClock clock;
  int calls = 0;
  Timer far = clock.AfterFunc(std::chrono::nanoseconds::max(), [&] { ++calls; });
  Ticker slow = clock.NewTicker(std::chrono::nanoseconds::max(), [&] { ++calls; });
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::nanoseconds::max());
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(far.Stop());
  cancel();
}

TEST(FakeClockTest, DestroyedClockDropsPendingTimers) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  Timer t;
  {
    FakeClock clock;
    t = clock.AfterFunc(1s, [owned = std::move(owned)] { FAIL() << "ran"; });
  }
  EXPECT_TRUE(watch.expired());  // the function went with the clock
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1s));
}

TEST(FakeClockTest, BlockUntilWaitersGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.BlockUntilWaiters(1, 1ms));
  clock.AfterFunc(1s, [] {});
  EXPECT_TRUE(clock.BlockUntilWaiters(1, 1ms));
}

// ---- RealClock: only short real intervals here.

TEST(RealClockTest, TimerAndTickerRun) {
  Clock& clock = RealClock();
  std::promise<void> fired;
  clock.AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kLimit), std::future_status::ready);

  std::atomic<int> ticks{0};
  Ticker ticker = clock.NewTicker(1ms, [&] { ++ticks; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.Wait(Context()).ok());
  ticker.StopAndWait();
  const int seen = ticks.load();
  EXPECT_GE(seen, 3);
  EXPECT_EQ(ticker.Wait(Context()), ErrTickerStopped);
  EXPECT_EQ(ticks.load(), seen);

  const MonoTime before = clock.Monotonic();
  EXPECT_LE(before, clock.Monotonic());
  EXPECT_TRUE(clock.Sleep(Context(), 1ms).ok());
}

TEST(RealClockTest, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  auto slept = std::async(std::launch::async, [c = ctx] { return RealClock().Sleep(c, 1h); });
  cancel();
  ASSERT_EQ(slept.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(slept.get(), ErrCanceled);
}

// A timer's function racing StopAndWait on the timer thread: once StopAndWait returns, what the
// function touches may be freed. The sanitizer catches a function still running.
TEST(RealClockTest, StopAndWaitMakesFreeingSafe) {
  Clock& clock = RealClock();
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    auto victim = std::make_unique<std::vector<int>>(16, i);
    Timer t = clock.AfterFunc(std::chrono::microseconds(i % 50), [&ran, v = victim.get()] {
      (*v)[0] += 1;
      ran.fetch_add(1);
    });
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
    t.StopAndWait();
    victim.reset();
  }
  // Some stopped in time and some ran; either way nothing touched freed memory.
  EXPECT_LE(ran.load(), 300);
}

// Stop never blocks, so it is safe under a lock that the function takes.
TEST(RealClockTest, StopUnderTheFunctionsLock) {
  std::mutex mu;
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    Timer t = RealClock().AfterFunc(std::chrono::microseconds(i % 20), [&] {
      std::lock_guard lock(mu);
      ran.fetch_add(1);
    });
    std::lock_guard lock(mu);
    t.Stop();
  }
  // Let any that had started finish before mu goes away.
  std::promise<void> drained;
  RealClock().AfterFunc(0s, [&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(kLimit), std::future_status::ready);
}

}  // namespace
}  // namespace quilo::base
