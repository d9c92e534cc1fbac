#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"

namespace quilo::base {

namespace internal {

struct HookSlot {
  enum class State { kPending, kRunning, kDone, kStopped };
  // Guarded by the mu of the context the hook is registered with.
  std::move_only_function<void()> fn;
  State state = State::kPending;
  uint64_t id = 0;
  std::thread::id runner;
};

// One node of the context tree. A node made by WithCancel or WithDeadline ends on its own and is
// its own `signal`; a node made by WithValue only adds a value and hands everything about ending
// to the nearest such ancestor.
//
// Locks: each node's mu is taken alone, never while holding another node's mu or a clock's lock.
// Nothing that may run foreign code (hooks, destructors of hooks and contexts, stop callbacks)
// runs under it.
struct ContextState {
  // Fixed at construction.
  std::shared_ptr<ContextState> parent;
  ContextState* signal = this;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::optional<WallTime> deadline;
  bool can_end = true;                    // false for the background context
  ContextState* registered_in = nullptr;  // the parent's signal node that lists this as a child
  uint64_t id_in_parent = 0;

  mutable std::mutex mu;
  std::condition_variable cv;  // the context ended, or a hook returned
  std::atomic<bool> done{false};
  // Guarded by mu.
  Error err;
  Error cause;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::shared_ptr<HookSlot>> hooks;  // in order of registration
  uint64_t next_id = 0;
  Timer deadline_timer;
  std::optional<std::stop_source> stop;
  UniqueFd fd;

  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  ~ContextState() {
    if (registered_in) registered_in->removeChild(id_in_parent);
    deadline_timer.Stop();
  }

  void removeChild(uint64_t id) {
    std::lock_guard lock(mu);
    children.erase(id);
  }

  void signalFdLocked() const { internal::RaiseDoneFd(fd.get()); }

  // Ends this node (once) and then its children, runs its hooks, and leaves the parent's list.
  void end(const Error& e, const Error& c) {
    std::map<uint64_t, std::weak_ptr<ContextState>> kids;
    std::map<uint64_t, std::shared_ptr<HookSlot>> to_run;
    Timer timer;
    std::optional<std::stop_source> source;
    Error why;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : e;
      why = cause;
      kids.swap(children);
      to_run.swap(hooks);
      timer = deadline_timer;
      source = stop;
      if (fd) signalFdLocked();
      done.store(true, std::memory_order_release);
    }
    cv.notify_all();
    timer.Stop();
    if (source) source->request_stop();
    for (auto& [id, weak] : kids) {
      if (auto kid = weak.lock()) kid->end(e, why);
    }
    for (auto& [id, slot] : to_run) runHook(*slot);
    if (registered_in) registered_in->removeChild(id_in_parent);
  }

  void runHook(HookSlot& slot) {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (slot.state != HookSlot::State::kPending) return;
      slot.state = HookSlot::State::kRunning;
      slot.runner = std::this_thread::get_id();
      fn = std::move(slot.fn);
    }
    runContained(fn);
    fn = nullptr;
    {
      std::lock_guard lock(mu);
      slot.state = HookSlot::State::kDone;
    }
    cv.notify_all();
  }

  static void runContained(std::move_only_function<void()>& fn) {
    try {
      if (fn) fn();
    } catch (...) {
      // Contained: a hook's failure must not stop the other hooks or the canceller.
    }
  }
};

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
  static CancelFunc Cancel(std::shared_ptr<ContextState> s) { return CancelFunc(std::move(s)); }
  static AfterHook Hook(std::shared_ptr<ContextState> s, std::shared_ptr<HookSlot> slot) {
    return AfterHook(std::move(s), std::move(slot));
  }
};

}  // namespace internal

using internal::ContextAccess;
using internal::ContextState;
using internal::HookSlot;

namespace {

const std::shared_ptr<ContextState>& backgroundState() {
  // Never freed, so that contexts made or dropped while the process exits stay valid.
  static const auto* const state = [] {
    auto s = std::make_shared<ContextState>();
    s->can_end = false;
    return new std::shared_ptr<ContextState>(std::move(s));
  }();
  return *state;
}

// deadline - now for a deadline after now, held at the largest duration instead of overflowing.
std::chrono::nanoseconds until(WallTime deadline, WallTime now) {
  const int64_t d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  const int64_t n =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (n < 0 && d > std::numeric_limits<int64_t>::max() + n) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(d - n);
}

// A cancellable child of parent, listed with the parent's signal node unless that can never end;
// ended at once when the parent already has.
std::shared_ptr<ContextState> newCancelNode(const Context& parent) {
  const auto& p = ContextAccess::State(parent);
  ContextState* psig = p->signal;
  auto s = std::make_shared<ContextState>();
  s->parent = p;
  s->deadline = psig->deadline;
  if (!psig->can_end) return s;
  Error perr;
  Error pcause;
  {
    std::lock_guard lock(psig->mu);
    if (!psig->done.load(std::memory_order_relaxed)) {
      s->id_in_parent = ++psig->next_id;
      s->registered_in = psig;
      psig->children.emplace(s->id_in_parent, s);
      return s;
    }
    perr = psig->err;
    pcause = psig->cause;
  }
  s->end(perr, pcause);
  return s;
}

}  // namespace

// ---- Context

Context::Context() : state_(backgroundState()) {}

bool Context::Done() const { return state_->signal->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  ContextState* s = state_->signal;
  std::lock_guard lock(s->mu);
  return s->err;
}

Error Context::Cause() const {
  ContextState* s = state_->signal;
  std::lock_guard lock(s->mu);
  return s->cause;
}

std::optional<WallTime> Context::Deadline() const { return state_->signal->deadline; }

void Context::Wait() const {
  ContextState* s = state_->signal;
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done.load(std::memory_order_relaxed); });
}

std::stop_token Context::StopToken() const {
  ContextState* s = state_->signal;
  if (!s->can_end) return {};
  std::lock_guard lock(s->mu);
  if (!s->stop) {
    s->stop.emplace();
    // No callback can be registered on a source this new, so asking for the stop here runs none.
    if (s->done.load(std::memory_order_relaxed)) s->stop->request_stop();
  }
  return s->stop->get_token();
}

Result<int> Context::DoneFd() const {
  ContextState* s = state_->signal;
  std::lock_guard lock(s->mu);
  if (!s->fd) {
    const int fd = internal::OpenDoneFd();
    if (fd < 0) return Fail(ErrDoneFdUnavailable);
    s->fd.reset(fd);
    if (s->done.load(std::memory_order_relaxed)) s->signalFdLocked();
  }
  return s->fd.get();
}

std::shared_ptr<const void> Context::valueOf(const void* key) const {
  for (const ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

// ---- Derivation

void CancelFunc::operator()() const {
  if (state_) state_->end(ErrCanceled, {});
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->end(ErrCanceled, cause);
}

WithCancelResult WithCancel(const Context& parent) {
  auto s = newCancelNode(parent);
  return {ContextAccess::Make(s), ContextAccess::Cancel(s)};
}

WithCancelResult WithDeadline(const Context& parent, Clock& clock, WallTime deadline) {
  auto s = newCancelNode(parent);
  WithCancelResult out{ContextAccess::Make(s), ContextAccess::Cancel(s)};
  if (s->deadline && *s->deadline <= deadline) return out;  // the parent's comes first
  s->deadline = deadline;
  const WallTime now = clock.Now();
  if (deadline <= now) {
    s->end(ErrDeadlineExceeded, {});
    return out;
  }
  const std::chrono::nanoseconds left = until(deadline, now);
  Timer timer = clock.AfterFunc(left, [weak = std::weak_ptr<ContextState>(s)] {
    if (auto st = weak.lock()) st->end(ErrDeadlineExceeded, {});
  });
  bool ended;
  {
    std::lock_guard lock(s->mu);
    ended = s->done.load(std::memory_order_relaxed);
    if (!ended) s->deadline_timer = timer;
  }
  if (ended) timer.Stop();
  return out;
}

WithCancelResult WithTimeout(const Context& parent, Clock& clock,
                             std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, clock, internal::AddClamped(clock.Now(), timeout));
}

Context internal::WithValueErased(const Context& parent, const void* key,
                                  std::shared_ptr<const void> value) {
  const auto& p = ContextAccess::State(parent);
  auto s = std::make_shared<ContextState>();
  s->parent = p;
  s->signal = p->signal;
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(std::move(s));
}

// ---- After-hooks

AfterHook AfterFunc(const Context& ctx, std::move_only_function<void()> fn) {
  const auto& state = ContextAccess::State(ctx);
  ContextState* s = state->signal;
  auto slot = std::make_shared<HookSlot>();
  if (!s->can_end) return ContextAccess::Hook(state, std::move(slot));  // would never run
  {
    std::lock_guard lock(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      slot->fn = std::move(fn);
      slot->id = ++s->next_id;
      s->hooks.emplace(slot->id, slot);
      return ContextAccess::Hook(state, std::move(slot));
    }
    slot->state = HookSlot::State::kDone;
  }
  ContextState::runContained(fn);
  return ContextAccess::Hook(state, std::move(slot));
}

bool AfterHook::Stop() {
  if (!slot_) return false;
  ContextState* s = state_->signal;
  std::move_only_function<void()> drop;
  std::lock_guard lock(s->mu);
  if (slot_->state != HookSlot::State::kPending) return false;
  slot_->state = HookSlot::State::kStopped;
  drop = std::move(slot_->fn);
  s->hooks.erase(slot_->id);
  return true;
}

bool AfterHook::StopAndWait() {
  if (!slot_) return false;
  if (Stop()) return true;
  ContextState* s = state_->signal;
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(s->mu);
  s->cv.wait(lock,
             [&] { return slot_->state != HookSlot::State::kRunning || slot_->runner == self; });
  return false;
}

}  // namespace quilo::base
