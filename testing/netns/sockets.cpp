/*
 * Provides small TCP and UDP endpoints for exercising links between namespaces. A socket belongs
 * to the namespace its thread was in when it was created, so these functions are meant to be
 * called from a thread already inside the wanted one; the descriptor then works from other threads
 * too. ToSockaddr prepares the addresses for all of them. TcpListener and UdpEcho own their
 * descriptors, while the remaining functions open a socket, use it once and close it before
 * returning.
 */
#include "testing/netns/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "testing/netns/netns.h"

namespace quilo::netns {
// Only the port is byte-swapped; the address bytes are copied as they are. The returned length is
// the one for the chosen family, to be passed on to bind, connect or sendto.
socklen_t ToSockaddr(const base::IpAddress& a, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, a.bytes().data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, a.bytes().data(), 16);
  // A link-local address is ambiguous without the interface index held here.
  sin6->sin6_scope_id = a.scope_id();
  return sizeof *sin6;
}

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Wrap(ErrNetns, std::string(what) + ": " + std::strerror(err) + ": %w");
}

}  // namespace

// Port 0 lets the kernel pick a free one, which is read back with getsockname. The socket is
// non-blocking because Drain relies on accept returning at once when the queue is empty.
base::Result<TcpListener> TcpListener::Open(const base::IpAddress& address, uint16_t port) {
  int fd = ::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    0);
  if (fd < 0) return base::Fail(sysError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved because close may change it.
    int e = errno;
    ::close(fd);
    return base::Fail(sysError("listen on " + address.String(), e));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const uint16_t bound = ntohs(address.IsV4() ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return TcpListener(fd, bound);
}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Accepts and closes connections until accept fails, normally because none is waiting, and returns
// how many there were. A connection counts once its handshake is done, even if the client has
// gone.
int TcpListener::Drain() {
  int n = 0;
  while (true) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return n;
    ::close(c);
    ++n;
  }
}

base::Error TcpConnect(const base::IpAddress& address, uint16_t port,
                       std::chrono::milliseconds timeout, std::optional<uint32_t> fsuid) {
  // setfsuid changes only the calling thread, unlike the libc wrappers of setuid.
  long previous = -1;
  // The kernel records the filesystem uid as a socket's owner at creation, so the switch is needed
  // only around socket(). The call returns the previous uid, which is put back before anything
  // else can fail.
  if (fsuid) previous = ::syscall(SYS_setfsuid, *fsuid);
  int fd = ::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    0);
  // Saved because restoring the uid is another system call that may alter errno.
  int socket_errno = errno;
  if (fsuid) ::syscall(SYS_setfsuid, previous);
  if (fd < 0) return sysError("socket", socket_errno);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, ss);
  base::Error err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      err = sysError("connect " + address.String(), errno);
    } else {
      // A connect in progress makes the socket writable when it ends, whether it succeeded or
      // failed, so SO_ERROR has to tell the two apart. A refused connection gives r = 1 and so =
      // ECONNREFUSED; r = 0 means the time ran out.
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      int so = 0;
      socklen_t sl = sizeof so;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
      if (r == 0) {
        err = sysError("connect " + address.String(), ETIMEDOUT);
      } else if (r < 0 || so != 0) {
        err = sysError("connect " + address.String(), r < 0 ? errno : so);
      }
    }
  }
  ::close(fd);
  return err;
}

base::Result<std::unique_ptr<UdpEcho>> UdpEcho::Open(const base::IpAddress& address,
                                                     uint16_t port) {
  int fd = ::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(sysError("socket", errno));
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(sysError("bind", err));
  }
  const uint16_t bound = ntohs(ss.ss_family == AF_INET
                                   ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(sysError("pipe", err));
  }
  // The object lives on the heap because its thread captures this and the address must not change.
  std::unique_ptr<UdpEcho> echo(new UdpEcho(fd, stop[0], bound));
  // The thread is already running, but it uses only the read end; the write end is for the
  // destructor.
  echo->stop_[1] = stop[1];
  return echo;
}

UdpEcho::UdpEcho(int fd, int stop, uint16_t port) : fd_(fd), port_(port) {
  // Must be set before the thread starts, since the thread polls it at once.
  stop_[0] = stop;
  thread_ = std::thread([this] {
    char buf[2048];
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // An interrupted poll leaves both revents at 0, so the loop simply polls again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      sockaddr_storage from;
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                   &len);
      // A failed receive is skipped and the loop goes on; an empty datagram (n = 0) is echoed like
      // the rest.
      if (n >= 0) {
        (void)::sendto(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
}

UdpEcho::~UdpEcho() {
  const char b = 1;
  // The byte wakes the poll, which has no timeout. Joining before the closes ensures the thread
  // never uses a closed descriptor.
  ssize_t ignored = ::write(stop_[1], &b, 1);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

base::Error UdpExchange(const base::IpAddress& address, uint16_t port,
                        std::chrono::milliseconds timeout) {
  int fd = ::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, ss);
  base::Error err;
  // Connecting a UDP socket limits answers to this peer and lets an ICMP port unreachable show up
  // as an error instead of a timeout. The content of the answer is not compared.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::send(fd, "ping", 4, MSG_NOSIGNAL) != 4) {
    err = sysError("send to " + address.String(), errno);
  } else {
    pollfd p{fd, POLLIN, 0};
    char buf[16];
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) {
      err = sysError("answer from " + address.String(), ETIMEDOUT);
    } else if (r < 0 || ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0) {
      err = sysError("answer from " + address.String(), errno);
    }
  }
  ::close(fd);
  return err;
}

// Returns the local port that was bound, or 0 when no socket could be opened or bound. With
// local_port 0 the kernel chooses one, hence the getsockname after binding.
uint16_t UdpSendFrom(const base::IpAddress& address, uint16_t port, uint16_t local_port) {
  const int family = address.IsV4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage local;
  socklen_t local_len = ToSockaddr(address.IsV4() ? base::IpAddress::V4({0, 0, 0, 0})
                                                  : base::IpAddress::V6({}),
                                   local_port, local);
  uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) == 0) {
    sockaddr_storage to;
    const socklen_t to_len = ToSockaddr(address, port, to);
    (void)::sendto(fd, "q", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_len);
    local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
  }
  ::close(fd);
  return bound;
}

// Hands the kernel one buffer to cut into datagrams: 3000 bytes with a segment of 1200 leave as
// 1200, 1200 and 600. Returns false when the option is refused or the send does not take the whole
// payload.
bool UdpSendSegmented(const base::IpAddress& address, uint16_t port, std::string_view payload,
                      uint16_t segment) {
  constexpr int kUdpSegment = 103;  // UDP_SEGMENT, linux/udp.h
  const int fd = ::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int size = segment;
  bool ok = ::setsockopt(fd, IPPROTO_UDP, kUdpSegment, &size, sizeof size) == 0;
  if (ok) {
    sockaddr_storage to;
    const socklen_t to_len = ToSockaddr(address, port, to);
    ok = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&to), to_len) == static_cast<ssize_t>(payload.size());
  }
  ::close(fd);
  return ok;
}

}  // namespace quilo::netns
