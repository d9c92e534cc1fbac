// A one-way "done" signal: it starts unset, Set makes it set for good and wakes every waiter.
//
// For a task that others wait for (a server that has stopped, a run that has ended, a proof that
// has succeeded). Data goes through a Queue; this carries only the fact.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace quilo::base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter. Later calls do nothing.
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  // Waits until the event is set (no error) or ctx ends first (ctx's error). An event that is
  // already set answers at once, even when ctx has ended.
  Error Wait(const Context& ctx) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.StopToken(), [&] { return set_; })) return ctx.Err();
    return {};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace quilo::base
