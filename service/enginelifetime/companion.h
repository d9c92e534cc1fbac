// What the tunnel engine uses of the companion tunnels: loopback SOCKS5 proxies that speak the
// protocols the proxy engine does not (AmneziaWG, Mieru, VLESS over XHTTP or TCP with Reality).
//
// These are interfaces only; the companion families implement them. testing/ holds fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/server/server.h"

namespace quilo::enginelifetime {

// Called with a raw socket handle before the companion uses the socket: true when the socket is
// now bound to the captured default interface, false when it must not be used.
using SocketProtector = std::function<bool(int64_t socket)>;

// One started companion. Safe to call from any thread.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // "127.0.0.1:<port>" of the loopback SOCKS5 listener ("" when there is none).
  virtual std::string ProxyAddress() const = 0;
  // The server's resolved address as one host prefix (/32 or /128), or empty: the route the
  // tunnel must keep off the TUN.
  virtual std::vector<std::string> RouteExclusions() const = 0;
  // Closes everything the tunnel owns and waits for its tasks. The work runs once; every call,
  // concurrent or later, returns the same result.
  virtual base::Error CloseAndWait() = 0;
};

// An absent tunnel closes successfully.
inline base::Error CloseAndWait(const std::shared_ptr<Tunnel>& tunnel) {
  return tunnel ? tunnel->CloseAndWait() : base::Error();
}

// A start's outcome. A failed start whose own clean-up failed still returns its tunnel with the
// error, so that the caller can close it later.
struct StartResult {
  std::shared_ptr<Tunnel> tunnel;
  base::Error error;
};

// A companion family: starts tunnels of its protocol; the tunnel a Start returns is the
// caller's to close with CloseAndWait.
class ProtectedFamily {
 public:
  virtual ~ProtectedFamily() = default;
  // Installs the protector that every socket the family opens afterwards consults; an empty
  // function clears it. Any thread: the family keeps it under its own lock.
  virtual void SetSocketProtector(SocketProtector protector) = 0;
};

class AmneziaWGCompanion : public ProtectedFamily {
 public:
  // Nothing when the server is an AmneziaWG (or plain WireGuard) server with a complete, valid
  // configuration; otherwise an error naming the first problem.
  virtual base::Error Validate(server::Server server) = 0;
  // A user-space device plus a loopback SOCKS5 proxy (TCP and UDP relay) for the server.
  virtual StartResult Start(server::Server server) = 0;
};

class MieruCompanion : public ProtectedFamily {
 public:
  // A loopback SOCKS5 proxy that reaches the Mieru server.
  virtual StartResult Start(server::Server server) = 0;
};

class XHTTPCompanion : public ProtectedFamily {
 public:
  // A loopback SOCKS5 proxy that reaches the server with VLESS over XHTTP.
  virtual StartResult Start(server::Server server) = 0;
  // The same with VLESS over plain TCP with Reality.
  virtual StartResult StartTCPReality(server::Server server) = 0;
};

}  // namespace quilo::enginelifetime
