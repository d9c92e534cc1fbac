// The one way the second engine opens a socket toward a server (a TCP connection, or a UDP
// socket for its own datagrams), and the TCP connections it gives.
//
// A control hook sees every socket the dialer makes, after the socket exists and before it
// connects (the companion pins it to the physical interface there). A hook that refuses the
// socket fails the dial with the hook's error: the socket never connects, and the dialer closes
// it; the hook must not close it itself.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/resolver.h"
#include "platform/socket/socket.h"
#include "proxyengine/lifetime/connection.h"

namespace quilo::second {

// The hook ended abnormally (threw); the socket counts as refused.
inline const base::Error ErrDialHookFailed = base::Error::New("dialer control hook failed");

// A dialled or accepted TCP socket as a lifetime connection. Close aborts it (blocked reads and
// writes fail at once); the descriptor itself goes with the object, so its number is not reused
// while another thread may still use it.
class TcpConnection final : public lifetime::Connection {
 public:
  explicit TcpConnection(socket::Conn conn) : conn_(std::move(conn)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override { conn_.CloseWrite(); }
  void Abort() override { conn_.Abort(); }
  socket::Conn* Socket() override { return &conn_; }
  // Ends the connection; ErrConnectionClosed when it was closed before.
  base::Error Close() override;

 private:
  socket::Conn conn_;
  std::atomic<bool> closed_{false};
};

class Dialer {
 public:
  Dialer() = default;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // The process's dialer: every handler of every instance dials through it.
  static Dialer& System();

  // Replaces the control hook (an empty one allows every socket). Any thread; a dial that has
  // already taken the old hook keeps it.
  void SetControlHook(base::SocketHook hook);

  // A TCP connection to address:port, ending when ctx ends. The hook runs on the new socket
  // before it connects; its error (ErrDialHookFailed when it threw) fails the dial, the socket
  // never connects and is closed here. Otherwise the system's error, or socket::ErrAborted with
  // ctx's error.
  base::Result<std::unique_ptr<TcpConnection>> DialTcp(const base::Context& ctx,
                                                       const base::IpAddress& address,
                                                       uint16_t port) const;
  // A UDP socket for both families, for datagrams the engine sends itself. The hook runs on it
  // before anything is sent; its error (ErrDialHookFailed when it threw) fails the open, and the
  // socket is closed here without having sent anything.
  base::Result<socket::UdpSocket> OpenUdp() const;

 private:
  base::SocketHook control() const;

  mutable std::shared_mutex mu_;  // guards hook_; held only to copy it
  base::SocketHook hook_;
};

}  // namespace quilo::second
