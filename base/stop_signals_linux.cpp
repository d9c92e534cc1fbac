#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/stop_signals.h"

namespace quilo::base {
namespace {

int stop_pipe[2] = {-1, -1};

// Only writes one byte: safe in a signal handler, on whichever thread the signal lands.
void onStop(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t stopSet(bool with_pipe) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (with_pipe) sigaddset(&set, SIGPIPE);
  return set;
}

// Libraries may start threads of their own with every signal unblocked (a web view does); a stop
// signal the kernel hands to one of them must not take its default action and end the process,
// so it gets a handler that passes it on to WaitForStopSignal.
void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  });
}

}  // namespace

void BlockStopSignals() {
  installHandler();
  const sigset_t set = stopSet(true);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  installHandler();
  // This thread takes the stop signals (one already pending comes at once); SIGPIPE stays blocked.
  const sigset_t set = stopSet(false);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    pollfd p{stop_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;  // interrupted by the signal itself: read next
    char byte = 0;
    if (::read(stop_pipe[0], &byte, 1) == 1) return;
  }
}

}  // namespace quilo::base
