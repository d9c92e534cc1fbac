// A child process for tests of what outlives a process: it runs a setup function, tells the
// parent whether it worked, and then waits to be killed.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/error.h"

namespace quilo::netns {

class Child {
 public:
  // Forks (the child is in the calling thread's namespaces), runs setup in the child and returns
  // once it has reported. Fails when the fork fails or setup returned false.
  static base::Result<Child> Start(const std::function<bool()>& setup);
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  // Kills the child if it still runs.
  ~Child();

  pid_t pid() const { return pid_; }
  // SIGKILL, and waits until it is gone.
  void Kill();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace quilo::netns
