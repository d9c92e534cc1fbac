/*
 * Makes the TCP and UDP calls on Linux sockets and turns errno into base errors. Addresses go to
 * the kernel through ToSockaddr or ToSockaddrV6 and come back through FromSockaddr. Both public
 * dial functions end in dialTcp, which connects in nonblocking mode so that the context can end
 * the wait, then hands a blocking socket to Conn. A Conn shares its abort flag between threads:
 * Abort sets it and shuts the socket down, and the woken calls consult it. Datagram batches try
 * segmentation offload first and fall back to sendmmsg for good once the system refuses it.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/netif/netif.h"
#include "platform/socket/sockaddr_linux.h"
#include "platform/socket/socket.h"

namespace quilo::socket {

// Clears the whole storage first, so fields not set here, such as the IPv6 flow label, are zero.
// The result is the size of the family's own structure, which bind, connect and sendto expect, not
// that of sockaddr_storage.
socklen_t ToSockaddr(const base::IpAddress& address, uint16_t port, sockaddr_storage* out) {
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
  // The same link-local address can exist on several links; the scope id says which one is meant.
  sin6->sin6_scope_id = address.scope_id();
  return sizeof(*sin6);
}

socklen_t ToSockaddrV6(const base::IpAddress& address, uint16_t port, sockaddr_storage* out) {
  if (!address.IsV4()) return ToSockaddr(address, port, out);
  *out = {};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr.s6_addr[10] = 0xFF;
  sin6->sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&sin6->sin6_addr.s6_addr[12], address.bytes().data(), 4);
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

namespace {

std::string where(const base::IpAddress& address, uint16_t port) {
  return base::HostPort{address.String(), port}.String();
}

// Waits until fd is ready for events or ctx ends (ErrAborted with ctx's error).
base::Error waitFd(const base::Context& ctx, int fd, short events) {
  // A descriptor for the end of the context lets one poll watch both it and fd, so no timeout or
  // polling loop is needed.
  auto done = ctx.DoneFd();
  if (!done) return done.error();
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {*done, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("poll", "", errno);
    }
    // Looked at before fd: when both are ready in the same round, the wait counts as aborted.
    if (p[1].revents != 0) return base::Join({ErrAborted, ctx.Err()});
    // Also true for POLLERR and POLLHUP, which poll reports unasked. Success here means only that
    // something happened on fd; the caller has to find out what.
    if (p[0].revents != 0) return {};
  }
}

// splice(2) into a socket takes no MSG_NOSIGNAL: a peer that reset raises SIGPIPE on the thread.
// While it lives, SIGPIPE is blocked on this thread; one that the scope raised is taken back
// before the mask is restored, so it is never delivered.
class BlockBrokenPipe {
 public:
  BlockBrokenPipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    sigset_t pending;
    sigpending(&pending);
    // Sampled after the block, so a SIGPIPE pending now was raised before the scope's own work. It
    // belongs to someone else, and the destructor leaves it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~BlockBrokenPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec now{0, 0};
      // The zero timeout takes the pending signal without waiting. EINTR means that another
      // signal's handler ran, so the call is repeated.
      while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  BlockBrokenPipe(const BlockBrokenPipe&) = delete;
  BlockBrokenPipe& operator=(const BlockBrokenPipe&) = delete;

 private:
  // The mask belongs to a thread, so the object must be destroyed on the thread that made it.
  sigset_t old_;
  bool was_pending_ = false;
};

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// The abort flag travels with its descriptor, so an aborted connection stays aborted after the
// move. The two steps are not atomic together: no other thread may use either connection
// meanwhile.
Conn& Conn::operator=(Conn&& o) noexcept {
  fd_ = std::move(o.fd_);
  aborted_.store(o.aborted_.load());
  return *this;
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (aborted_.load()) return base::Fail(ErrAborted);
    ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      // Abort's shutdown makes a blocked recv return 0, just like the peer's end of stream.
      // Without this second look at the flag an aborted read would pass for a normal end.
      if (n == 0 && aborted_.load()) return base::Fail(ErrAborted);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    return base::Fail(base::OsErr("recv", "", errno));
  }
}

base::Error Conn::Write(std::span<const uint8_t> data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (aborted_.load()) return ErrAborted;
    // send may take just a part: if 60 of 100 bytes are accepted, the next round offers the other
    // 40. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE.
    ssize_t n = send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("send", "", errno);
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

void Conn::CloseWrite() { shutdown(fd_.get(), SHUT_WR); }

void Conn::Abort() {
  // The flag must be set before the shutdown, or a Read woken by it could still find the flag
  // clear and report an end of stream.
  aborted_.store(true);
  // Wakes a blocked recv or send on another thread.
  shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::SetNoDelay() { setNoDelay(fd_.get()); }

bool Conn::WaitReadable(const base::Context& ctx, std::chrono::milliseconds timeout) {
  auto done = ctx.DoneFd();
  // poll ignores an entry with a negative descriptor, so without a done descriptor just the socket
  // and the timeout count.
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {done ? *done : -1, POLLIN, 0}};
  if (poll(p, 2, static_cast<int>(timeout.count())) <= 0) return false;
  // The context wins when both are ready. An end of stream or a socket error counts as readable
  // too, so the Read that follows may still return 0 or fail.
  return p[1].revents == 0 && p[0].revents != 0;
}

size_t Conn::Peek(std::span<uint8_t> buf) {
  // The socket is in blocking mode, so MSG_DONTWAIT is what keeps this from waiting. The end of
  // the stream gives 0 as well and cannot be told from an empty queue here.
  ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  return n <= 0 ? 0 : static_cast<size_t>(n);
}

// splice needs a pipe on one side, so the bytes take two hops: source socket to pipe, then pipe to
// target socket.
bool Splice(Conn& from, Conn& to) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  base::UniqueFd r(p[0]), w(p[1]);
  // Asks for 1 MiB, the length passed to splice below. The result is not checked, since a smaller
  // pipe just means less per round.
  fcntl(w.get(), F_SETPIPE_SZ, 1 << 20);
  BlockBrokenPipe no_signal;
  for (;;) {
    ssize_t n = splice(from.fd_.get(), nullptr, w.get(), nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    // Both a normal end and an abort of the source can give 0, so the flag decides. On an abort,
    // bytes just put into the pipe are dropped with it.
    if (n <= 0 || from.Aborted()) return n == 0 && !from.Aborted();
    // Empties the pipe before the source is read again, so the first splice never waits for room
    // in it. If 300,000 bytes came in and 200,000 went out, n drops to 100,000 and the loop goes
    // on.
    while (n > 0) {
      ssize_t m =
          splice(r.get(), nullptr, to.fd_.get(), nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      n -= m;
    }
  }
}

namespace {

base::Result<Conn> dialTcp(const base::Context& ctx, const base::IpAddress& address, uint16_t port,
                           const base::SocketHook& hook) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  int family = address.IsV4() ? AF_INET : AF_INET6;
  // Nonblocking until connected: connect then returns EINPROGRESS and waitFd can watch the context
  // during the handshake.
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  // Runs before connect, because a pin must hold before the first packet picks its route. The
  // descriptor stays owned here, so the hook must not close it. DialTcp passes an empty hook for
  // interface 0.
  if (hook) {
    if (base::Error err = hook(fd.get())) return base::Fail(err);
  }
  setNoDelay(fd.get());
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(address, port, &ss);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      return base::Fail(base::Wrap(base::OsErr("connect", where(address, port), errno), "%w"));
    }
    if (base::Error err = waitFd(ctx, fd.get(), POLLOUT)) return base::Fail(err);
    // POLLOUT tells that the attempt is over, not that it worked. SO_ERROR holds the outcome: 0
    // when connected, ECONNREFUSED for example when nobody listens.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return base::Fail(base::OsErr("connect", where(address, port), soerr));
  }
  int flags = fcntl(fd.get(), F_GETFL);
  // Conn counts on blocking mode: its Read and Write would otherwise return EAGAIN as a failure
  // whenever they had to wait.
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Conn(std::move(fd));
}

}  // namespace

base::Result<Conn> DialTcp(const base::Context& ctx, const base::IpAddress& address, uint16_t port,
                           uint32_t bind_interface) {
  base::SocketHook pin;
  if (bind_interface != 0) {
    pin = [bind_interface](int fd) { return netif::BindSocketToInterface(fd, bind_interface); };
  }
  return dialTcp(ctx, address, port, pin);
}

base::Result<Conn> DialTcpWithHook(const base::Context& ctx, const base::IpAddress& address,
                                   uint16_t port, const base::SocketHook& hook) {
  return dialTcp(ctx, address, port, hook);
}

base::Result<Listener> Listener::Listen(const base::IpAddress& address, uint16_t port,
                                        ListenOptions options) {
  int family = address.IsV4() ? AF_INET : AF_INET6;
  int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0);
  base::UniqueFd fd(::socket(family, type, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  int one = 1;
  // Lets a restarted listener take its port again while old connections on it are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (options.freebind) {
    // Has to precede bind, which is where an address missing from the interfaces is refused. If
    // the option itself fails, that refusal shows it.
    setsockopt(fd.get(), family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
               family == AF_INET ? IP_FREEBIND : IPV6_FREEBIND, &one, sizeof(one));
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, &ss);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::OsErr("bind", where(address, port), errno));
  }
  if (listen(fd.get(), 1024) != 0) {
    return base::Fail(base::OsErr("listen", where(address, port), errno));
  }
  // len held the length of the bound address and must offer the full buffer again. Asking for port
  // 0 makes the kernel choose, and getsockname tells which port it took.
  len = sizeof(ss);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return Listener(std::move(fd), FromSockaddr(ss).second);
}

base::Result<Listener::Accepted> Listener::Accept() {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // On Linux the new socket does not inherit O_NONBLOCK from the listener, so a nonblocking
  // listener also hands out the blocking sockets that Conn needs.
  int fd = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsErr("accept", "", errno));
  auto [ip, port] = FromSockaddr(ss);
  return Accepted{Conn(base::UniqueFd(fd)), Address{ip, port}};
}

base::Result<Address> Conn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::OsErr("getsockname", "", errno));
  }
  auto [ip, port] = FromSockaddr(ss);
  return Address{ip.Unmap(), port};
}

base::Result<Address> Conn::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::OsErr("getpeername", "", errno));
  }
  auto [ip, port] = FromSockaddr(ss);
  return Address{ip.Unmap(), port};
}

// On Linux this wakes a blocked accept, which closing the descriptor would not do. The descriptor
// stays open, so its number cannot pass to another file while Accept uses it.
void Listener::Shutdown() { shutdown(fd_.get(), SHUT_RDWR); }

base::Result<UdpSocket> UdpSocket::OpenDualStack(uint32_t bind_interface) {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  int zero = 0;
  // Set explicitly because the system-wide default (net.ipv6.bindv6only) may make new sockets
  // IPv6-only.
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (bind_interface != 0) {
    if (base::Error err = netif::BindSocketToInterface(fd.get(), bind_interface)) {
      return base::Fail(err);
    }
  }
  // The true makes the send methods map IPv4 targets, as an AF_INET6 socket requires.
  return UdpSocket(std::move(fd), true);
}

base::Result<UdpSocket> UdpSocket::Bind(const base::IpAddress& address, uint16_t port,
                                        UdpBindOptions options) {
  int family = address.IsV4() ? AF_INET : AF_INET6;
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  // Must come before bind, where a clash over the port is decided. A failure is reported, as the
  // socket would otherwise claim the port for IPv4 too.
  if (family == AF_INET6 && options.v6_only) {
    int one = 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
      return base::Fail(base::OsErr("setsockopt", "IPV6_V6ONLY", errno));
    }
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, port, &ss);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::OsErr("bind", where(address, port), errno));
  }
  return UdpSocket(std::move(fd), family == AF_INET6);
}

uint16_t UdpSocket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (!fd_ || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return FromSockaddr(ss).second;
}

base::Error UdpSocket::SetMark(uint32_t mark) {
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return base::OsErr("setsockopt", "SO_MARK", errno);
  }
  return {};
}

base::Error UdpSocket::SendTo(const Address& to, std::span<const uint8_t> payload) {
  sockaddr_storage ss;
  // The socket's family decides the form, not the target's: an IPv6 socket needs IPv4 targets
  // mapped. An IPv6 target on an IPv4 socket is left for sendto to refuse.
  socklen_t len = v6_ ? ToSockaddrV6(to.ip, to.port, &ss) : ToSockaddr(to.ip, to.port, &ss);
  ssize_t n =
      sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return base::OsErr("sendto", where(to.ip, to.port), errno);
  return {};
}

base::Result<std::optional<std::pair<size_t, Address>>> UdpSocket::RecvFrom(
    std::span<uint8_t> buf) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    // An interrupted call counts as nothing waiting; the datagram stays queued for the next call.
    // An empty datagram is different: it yields a pair of size 0.
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    return base::Fail(base::OsErr("recvfrom", "", errno));
  }
  auto [ip, port] = FromSockaddr(ss);
  return std::make_optional(std::make_pair(static_cast<size_t>(n), Address{ip.Unmap(), port}));
}

bool UdpSocket::WaitReadable(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

base::Error UdpSocket::SendSegments(const Address& to, std::span<const uint8_t> payload,
                                    size_t segment) {
  if (payload.empty()) return {};
  sockaddr_storage ss;
  socklen_t len = v6_ ? ToSockaddrV6(to.ip, to.port, &ss) : ToSockaddr(to.ip, to.port, &ss);
  // A zero segment would divide by zero below, and one as large as the payload means a single
  // datagram. Both end up with count 1.
  if (segment == 0 || segment >= payload.size()) segment = payload.size();
  // Rounds up: 4100 bytes in segments of 1200 give (4100 + 1199) / 1200 = 4, three full datagrams
  // and one of 500.
  const size_t count = (payload.size() + segment - 1) / segment;
  // A lone datagram needs no offload. Relaxed order is enough because the flag guards no other
  // data: a sender that misses the change just tries offload once more.
  if (count > 1 && !no_gso_->load(std::memory_order_relaxed)) {
    iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
    // Aligned for the cmsghdr that CMSG_FIRSTHDR places in it. CMSG_SPACE counts the trailing
    // padding and sizes the buffer; CMSG_LEN leaves it out and goes into cmsg_len.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The option takes 16 bits. The segment is smaller than the payload here, so a batch within
    // kMaxBatchBytes (65000) always fits.
    const uint16_t size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    if (sendmsg(fd_.get(), &msg, 0) >= 0) return {};
    // A kernel or device without segmentation offload: each datagram on its own from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      return base::OsErr("sendmsg", where(to.ip, to.port), errno);
    }
    // The refused call sent nothing, so the loop below starts again from the first byte.
    no_gso_->store(true, std::memory_order_relaxed);
  }
  // One system call for the batch all the same, where the system takes several messages.
  std::array<mmsghdr, kMaxSegments> msgs{};
  std::array<iovec, kMaxSegments> iovs{};
  size_t off = 0;
  // Each round fills up to 64 messages, so 100 datagrams would go as 64 and then 36. The headers
  // point into iovs and ss, which must stay in place until sendmmsg returns.
  while (off < payload.size()) {
    size_t n = 0;
    for (; n < msgs.size() && off < payload.size(); ++n) {
      const size_t take = std::min(segment, payload.size() - off);
      iovs[n] = {const_cast<uint8_t*>(payload.data() + off), take};
      msgs[n].msg_hdr = {};
      msgs[n].msg_hdr.msg_name = &ss;
      msgs[n].msg_hdr.msg_namelen = len;
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      off += take;
    }
    int sent = sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(n), 0);
    // sendmmsg fails only when the first message does. If a later one is refused, it returns the
    // number sent before it, and the batch still counts as sent.
    if (sent < 0) return base::OsErr("sendmmsg", where(to.ip, to.port), errno);
    // What the system did not take (a full queue) is lost like any datagram.
  }
  return {};
}

base::Result<size_t> UdpSocket::RecvMany(std::span<Datagram> slots) {
  constexpr size_t kMax = 64;
  // Caps a call at 64 slots, the size of the arrays on the stack; a caller with more slots has to
  // call again.
  const size_t want = std::min(slots.size(), kMax);
  if (want == 0) return size_t{0};
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iovs{};
  std::array<sockaddr_storage, kMax> from{};
  for (size_t i = 0; i < want; ++i) {
    iovs[i] = {slots[i].buf.data(), slots[i].buf.size()};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return size_t{0};
    return base::Fail(base::OsErr("recvmmsg", "", errno));
  }
  for (int i = 0; i < n; ++i) {
    auto [ip, port] = FromSockaddr(from[i]);
    // msg_len counts the bytes stored, so a 4100-byte datagram in a 1500-byte slot gives size 1500
    // with truncated set. Slots from n on keep their old contents and must not be read as new.
    slots[i].size = msgs[i].msg_len;
    slots[i].from = Address{ip.Unmap(), port};
    slots[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return static_cast<size_t>(n);
}

// A size of 0 or less leaves that buffer as it was.
void UdpSocket::SetBufferSizes(int receive, int send) {
  // Best effort: the system's limits cap what a socket may ask for.
  if (receive > 0) (void)setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive, sizeof(receive));
  if (send > 0) (void)setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &send, sizeof(send));
}

}  // namespace quilo::socket
