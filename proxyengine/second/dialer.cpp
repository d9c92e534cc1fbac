/*
 * Opens TCP connections and UDP sockets, showing each descriptor to a replaceable hook before the
 * caller gets it. control() copies the hook under a shared lock and runs the copy with no lock
 * held, so SetControlHook affects later dials, not one under way. An atomic flag makes a TCP
 * connection refuse reads, writes and further closes once closed.
 */
#include "proxyengine/second/dialer.h"

#include <mutex>

namespace quilo::second {

base::Result<size_t> TcpConnection::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return base::Fail(lifetime::ErrConnectionClosed);
  return conn_.Read(buf);
}

base::Error TcpConnection::Write(std::span<const uint8_t> data) {
  if (closed_.load()) return lifetime::ErrConnectionClosed;
  return conn_.Write(data);
}

base::Error TcpConnection::Close() {
  // exchange lets exactly one of several concurrent callers reach Abort; the others get the error.
  if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
  conn_.Abort();
  return {};
}

Dialer& Dialer::System() {
  static Dialer dialer;
  return dialer;
}

void Dialer::SetControlHook(base::SocketHook hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

base::SocketHook Dialer::control() const {
  base::SocketHook hook;
  {
    std::shared_lock lock(mu_);
    hook = hook_;
  }
  // No hook means consent. An exception from the hook becomes an error here, so it can't unwind
  // through the socket layer.
  return [hook = std::move(hook)](int fd) -> base::Error {
    if (!hook) return {};
    try {
      return hook(fd);
    } catch (...) {
      return ErrDialHookFailed;
    }
  };
}

base::Result<std::unique_ptr<TcpConnection>> Dialer::DialTcp(const base::Context& ctx,
                                                             const base::IpAddress& address,
                                                             uint16_t port) const {
  // The socket layer makes the socket, runs the hook before connecting, and on an error returns
  // it without connecting and closes the socket.
  base::Result<socket::Conn> conn = socket::DialTcpWithHook(ctx, address, port, control());
  if (!conn) return base::Fail(conn.error());
  return std::make_unique<TcpConnection>(std::move(*conn));
}

base::Result<socket::UdpSocket> Dialer::OpenUdp() const {
  base::Result<socket::UdpSocket> udp = socket::UdpSocket::OpenDualStack();
  if (!udp) return base::Fail(udp.error());
  // The socket goes with udp when the hook refuses it.
  if (base::Error err = control()(udp->handle())) return base::Fail(err);
  return udp;
}

}  // namespace quilo::second
