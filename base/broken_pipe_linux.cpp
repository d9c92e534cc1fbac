/*
 * Switches the SIGPIPE disposition, which the whole process shares, through sigaction.
 */
#include <signal.h>

#include "base/broken_pipe.h"

namespace quilo::base {

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

DefaultBrokenPipe::DefaultBrokenPipe() {
  struct sigaction dfl {};
  struct sigaction old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // One call installs the default and fetches the old action, so no change slips in between.
  sigaction(SIGPIPE, &dfl, &old);
  previous_ = old.sa_handler;
}

DefaultBrokenPipe::~DefaultBrokenPipe() {
  struct sigaction back {};
  // Nested objects must end in reverse order, since each puts back the handler it found.
  back.sa_handler = previous_;
  sigemptyset(&back.sa_mask);
  sigaction(SIGPIPE, &back, nullptr);
}

}  // namespace quilo::base
