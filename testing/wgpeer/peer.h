// Our tunnel peer for tests and the sandbox's world: the responder end of a WireGuard or
// AmneziaWG tunnel on a kernel TUN inside a network namespace. It answers one client on one host
// address and port with the profile's keys and obfuscation, and writes what the client sends
// into the namespace's own stack, so the client reaches every host of that namespace (the test
// hosts on its loopback) and their answers go back through the TUN's route to the client's
// tunnel address.
//
//   auto peer = wgpeer::Peer::Start(world, options);   // serving once this returns
//   ... the client connects to options.listen ...
//   (*peer)->Close();
//
// Failures: Start fails when the interface, the bind or the configuration fails, and leaves
// nothing behind. Close runs once and reports whether the device and the interface went away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "platform/socket/socket.h"
#include "platform/tun/tun.h"
#include "proxyengine/wireguard/device.h"
#include "service/server/server.h"
#include "testing/netns/netns.h"
#include "testing/wgpeer/kernel_device.h"

namespace quilo::wgpeer {

struct PeerOptions {
  std::string ifname = "wgpeer0";
  // The peer's end of the tunnel (10.66.0.1/24): its prefix routes the client's answers.
  std::vector<tun::Address> addresses;
  uint32_t mtu = 1420;
  socket::Address listen;         // the host address and UDP port the peer answers on
  base::Secret private_key;       // the peer's own, 32 bytes
  std::string client_public_key;  // 32 bytes
  // What the client may send from (its tunnel addresses).
  std::vector<base::IpPrefix> client_allowed_ips;
  // AmneziaWG's junk, prefixes and headers; none for plain WireGuard.
  std::optional<server::AmneziaWGOptions> obfuscation;
};

// The device's configuration text for these options: the private key, the listen port, the
// obfuscation, and the one client with its allowed IPs (no endpoint: the peer learns it).
base::Secret ResponderConfig(const PeerOptions& options);

class Peer {
 public:
  // Creates the interface and the device inside ns and brings them up.
  static base::Result<std::unique_ptr<Peer>> Start(const netns::NetNamespace& ns,
                                                   PeerOptions options);
  // Close() unless that was done.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Stops the device (its threads joined) and removes the interface. Runs once.
  base::Error Close();

  const PeerOptions& options() const { return options_; }
  // The interface's index inside the namespace.
  uint32_t index() const { return index_; }

 private:
  Peer() = default;

  PeerOptions options_;
  uint32_t index_ = 0;
  std::unique_ptr<wireguard::Device> device_;
  std::optional<base::Error> closed_;
};

}  // namespace quilo::wgpeer
