// Joins threads once the owner's lock is released: a pool or group moves the threads that have
// ended (or are just returning) into one of these while it holds its lock, and the joins run
// when the joiner goes out of scope after the lock.
#pragma once

#include <thread>
#include <vector>

namespace quilo::base {

struct ThreadJoiner {
  std::vector<std::thread> threads;

  ThreadJoiner() = default;
  ThreadJoiner(const ThreadJoiner&) = delete;
  ThreadJoiner& operator=(const ThreadJoiner&) = delete;
  ~ThreadJoiner() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

}  // namespace quilo::base
