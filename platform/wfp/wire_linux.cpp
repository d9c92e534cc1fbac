#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "platform/wfp/wire.h"

namespace quilo::wfp::wire {

base::Error SocketStream::waitReady(short events, const char* op) const {
  if (!deadline_) return {};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::OsErr(op, "filter daemon socket", ETIMEDOUT);
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (rc > 0) return {};  // ready, or an error or hang-up the call itself reports
    if (rc < 0 && errno != EINTR) return base::OsErr("poll", "filter daemon socket", errno);
  }
}

base::Result<size_t> SocketStream::ReadSome(std::span<char> buffer) {
  while (true) {
    if (base::Error err = waitReady(POLLIN, "recv")) return base::Fail(err);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), deadline_ ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN && deadline_) continue;
    if (errno != EINTR) return base::Fail(base::OsErr("recv", "filter daemon socket", errno));
  }
}

base::Result<size_t> SocketStream::WriteSome(std::span<const char> data) {
  while (true) {
    if (base::Error err = waitReady(POLLOUT, "send")) return base::Fail(err);
    const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
    const ssize_t n = ::send(fd_, data.data(), data.size(), flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN && deadline_) continue;
    if (errno != EINTR) return base::Fail(base::OsErr("send", "filter daemon socket", errno));
  }
}

}  // namespace quilo::wfp::wire
