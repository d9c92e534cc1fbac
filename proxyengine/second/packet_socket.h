// Datagram sockets of the second engine as its UDP code uses them: blocking reads that a close
// from any thread ends at once, and writes to any address.
//
// The system's datagram sockets never block; a PacketSocket waits for them in a poller of its own
// that Close stops. The descriptor stays open until the object goes, so its number cannot be
// reused while another thread may still use it.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "platform/socket/poller.h"
#include "platform/socket/socket.h"

namespace quilo::second {

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // One datagram into buf (cut to its size) and its source, blocking until one arrives.
  // lifetime::ErrConnectionClosed once closed.
  virtual base::Result<std::pair<size_t, socket::Address>> ReadFrom(std::span<uint8_t> buf) = 0;
  // Sends one datagram to `to`. lifetime::ErrConnectionClosed once closed.
  virtual base::Error WriteTo(std::span<const uint8_t> data, const socket::Address& to) = 0;
  // The address the socket is bound to.
  virtual socket::Address LocalAddr() const = 0;
  // Ends blocked and later calls; lifetime::ErrConnectionClosed when it was closed before.
  virtual base::Error Close() = 0;
};

// A PacketSocket over udp, which is bound to local (or, for a port of 0, not bound yet).
base::Result<std::unique_ptr<PacketSocket>> NewPacketSocket(socket::UdpSocket udp,
                                                            socket::Address local);

}  // namespace quilo::second
