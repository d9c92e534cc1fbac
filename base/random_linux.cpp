#include <sys/random.h>

#include <cerrno>

#include "base/random.h"

namespace quilo::base::internal {

// Reads from the kernel's generator until out is full; getrandom may return short counts for
// large requests and may be interrupted by signals.
Error SystemRandom(std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrRandomUnavailable;
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace quilo::base::internal
