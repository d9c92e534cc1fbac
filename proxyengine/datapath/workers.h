// Threads for the engine's tasks (a connection, a relay's second direction, a flow's opening, a
// DNS query), kept parked when their task ends so that the next task is handed to a thread that
// only needs waking.
//
// A thread made for a task waits for the scheduler before it first runs, behind everything
// runnable (on a busy machine, milliseconds for every new connection or flow); a parked thread
// that is woken runs at once. The pool admits and waits for its tasks as base::TaskGroup does:
// Close admits no new task, Wait waits for every task, and, once closed, for every thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quilo::datapath {

class WorkerPool {
 public:
  struct Options {
    // Threads kept parked when their task ends; a thread ending its task beyond these ends.
    size_t keep_idle = 16;
    // Threads started parked at once, for the first tasks.
    size_t prestart = 0;
  };
  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Closes the pool and waits for every task and thread.
  ~WorkerPool();

  // Runs fn on a parked thread, or on a new one when none is parked. False, with fn not run,
  // when the pool is closed or no thread could be started. An exception that escapes fn is
  // contained at the thread's root.
  bool Go(std::move_only_function<void()> fn);

  // Admits no new task from now on and lets the parked threads end. Does not wait; running and
  // already admitted tasks go on.
  void Close();

  // Waits until no admitted task is left; after Close also until every thread has ended and is
  // joined. Must not be called from a task of this pool, which would wait for itself.
  void Wait();

  // Threads alive, and of them parked (for tests).
  size_t Threads() const;
  size_t Parked() const;

 private:
  void work(uint64_t id, std::move_only_function<void()> first);
  bool spawnLocked(std::move_only_function<void()> first);
  std::vector<std::thread> takeEndedLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable task_ready_;                 // a task was queued, or the pool closed
  std::condition_variable changed_;                    // a task or a thread ended
  std::deque<std::move_only_function<void()>> queue_;  // each has a parked thread to take it
  size_t parked_ = 0;                                  // threads waiting for a task
  size_t tasks_ = 0;                                   // admitted and not yet ended
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> threads_;  // started and not yet joined
  std::vector<uint64_t> ended_;              // ended, still to be joined
};

}  // namespace quilo::datapath
