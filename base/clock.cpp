#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fake_clock.h"

namespace quilo::base {

namespace {
constexpr std::chrono::nanoseconds kZero{0};
}  // namespace

namespace internal {

struct TimerSlot {
  std::move_only_function<void()> fn;
  std::chrono::nanoseconds period{0};  // positive for a ticker
  // The fields below are guarded by the owning core's mu.
  bool armed = false;
  std::pair<MonoTime, uint64_t> key;  // position in the core's schedule while armed
  int running = 0;                    // calls in progress (more than one only when nested)
  std::thread::id runner;
};

// The schedule shared by a clock and its timer handles. Handles hold it weakly, so a handle that
// outlives its clock is inert.
class TimerCore {
 public:
  virtual ~TimerCore() = default;

  // Both are called with mu held.
  virtual MonoTime NowLocked() const = 0;
  // The schedule changed: a timer was armed (possibly ahead of all others).
  virtual void ChangedLocked() = 0;

  void ArmLocked(const std::shared_ptr<TimerSlot>& slot, MonoTime when) {
    slot->key = {when, ++seq_};
    slot->armed = true;
    armed_.emplace(slot->key, slot);
    ChangedLocked();
  }

  // Takes slot off the schedule; the schedule's reference moves to *drop, for the caller to let go
  // of after unlocking (so that nothing a timer function owns is destroyed under mu).
  bool DisarmLocked(TimerSlot& slot, std::shared_ptr<TimerSlot>* drop) {
    if (!slot.armed) return false;
    auto it = armed_.find(slot.key);
    if (it != armed_.end()) {
      *drop = std::move(it->second);
      armed_.erase(it);
    }
    slot.armed = false;
    return true;
  }

  // Fires the first scheduled timer: unlocks around its function, returns with the lock held.
  void RunFirst(std::unique_lock<std::mutex>& lock) {
    auto it = armed_.begin();
    std::shared_ptr<TimerSlot> slot = std::move(it->second);
    const MonoTime when = it->first.first;
    armed_.erase(it);
    slot->armed = false;
    if (slot->period.count() > 0) {
      // A ticker goes on from its own schedule; ticks missed while the clock's thread was busy are
      // skipped rather than fired in a burst.
      const MonoTime now = NowLocked();
      MonoTime next = AddClamped(when, slot->period);
      if (next <= now) next = AddClamped(next, slot->period * ((now - next) / slot->period + 1));
      ArmLocked(slot, next);
    }
    ++slot->running;
    slot->runner = std::this_thread::get_id();
    lock.unlock();
    try {
      if (slot->fn) slot->fn();
    } catch (...) {
      // Contained: a timer function's failure must not end the timer thread or the process.
    }
    lock.lock();
    --slot->running;
    idle_.notify_all();
    lock.unlock();
    slot.reset();
    lock.lock();
  }

  // Waits until slot's function is not running on another thread. Called with lock held.
  void WaitIdleLocked(std::unique_lock<std::mutex>& lock, const TimerSlot& slot) {
    const auto self = std::this_thread::get_id();
    idle_.wait(lock, [&] { return slot.running == 0 || slot.runner == self; });
  }

  bool EmptyLocked() const { return armed_.empty(); }
  size_t SizeLocked() const { return armed_.size(); }
  MonoTime FirstLocked() const { return armed_.begin()->first.first; }

  // Empties the schedule; the slots are returned so that they die outside the lock.
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<TimerSlot>> TakeAllLocked() {
    for (auto& [key, slot] : armed_) slot->armed = false;
    return std::exchange(armed_, {});
  }

  std::mutex mu;

 protected:
  // A function finished or the schedule grew: wakes StopAndWait and BlockUntilWaiters.
  std::condition_variable idle_;

 private:
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<TimerSlot>> armed_;
  uint64_t seq_ = 0;
};

struct TickState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
  bool stopped = false;

  void Tick() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      pending = true;
    }
    cv.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      pending = false;
    }
    cv.notify_all();
  }
};

}  // namespace internal

using internal::TimerCore;
using internal::TimerSlot;

// ---- Timer

bool Timer::Stop() {
  auto core = core_.lock();
  if (!core || !slot_) return false;
  std::shared_ptr<TimerSlot> drop;
  std::lock_guard lock(core->mu);
  return core->DisarmLocked(*slot_, &drop);
}

bool Timer::StopAndWait() {
  auto core = core_.lock();
  if (!core || !slot_) return false;
  std::shared_ptr<TimerSlot> drop;
  std::unique_lock lock(core->mu);
  const bool stopped = core->DisarmLocked(*slot_, &drop);
  core->WaitIdleLocked(lock, *slot_);
  return stopped;
}

bool Timer::Reset(std::chrono::nanoseconds d) {
  auto core = core_.lock();
  if (!core || !slot_) return false;
  std::shared_ptr<TimerSlot> drop;
  std::lock_guard lock(core->mu);
  const bool was = core->DisarmLocked(*slot_, &drop);
  core->ArmLocked(slot_, internal::AddClamped(core->NowLocked(), std::max(d, kZero)));
  return was;
}

// ---- Ticker

struct Ticker::Handle {
  Timer timer;
  std::shared_ptr<internal::TickState> tick = std::make_shared<internal::TickState>();
  // The last copy of a ticker going away stops it: nothing could read its ticks any more.
  ~Handle() {
    timer.Stop();
    tick->Stop();
  }
};

Error Ticker::Wait(const Context& ctx) {
  if (!handle_) return ErrTickerStopped;
  internal::TickState& t = *handle_->tick;
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, ctx.StopToken(), [&] { return t.pending || t.stopped; });
  if (t.stopped) return ErrTickerStopped;
  if (t.pending) {
    t.pending = false;
    return {};
  }
  return ctx.Err();
}

void Ticker::Stop() {
  if (!handle_) return;
  handle_->timer.Stop();
  handle_->tick->Stop();
}

void Ticker::StopAndWait() {
  if (!handle_) return;
  handle_->timer.StopAndWait();
  handle_->tick->Stop();
}

// ---- Clock

Clock::Clock(std::shared_ptr<TimerCore> core) : core_(std::move(core)) {}
Clock::~Clock() = default;

Timer Clock::AfterFunc(std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
  auto slot = std::make_shared<TimerSlot>();
  slot->fn = std::move(fn);
  std::lock_guard lock(core_->mu);
  core_->ArmLocked(slot, internal::AddClamped(core_->NowLocked(), std::max(d, kZero)));
  return Timer(core_, std::move(slot));
}

Ticker Clock::NewTicker(std::chrono::nanoseconds period, std::move_only_function<void()> fn) {
  auto handle = std::make_shared<Ticker::Handle>();
  if (period.count() <= 0) return Ticker(std::move(handle));
  auto slot = std::make_shared<TimerSlot>();
  slot->period = period;
  // The slot must not own the handle: the handle's end is what stops the ticker.
  slot->fn = [tick = handle->tick, fn = std::move(fn)]() mutable {
    tick->Tick();
    if (fn) fn();
  };
  {
    std::lock_guard lock(core_->mu);
    core_->ArmLocked(slot, internal::AddClamped(core_->NowLocked(), period));
  }
  handle->timer = Timer(core_, std::move(slot));
  return Ticker(std::move(handle));
}

Error Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return ctx.Err();
  if (d.count() <= 0) return {};
  auto [child, cancel] = WithTimeout(ctx, *this, d);
  child.Wait();
  cancel();
  return ctx.Err();
}

// ---- The real clock

namespace {

class RealCore final : public TimerCore {
 public:
  MonoTime NowLocked() const override { return std::chrono::steady_clock::now(); }

  void ChangedLocked() override {
    if (!thread_.joinable() && !stopping_) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        // No thread now (the system is out of them): the timers stay armed and the next timer
        // armed tries again.
      }
    }
    wake_.notify_one();
  }

  // Ends the timer thread. Pending timers stay armed and never run.
  void Shutdown() {
    {
      std::lock_guard lock(mu);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu);
    while (!stopping_) {
      if (EmptyLocked()) {
        wake_.wait(lock);
      } else if (const MonoTime first = FirstLocked(); first > std::chrono::steady_clock::now()) {
        wake_.wait_until(lock, first);
      } else {
        RunFirst(lock);
      }
    }
  }

  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu
  std::thread thread_;
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : Clock(std::make_shared<RealCore>()) {}
  ~RealClockImpl() override { static_cast<RealCore&>(*core()).Shutdown(); }

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

// ---- The fake clock

namespace internal {

class FakeCore final : public TimerCore {
 public:
  explicit FakeCore(WallTime start)
      : mono_now(MonoTime(std::chrono::hours(24))),
        wall_offset(start.time_since_epoch() - mono_now.time_since_epoch()) {}

  MonoTime NowLocked() const override { return mono_now; }
  void ChangedLocked() override { idle_.notify_all(); }

  WallTime WallLocked() const {
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(mono_now.time_since_epoch() + wall_offset));
  }

  bool BlockUntil(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return idle_.wait_for(lock, limit, [&] { return SizeLocked() >= n; });
  }

  // Both guarded by mu.
  MonoTime mono_now;
  std::chrono::nanoseconds wall_offset;  // calendar reading minus monotonic reading
  // Serialises Advance and Set; recursive so that a timer function may advance the clock.
  std::recursive_mutex advance_mu;
};

}  // namespace internal

namespace {
internal::FakeCore& fake(const std::shared_ptr<TimerCore>& core) {
  return static_cast<internal::FakeCore&>(*core);
}
}  // namespace

FakeClock::FakeClock(WallTime start) : Clock(std::make_shared<internal::FakeCore>(start)) {}

FakeClock::~FakeClock() {
  // The functions can never run now: let go of what they hold, outside the lock.
  std::vector<std::move_only_function<void()>> fns;
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<TimerSlot>> dropped;
  std::lock_guard lock(core()->mu);
  dropped = core()->TakeAllLocked();
  for (auto& [key, slot] : dropped) fns.push_back(std::move(slot->fn));
}

WallTime FakeClock::Now() const {
  std::lock_guard lock(core()->mu);
  return fake(core()).WallLocked();
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(core()->mu);
  return fake(core()).mono_now;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  internal::FakeCore& c = fake(core());
  std::lock_guard serial(c.advance_mu);
  std::unique_lock lock(c.mu);
  const MonoTime target = internal::AddClamped(c.mono_now, std::max(d, kZero));
  while (!c.EmptyLocked() && c.FirstLocked() <= target) {
    if (c.FirstLocked() > c.mono_now) c.mono_now = c.FirstLocked();
    c.RunFirst(lock);
  }
  if (target > c.mono_now) c.mono_now = target;
}

void FakeClock::Set(WallTime t) {
  internal::FakeCore& c = fake(core());
  std::lock_guard serial(c.advance_mu);
  std::chrono::nanoseconds forward{0};
  {
    std::lock_guard lock(c.mu);
    const WallTime now = c.WallLocked();
    if (t < now) {
      c.wall_offset -= std::chrono::duration_cast<std::chrono::nanoseconds>(now - t);
      return;
    }
    forward = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
  }
  Advance(forward);
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(core()->mu);
  return core()->SizeLocked();
}

bool FakeClock::BlockUntilWaiters(size_t n, std::chrono::milliseconds real_limit) const {
  return fake(core()).BlockUntil(n, real_limit);
}

}  // namespace quilo::base
