// Undo unless committed: runs its function when it goes out of scope, unless Dismiss was called.
//
//   base::ScopeGuard undo([&] { listener.Close(); });
//   if (base::Error err = start()) return err;  // the listener is closed
//   undo.Dismiss();                              // from here on the caller owns it
#pragma once

#include <utility>

namespace quilo::base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) fn_();
  }

  // Keeps what was done: the function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace quilo::base
