#include <pthread.h>
#include <signal.h>

#include "base/stop_signals.h"

namespace quilo::base {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  const sigset_t set = stopSet();
  int sig = 0;
  do {
    sigwait(&set, &sig);
  } while (sig == SIGPIPE);
}

}  // namespace quilo::base
