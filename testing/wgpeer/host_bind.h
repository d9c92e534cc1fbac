// A tunnel bind of one UDP socket on one host address, for a peer that answers on a host of its
// own. A socket bound to every address would answer from whichever address the route to the
// client prefers; this one answers from the address the client sent to, as a server with a
// public address does, so the client's firewall and the world's capture see the one endpoint.
//
// Failures: as the Bind interface says; Send to the other family fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/once.h"
#include "platform/socket/poller.h"
#include "platform/socket/socket.h"
#include "proxyengine/wireguard/bind.h"

namespace quilo::wgpeer {

class HostBind final : public wireguard::Bind {
 public:
  // A bind that Open puts on address (in the calling thread's namespace).
  static std::unique_ptr<HostBind> Create(const base::IpAddress& address);

  base::Error Open(uint16_t port) override;
  uint16_t Port() const override;
  base::Error SetMark(uint32_t mark) override;
  base::Result<wireguard::Datagram> Receive(std::span<uint8_t> buf) override;
  base::Error Send(const socket::Address& to, std::span<const uint8_t> datagram) override;
  base::Error Close() override;

 private:
  explicit HostBind(const base::IpAddress& address) : address_(address) {}

  const base::IpAddress address_;
  // Held shared while the socket is used, exclusively while it is made or closed; the poller is
  // waited on without it (Close stops the poller first).
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  std::optional<socket::UdpSocket> socket_;
  socket::Poller poller_;
  base::Once<base::Error> close_{wireguard::ErrBindCloseIncomplete};
};

}  // namespace quilo::wgpeer
