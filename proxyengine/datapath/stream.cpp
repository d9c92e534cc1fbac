#include "proxyengine/datapath/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/netif/netif.h"

namespace quilo::datapath {

base::Error Stream::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return base::Wrap(ErrProtocol, "connection closed early: %w");
    got += *n;
  }
  return {};
}

base::Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (aborted_.load()) return base::Fail(ErrAborted);
    ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      if (n == 0 && aborted_.load()) return base::Fail(ErrAborted);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    return base::Fail(base::OsErr("recv", "", errno));
  }
}

base::Error SocketStream::Write(std::span<const uint8_t> data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (aborted_.load()) return ErrAborted;
    ssize_t n = send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("send", "", errno);
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

void SocketStream::CloseWrite() { shutdown(fd_.get(), SHUT_WR); }

void SocketStream::Abort() {
  aborted_.store(true);
  // Wakes a blocked recv or send on another thread; the descriptor stays open until the stream
  // is destroyed, so no other socket can take its number meanwhile.
  shutdown(fd_.get(), SHUT_RDWR);
}

base::Result<size_t> PrefixedStream::Read(std::span<uint8_t> buf) {
  if (pos_ < prefix_.size()) {
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
    return n;
  }
  return inner_->Read(buf);
}

std::string Destination::String() const {
  base::HostPort hp{domain.empty() ? ip.String() : domain, port};
  return hp.String();
}

unsigned ToSockaddr(const base::IpAddress& address, uint16_t port, sockaddr_storage* out) {
  *out = {};
  if (address.IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address.bytes().data(), 4);
    return sizeof(*sin);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, address.bytes().data(), 16);
  sin6->sin6_scope_id = address.scope_id();
  return sizeof(*sin6);
}

std::pair<base::IpAddress, uint16_t> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {base::IpAddress::V4(b), ntohs(sin->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return {base::IpAddress::V6(b), ntohs(sin6->sin6_port)};
  }
  return {};
}

base::Result<base::UniqueFd> ListenTcp(const base::IpAddress& address, uint16_t port,
                                       uint16_t* bound_port, bool freebind) {
  int family = address.IsV4() ? AF_INET : AF_INET6;
  base::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (freebind) {
    setsockopt(fd.get(), family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
               family == AF_INET ? IP_FREEBIND : IPV6_FREEBIND, &one, sizeof(one));
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, &ss);
  std::string where = base::HostPort{address.String(), port}.String();
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::OsErr("bind", where, errno));
  }
  if (listen(fd.get(), 1024) != 0) return base::Fail(base::OsErr("listen", where, errno));
  len = sizeof(ss);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (bound_port != nullptr) *bound_port = FromSockaddr(ss).second;
  return fd;
}

base::Error WaitFd(const base::Context& ctx, int fd, short events) {
  auto done = ctx.DoneFd();
  if (!done) return done.error();
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {*done, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("poll", "", errno);
    }
    if (p[1].revents != 0) return base::Join({ErrAborted, ctx.Err()});
    if (p[0].revents != 0) return {};
  }
}

base::Result<base::UniqueFd> DialTcp(const base::Context& ctx, const base::IpAddress& address,
                                     uint16_t port, const SocketOptions& options) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (options.pin_required && options.bind_interface == 0) return base::Fail(ErrNoInterface);
  int family = address.IsV4() ? AF_INET : AF_INET6;
  base::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  if (options.bind_interface != 0) {
    if (base::Error err = netif::BindSocketToInterface(fd.get(), options.bind_interface)) {
      return base::Fail(err);
    }
  }
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(address, port, &ss);
  std::string where = base::HostPort{address.String(), port}.String();
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      return base::Fail(base::Wrap(base::OsErr("connect", where, errno), "%w"));
    }
    if (base::Error err = WaitFd(ctx, fd.get(), POLLOUT)) return base::Fail(err);
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return base::Fail(base::OsErr("connect", where, soerr));
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace {

// Moves bytes between two sockets through a pipe inside the kernel, without copying them
// through this process; true at a clean end.
bool spliceCopy(SocketStream& from, SocketStream& to) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  base::UniqueFd r(p[0]), w(p[1]);
  fcntl(w.get(), F_SETPIPE_SZ, 1 << 20);
  for (;;) {
    ssize_t n = splice(from.fd(), nullptr, w.get(), nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || from.Aborted()) return n == 0 && !from.Aborted();
    while (n > 0) {
      ssize_t m = splice(r.get(), nullptr, to.fd(), nullptr, static_cast<size_t>(n),
                         SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      n -= m;
    }
  }
}

// Copies from one stream to the other until the end or a failure; true at a clean end.
bool copy(Stream& from, Stream& to) {
  auto* sf = dynamic_cast<SocketStream*>(&from);
  auto* st = dynamic_cast<SocketStream*>(&to);
  if (sf != nullptr && st != nullptr) return spliceCopy(*sf, *st);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
  }
}

}  // namespace

void Relay(Stream& a, Stream& b) {
  std::atomic<bool> failed{false};
  auto direction = [&](Stream& from, Stream& to) {
    if (copy(from, to)) {
      to.CloseWrite();
    } else if (!failed.exchange(true)) {
      a.Abort();
      b.Abort();
    }
  };
  std::thread other([&] { direction(b, a); });
  direction(a, b);
  other.join();
}

}  // namespace quilo::datapath
