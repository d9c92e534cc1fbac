#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/context.h"

namespace quilo::base::internal {

int OpenDoneFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void RaiseDoneFd(int fd) {
  const uint64_t one = 1;
  const ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // the counter cannot overflow from single increments
}

}  // namespace quilo::base::internal
