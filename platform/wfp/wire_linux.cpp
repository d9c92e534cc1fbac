#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "platform/wfp/wire.h"

namespace quilo::wfp::wire {

base::Result<size_t> SocketStream::ReadSome(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::OsErr("recv", "filter daemon socket", errno));
  }
}

base::Result<size_t> SocketStream::WriteSome(std::span<const char> data) {
  while (true) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::OsErr("send", "filter daemon socket", errno));
  }
}

}  // namespace quilo::wfp::wire
