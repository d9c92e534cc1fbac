/*
 * Forks a process that runs a setup function, reports one byte through a pipe and then sleeps
 * until killed; the parent's Child kills and reaps it.
 */
#include "testing/netns/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/netns/netns.h"

namespace quilo::netns {

base::Result<Child> Child::Start(const std::function<bool()>& setup) {
  int ready[2];
  if (::pipe(ready) != 0) return base::Fail(base::Wrap(ErrNetns, "pipe: %w"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return base::Fail(base::Wrap(ErrNetns, "fork: %w"));
  }
  if (pid == 0) {
    ::close(ready[0]);
    const char ok = setup() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // With the parent's write end closed, a child that dies during setup gives end of file here, not
  // a hang.
  const bool reported = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  // Owned before the check, so that a failed setup still gets its child killed and reaped.
  Child child(pid);
  if (!reported || ok != 'y') return base::Fail(base::Wrap(ErrNetns, "child setup failed: %w"));
  return child;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Forgets the pid, which the system may reuse once it is reaped; a second Kill then does
  // nothing.
  pid_ = -1;
}

Child::~Child() { Kill(); }

}  // namespace quilo::netns
