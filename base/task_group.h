// A set of owned threads that is waited for as a whole.
//
// Every task a component starts belongs to a TaskGroup, so that its close-and-wait can stop
// admitting tasks (Close) and then wait for all of them (Wait). A task's failure is an Error it
// returns; an exception that escapes it is caught at the thread's root and kept as
// ErrTaskPanicked, never ending the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quilo::base {

// The error kept for a task that ended with an exception; the exception's message, when it has
// one, follows the text.
inline const Error ErrTaskPanicked = Error::New("task ended abnormally");

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Closes the group and waits for every task.
  ~TaskGroup();

  // Runs fn on a thread of its own unless the group is closed. fn returns void or Error. False,
  // with fn not run, when the group is closed or no thread could be started.
  template <typename F>
  bool Go(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(std::is_void_v<R> || std::is_convertible_v<R, Error>,
                  "a task returns void or Error");
    if constexpr (std::is_void_v<R>) {
      return start([f = std::forward<F>(fn)]() mutable -> Error {
        f();
        return {};
      });
    } else {
      return start([f = std::forward<F>(fn)]() mutable -> Error { return f(); });
    }
  }

  // Admits no new task from now on. Does not wait; running tasks go on.
  void Close();
  bool Closed() const;

  // Waits until no task is running (including tasks started while waiting) and returns the joined
  // errors of every task that has ended so far, in the order they ended. May be called again; must
  // not be called from a task of this group, which would wait for itself.
  Error Wait();
  // Wait bounded by ctx: as Wait when every task ends first; ctx.Err() as soon as ctx ends while
  // a task is still running (the tasks go on and Wait may be called again). Same rule as Wait
  // about calling it from a task of this group.
  Error Wait(const Context& ctx);

 private:
  bool start(std::move_only_function<Error()> fn);
  void run(uint64_t id, std::move_only_function<Error()>& fn);
  std::vector<std::thread> takeFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a task ended
  bool closed_ = false;
  size_t running_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> threads_;  // started and not yet joined
  std::vector<uint64_t> finished_;           // ended, thread still to be joined
  std::vector<Error> errors_;
};

}  // namespace quilo::base
