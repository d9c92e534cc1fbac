/*
 * Reads and writes a connected socket, optionally bounded by a second descriptor. With one, each
 * attempt first polls both descriptors and then makes a non-blocking call; without one, the call
 * itself blocks. Interrupted calls are retried.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "platform/wfp/wire.h"

namespace quilo::wfp::wire {

base::Error SocketStream::waitReady(short events, const char* op) const {
  if (give_up_ < 0) return {};
  while (true) {
    pollfd p[2] = {{.fd = fd_, .events = events, .revents = 0},
                   {.fd = give_up_, .events = POLLIN, .revents = 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::OsErr("poll", "filter daemon socket", errno);
    // Checked before the socket, so giving up wins even when both are ready. Any event counts, a
    // hang-up included.
    if (p[1].revents != 0) return base::OsErr(op, "filter daemon socket", ETIMEDOUT);
    return {};  // ready, or an error or hang-up the call itself reports
  }
}

base::Result<size_t> SocketStream::ReadSome(std::span<char> buffer) {
  // Readiness can be gone by the time of the call; non-blocking, it returns EAGAIN and the loop
  // polls again instead of getting stuck beyond the give-up descriptor's reach.
  const int flags = give_up_ >= 0 ? MSG_DONTWAIT : 0;
  while (true) {
    if (base::Error err = waitReady(POLLIN, "recv")) return base::Fail(err);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN && flags != 0) continue;
    if (errno != EINTR) return base::Fail(base::OsErr("recv", "filter daemon socket", errno));
  }
}

base::Result<size_t> SocketStream::WriteSome(std::span<const char> data) {
  const int flags = MSG_NOSIGNAL | (give_up_ >= 0 ? MSG_DONTWAIT : 0);
  while (true) {
    if (base::Error err = waitReady(POLLOUT, "send")) return base::Fail(err);
    const ssize_t n = ::send(fd_, data.data(), data.size(), flags);
    // May be less than data.size(); the caller sends the rest.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN && (flags & MSG_DONTWAIT) != 0) continue;
    if (errno != EINTR) return base::Fail(base::OsErr("send", "filter daemon socket", errno));
  }
}

}  // namespace quilo::wfp::wire
