// A cgroup v2 of a test's own, below the hierarchy's "quilo" folder where the service manager
// puts its services: what the filtering engine takes for a service's sockets are the sockets of
// the processes in it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::netns {

class TestCgroup {
 public:
  // Makes "quilo/test-<pid>-<tag>-<n>" below the v2 root; process::ErrNoCgroupV2 on a machine
  // without one (tests skip then).
  static base::Result<TestCgroup> Create(std::string_view tag);
  TestCgroup(TestCgroup&& o) noexcept;
  TestCgroup& operator=(TestCgroup&&) = delete;
  // Removes the cgroup (its processes must have left or ended).
  ~TestCgroup();

  // Relative to the v2 root ("quilo/test-..."), as the engine names it.
  const std::string& relative() const { return relative_; }
  const std::string& root() const { return root_; }

  // Moves the calling process (every thread of it) into the cgroup: for a forked child's setup.
  base::Error Join() const;

  // Moves the calling process in for the life of the scope and back where it was afterwards:
  // the sockets it makes meanwhile stay the cgroup's.
  class Scope {
   public:
    ~Scope();
    Scope(Scope&& o) noexcept : back_(std::move(o.back_)) { o.back_.clear(); }
    Scope& operator=(Scope&&) = delete;

   private:
    friend class TestCgroup;
    explicit Scope(std::string back) : back_(std::move(back)) {}
    std::string back_;  // the cgroup.procs file of where the process was
  };
  Scope Enter() const;

 private:
  TestCgroup(std::string root, std::string relative)
      : root_(std::move(root)), relative_(std::move(relative)) {}
  std::string root_;
  std::string relative_;
};

}  // namespace quilo::netns
