// The tunnel's UDP side: where its encrypted datagrams leave and arrive. StandardBind, the real
// one, holds one IPv4 and one IPv6 socket bound to the same port; a host without one of the two
// families gets on with the other.
//
// Failures: Open fails when neither family could be bound. Once Close has begun, a blocked
// Receive returns ErrBindClosed at once, as do later receives and sends; Close runs once and
// every caller gets its first result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "base/once.h"
#include "platform/socket/poller.h"
#include "platform/socket/socket.h"

namespace quilo::wireguard {

inline const base::Error ErrBindClosed = base::Error::New("wireguard bind closed");
inline const base::Error ErrBindNotOpen = base::Error::New("wireguard bind is not open");
inline const base::Error ErrBindCloseIncomplete =
    base::Error::New("wireguard bind cleanup incomplete");

// Raw access to a bind's sockets, so that the owner can pin them to an interface before traffic
// flows. Each call runs under the bind's lock, so the handle cannot be closed meanwhile; the
// caller must not close it or keep it beyond pinning.
class PeekableBind {
 public:
  // The IPv4 socket's handle; lifetime::ErrConnectionClosed when the bind has none (not open,
  // closed, or the host has no IPv4).
  virtual base::Result<int> PeekLookAtSocketFd4() = 0;
  // The IPv6 socket's handle; lifetime::ErrConnectionClosed when the bind has none.
  virtual base::Result<int> PeekLookAtSocketFd6() = 0;

 protected:
  ~PeekableBind() = default;
};

struct Datagram {
  size_t size = 0;
  socket::Address from;  // an IPv4 sender appears as IPv4, never as a mapped IPv6 address
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Binds the sockets to port on every address (0: the system picks one free port for both
  // families). Once per bind; fails when no family could be bound or the bind was closed.
  virtual base::Error Open(uint16_t port) = 0;
  // The port the sockets are bound to; 0 before Open.
  virtual uint16_t Port() const = 0;
  // Marks the packets the sockets send, now and after a later Open (policy routing; 0: none).
  virtual base::Error SetMark(uint32_t mark) = 0;
  // Blocks until a datagram arrives and copies it into buf (a longer one is cut): its size and
  // sender. One caller at a time. ErrBindNotOpen before Open, ErrBindClosed once Close has begun.
  virtual base::Result<Datagram> Receive(std::span<uint8_t> buf) = 0;
  // Sends one datagram to `to` from the socket of its family. ErrBindClosed after Close; the
  // system's error when it refuses (no socket of that family included).
  virtual base::Error Send(const socket::Address& to, std::span<const uint8_t> datagram) = 0;
  // Closes the sockets and wakes a blocked Receive. Runs once; every caller gets the first result.
  virtual base::Error Close() = 0;
  // Raw access to the sockets, or null when this bind offers none.
  virtual PeekableBind* AsPeekable() { return nullptr; }
};

// One IPv4 and one IPv6 UDP socket, made in the calling thread's network namespace at Open.
class StandardBind final : public Bind, public PeekableBind {
 public:
  static std::unique_ptr<StandardBind> Create();

  base::Error Open(uint16_t port) override;
  uint16_t Port() const override;
  base::Error SetMark(uint32_t mark) override;
  base::Result<Datagram> Receive(std::span<uint8_t> buf) override;
  base::Error Send(const socket::Address& to, std::span<const uint8_t> datagram) override;
  base::Error Close() override;
  PeekableBind* AsPeekable() override { return this; }

  base::Result<int> PeekLookAtSocketFd4() override;
  base::Result<int> PeekLookAtSocketFd6() override;

 private:
  StandardBind() = default;
  base::Result<std::optional<Datagram>> tryReceive(std::span<uint8_t> buf);

  // Held shared while a socket is used (receive, send, peek), exclusively while the sockets are
  // made or closed. The poller is waited on without it: Close stops the poller first.
  mutable std::shared_mutex mu_;
  bool opened_ = false;
  bool closed_ = false;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  std::optional<socket::UdpSocket> v4_;
  std::optional<socket::UdpSocket> v6_;
  socket::Poller poller_;
  bool prefer_v6_ = false;  // alternates which family a receive reads first, so neither starves
  base::Once<base::Error> close_{ErrBindCloseIncomplete};
};

}  // namespace quilo::wireguard
