// A write to a pipe or socket whose reader is gone must fail with an error, never end the
// process by SIGPIPE.
#pragma once

namespace quilo::base {

// Ignores SIGPIPE for the whole process, so that a write into a closed pipe or socket returns
// EPIPE. Every program calls it first in main. Children started through platform/process (and
// the service manager) get the default disposition back before they run.
void IgnoreBrokenPipe();

// For tests that prove a send path raises no SIGPIPE on its own: while it lives, SIGPIPE has its
// default disposition (it would end the process); the disposition before comes back after.
class DefaultBrokenPipe {
 public:
  DefaultBrokenPipe();
  ~DefaultBrokenPipe();
  DefaultBrokenPipe(const DefaultBrokenPipe&) = delete;
  DefaultBrokenPipe& operator=(const DefaultBrokenPipe&) = delete;

 private:
  void (*previous_)(int);
};

}  // namespace quilo::base
