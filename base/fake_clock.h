// A clock for tests: time stands still until the test moves it.
//
// Advance and Set fire, on the calling thread and in time order, every timer, ticker and sleep
// whose time has come; each function sees Now() at its own due time. A test that hands work to
// another thread waits with BlockUntilWaiters until that thread has armed its timer or gone to
// sleep, then advances:
//
//   FakeClock clock;
//   std::jthread t([&] { clock.Sleep(ctx, 12s); });
//   ASSERT_TRUE(clock.BlockUntilWaiters(1));
//   clock.Advance(12s);  // t wakes now
#pragma once

#include <chrono>
#include <cstddef>

#include "base/clock.h"

namespace quilo::base {

class FakeClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z.
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1735689600));

  explicit FakeClock(WallTime start = kDefaultStart);
  // Pending timers are dropped without running. Timer handles outliving the clock stay inert.
  ~FakeClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;

  // Moves both readings forward by d (nothing happens for a non-positive d), running what falls
  // due on the way. Functions that arm new timers due within the step see them run in the same
  // call. Calls are serialised; a timer function may call Advance itself.
  void Advance(std::chrono::nanoseconds d);

  // Sets the calendar reading. Forward, it is Advance by the difference. Backward, only the
  // calendar jumps back, as when a system clock is set: the monotonic reading and timers are
  // untouched.
  void Set(WallTime t);

  // Timers, sleeps (including context deadlines) and tickers currently armed.
  size_t Waiters() const;

  // Blocks until at least n are armed. Gives up (false) after real_limit of real time, so a broken
  // test fails instead of hanging; a passing test never comes near it.
  bool BlockUntilWaiters(size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(20)) const;
};

}  // namespace quilo::base
