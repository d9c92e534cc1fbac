// Run-once with a shared, stored result: the shape of every close-and-wait.
//
//   Once<Error> close_{ErrXCleanupIncomplete};
//   Error CloseAndWait() { return close_.Do([&] { return closeAll(); }); }
//
// The first caller of Do runs the work; every concurrent or later caller waits for it and gets the
// same result. Until the work has finished the stored result is the "incomplete" value given to
// the constructor, so a close that ends abnormally (an exception escaping the work, which is
// contained here) still reports failure to everyone.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"

namespace quilo::base {

template <typename T = Error>
class Once {
 public:
  explicit Once(T incomplete) : result_(std::move(incomplete)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs fn (returning something convertible to T) if no caller has yet, else waits for the first
  // call to finish; returns the stored result. Called again from inside fn itself it returns the
  // incomplete value at once instead of waiting for itself.
  template <typename F>
  T Do(F&& fn) {
    std::unique_lock lock(mu_);
    switch (state_) {
      case State::kIdle:
        break;
      case State::kRunning:
        if (runner_ == std::this_thread::get_id()) return result_;
        cv_.wait(lock, [&] { return state_ == State::kDone; });
        return result_;
      case State::kDone:
        return result_;
    }
    state_ = State::kRunning;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    std::optional<T> out;
    try {
      out.emplace(std::forward<F>(fn)());
    } catch (...) {
      // Contained: the incomplete value stays as the final result.
    }
    lock.lock();
    if (out) result_ = std::move(*out);
    state_ = State::kDone;
    cv_.notify_all();
    return result_;
  }

  // True once the work has finished (normally or not).
  bool Done() const {
    std::lock_guard lock(mu_);
    return state_ == State::kDone;
  }

  // The stored result now, without running or waiting: the incomplete value until the work has
  // finished.
  T Peek() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  enum class State { kIdle, kRunning, kDone };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kIdle;
  std::thread::id runner_;
  T result_;
};

}  // namespace quilo::base
