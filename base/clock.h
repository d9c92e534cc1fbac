// Time sources, timers and tickers.
//
// Every timer, ticker and sleep in the product goes through a Clock, so that tests can use a
// FakeClock (fake_clock.h) and move time on instead of waiting for it. Production code uses
// RealClock().
//
// Wall time (Now) is what a calendar shows and may jump when the system clock is set. Timers run on
// the monotonic reading (Monotonic), which only moves forward.
//
// Timer and ticker functions run on the clock's timer thread (RealClock) or on the thread that
// advances a FakeClock, one at a time, never while a lock of ours is held. Keep them short: a slow
// function delays every other timer of the clock. An exception escaping one is contained and
// dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace quilo::base {

class Context;

// An instant on the calendar clock, and a reading of the monotonic clock.
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Ticker::Wait on a stopped ticker.
inline const Error ErrTickerStopped = Error::New("ticker stopped");

namespace internal {
class TimerCore;
struct TimerSlot;
struct TickState;

// t + d, held at the ends of the clock's range instead of overflowing.
template <typename TimePoint>
TimePoint AddClamped(TimePoint t, std::chrono::nanoseconds d) {
  using Dur = typename TimePoint::duration;
  const auto dd = std::chrono::duration_cast<Dur>(d);
  if (dd.count() > 0 && t > TimePoint::max() - dd) return TimePoint::max();
  if (dd.count() < 0 && t < TimePoint::min() - dd) return TimePoint::min();
  return t + dd;
}
}  // namespace internal

// A function scheduled to run once at a later time. A copy refers to the same timer; dropping every
// copy does not stop it. A default-constructed Timer is inert.
class Timer {
 public:
  Timer() = default;

  // Prevents the call if it is still pending; true when it did. False when the function has already
  // started (it may still be running on another thread), has finished, or was stopped before. Never
  // blocks, so it may be called under a lock that the function itself takes.
  bool Stop();

  // Stop, and when the function is running on another thread, wait until it has returned. After it
  // the function neither runs nor will run, so what it uses may be freed. Called from inside the
  // function itself it does not wait. Must not be called under a lock that the function takes.
  bool StopAndWait();

  // Schedules the function to run d from now (again, if it has run), replacing any pending call.
  // True when a call was pending. A non-positive d makes it due at once.
  bool Reset(std::chrono::nanoseconds d);

 private:
  friend class Clock;
  friend class Ticker;
  Timer(std::weak_ptr<internal::TimerCore> core, std::shared_ptr<internal::TimerSlot> slot)
      : core_(std::move(core)), slot_(std::move(slot)) {}

  std::weak_ptr<internal::TimerCore> core_;
  std::shared_ptr<internal::TimerSlot> slot_;
};

// Ticks once per period until stopped. Each tick calls the ticker's function, if it has one, and
// marks a tick pending for Wait; a tick that comes while one is still pending is dropped, so a slow
// reader sees at most one tick waiting. A copy refers to the same ticker; dropping every copy
// stops it.
class Ticker {
 public:
  Ticker() = default;

  // Waits for the next tick (or takes the pending one). Fails with ctx's error when ctx ends first,
  // and with ErrTickerStopped when the ticker is stopped.
  Error Wait(const Context& ctx);

  // No further ticks; wakes a Wait with ErrTickerStopped. Does not wait for a running function.
  void Stop();
  // Stop, and wait for a function that is running on another thread (see Timer::StopAndWait).
  void StopAndWait();

 private:
  friend class Clock;
  struct Handle;
  explicit Ticker(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

class Clock {
 public:
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock();

  // The calendar instant now.
  virtual WallTime Now() const = 0;
  // The monotonic reading now: for intervals, immune to changes of the calendar clock.
  virtual MonoTime Monotonic() const = 0;

  // Runs fn once, d from now (a non-positive d means as soon as possible).
  Timer AfterFunc(std::chrono::nanoseconds d, std::move_only_function<void()> fn);

  // Ticks every period, the first tick one period from now, calling fn (if given) at each. A
  // non-positive period gives a ticker that never ticks.
  Ticker NewTicker(std::chrono::nanoseconds period, std::move_only_function<void()> fn = {});

  // Blocks for d. Returns early with ctx's error when ctx ends; an already ended ctx returns its
  // error at once.
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d);

 protected:
  explicit Clock(std::shared_ptr<internal::TimerCore> core);
  const std::shared_ptr<internal::TimerCore>& core() const { return core_; }

 private:
  std::shared_ptr<internal::TimerCore> core_;
};

// The system's clocks. Its timer thread starts with the first timer and is joined when the process
// exits.
Clock& RealClock();

}  // namespace quilo::base
