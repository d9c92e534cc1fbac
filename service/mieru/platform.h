// The pieces a Mieru companion is built from, each made through a function value of Platform:
// the client multiplexer, the loopback listener of the local proxy, the UDP socket of an
// association and the raw TCP dial of the protected network. DefaultPlatform() makes the real
// ones; tests put fakes in their place.
//
// Failures: every operation reports its own error; closing something already closed reports
// lifetime::ErrConnectionClosed, which the companion counts as success.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "platform/socket/socket.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/mierumux/mux.h"
#include "proxyengine/socks5/protocol.h"
#include "service/amneziawg/platform.h"
#include "service/mieru/network.h"
#include "service/mieru/profile.h"

namespace quilo::mieru {

// The client multiplexer as the companion uses it.
class Multiplexer {
 public:
  virtual ~Multiplexer() = default;
  // A proxied stream to destination; with the no-wait handshake it returns before any I/O.
  // Fails with the dial's, the underlay's or the server reply's error, or ctx's.
  virtual base::Result<std::shared_ptr<mierumux::Stream>> OpenStream(
      const base::Context& ctx, const socks5::Address& destination) = 0;
  // A UDP association, once the server has answered it.
  virtual base::Result<std::shared_ptr<mierumux::Association>> OpenAssociation(
      const base::Context& ctx) = 0;
  // Ends every session and underlay and waits for the multiplexer's tasks; the joined close
  // errors. Runs once.
  virtual base::Error Close() = 0;
};

// A loopback TCP listener.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual uint16_t Port() const = 0;
  // The next client as a connection; fails after Close.
  virtual base::Result<std::unique_ptr<lifetime::Connection>> Accept() = 0;
  // Wakes a blocked Accept; it and every later one fail. ErrConnectionClosed when closed before.
  virtual base::Error Close() = 0;
};

// Every underlay of the multiplexer goes through dial.
using MakeMuxFunc = std::function<base::Result<std::unique_ptr<Multiplexer>>(
    const ClientProfile& profile, mierumux::Dialer dial)>;

struct Platform {
  MakeMuxFunc make_mux;
  // On 127.0.0.1 at a port the system chooses.
  std::function<base::Result<std::unique_ptr<Listener>>()> listen_tcp;
  // An IPv4 UDP socket on 127.0.0.1 at a port the system chooses, for one association.
  std::function<base::Result<std::unique_ptr<amneziawg::PacketSocket>>()> listen_udp;
  RawDialFunc dial_tcp;
};

// The multiplexer of proxyengine/mierumux, real loopback sockets and real dials.
Platform DefaultPlatform();

}  // namespace quilo::mieru
