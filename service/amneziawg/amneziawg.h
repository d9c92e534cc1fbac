// The AmneziaWG companion: an AmneziaWG (or plain WireGuard) device in user space whose network
// side is a user-space TCP/IP stack, served to the first engine as a loopback SOCKS5 proxy with a
// UDP relay (relay.h). One companion of this family lives per process. With a socket protector
// installed, the device's UDP sockets are pinned before its keepalive starts and before the relay
// takes any traffic; a socket the protector refuses fails the start.
//
// Failures are the fixed errors of errors.h. A start whose own clean-up failed hands its tunnel
// back with the error, to be closed again later; a tunnel whose close failed keeps the running
// flag set, so no companion of this family starts again in this process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/resolver.h"
#include "base/task_group.h"
#include "service/amneziawg/platform.h"
#include "service/amneziawg/profile.h"
#include "service/amneziawg/relay.h"
#include "service/amneziawg/resources.h"
#include "service/enginelifetime/companion.h"
#include "service/enginelifetime/kit.h"
#include "service/server/server.h"

namespace quilo::amneziawg {

// How long the server's name may take to resolve: a start holds the running flag (and the
// engine its companion lock) meanwhile.
inline constexpr enginelifetime::ResolutionRule kResolution{enginelifetime::kAnyPreferIPv4.families,
                                                            enginelifetime::kIPv4Within5s.deadline};
// The stack's MTU when the profile gives none.
inline constexpr uint32_t kDefaultMtu = 1408;

// One companion. Safe to call from any thread.
class Tunnel final : public enginelifetime::Tunnel {
 public:
  ~Tunnel() override;  // CloseAndWait
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // "127.0.0.1:<port>" of the SOCKS5 listener; "" before it exists.
  std::string ProxyAddress() const override;
  // The server's host route, or empty.
  std::vector<std::string> RouteExclusions() const override;
  // Retires the tunnel, closes its listeners, every owned connection, the device (with the
  // stack's packet side) and the stack, and waits for every task. Runs once; every caller gets
  // the stored result: nothing, ErrCleanupFailed (a close failed, or the work ended abnormally)
  // or ErrAllocationIncomplete (the device was never made). Only success clears the flag.
  base::Error CloseAndWait() override;
  void Close() { (void)CloseAndWait(); }

  // Registers conn so that CloseAndWait closes it; once the tunnel retires, closes conn at once
  // and returns null.
  std::shared_ptr<OwnedConnection> ownConnection(std::shared_ptr<Closable> conn);

 private:
  friend class Family;
  Tunnel(std::string route_prefix, base::Clock& clock);
  base::Error closeWork();
  // Opens both loopback sockets and starts the relay's two loops.
  base::Error startRelay(const Platform& platform);

  const std::string route_prefix_;
  base::Clock& clock_;
  std::shared_ptr<Resources> resources_ = std::make_shared<Resources>();
  base::WithCancelResult done_;  // ends at retirement
  // Set by the start before the tunnel is handed out, unchanged afterwards.
  std::unique_ptr<NetStack> net_;
  std::shared_ptr<OwnedNetDevice> net_device_;
  std::unique_ptr<TunnelDevice> device_;
  std::unique_ptr<StreamListener> tcp_;
  std::unique_ptr<PacketSocket> udp_;
  std::unique_ptr<Relay> relay_;
  base::TaskGroup work_;  // the accept task, the UDP task, every client task
  enginelifetime::TunnelClose close_;
};

struct Options {
  // Null: the process's default resolver at each start.
  std::shared_ptr<base::Resolver> resolver;
  // Tells the time of the resolution deadline, the relay's deadlines and its retry pauses.
  base::Clock* clock = &base::RealClock();
  // Members left empty take DefaultPlatform()'s.
  Platform platform;
};

// The family the tunnel engine starts AmneziaWG companions from. All families share the kind's
// process-wide running flag and protector.
class Family final : public enginelifetime::AmneziaWGCompanion {
 public:
  explicit Family(Options options = {});

  // Installs (or with an empty function clears) the protector the next start pins with.
  void SetSocketProtector(enginelifetime::SocketProtector protector) override;
  // The profile checks, without starting anything.
  base::Error Validate(server::Server server) override;
  // Validates, takes the running flag, resolves the server, builds the stack, the device and the
  // relay.
  enginelifetime::StartResult Start(server::Server server) override;

 private:
  base::Result<base::IpAddress> resolve(const server::Server& server);
  // Everything after the tunnel exists; the tunnel comes back with an error only when its own
  // close failed (or, as for a stack without packet side, was not tried).
  enginelifetime::StartResult build(std::shared_ptr<Tunnel> tunnel, const DeviceConfig& config);
  // The device made, configured and up, its sockets pinned when a protector is installed.
  base::Error configureDevice(Tunnel& tunnel, const DeviceConfig& config);

  Options options_;
};

// Pins the device's UDP sockets with protector: ErrProtectionUnavailable when the bind offers no
// handles or has no socket at all, ErrSocketNotProtected when one is refused.
base::Error pinDeviceSockets(TunnelDevice& device,
                             const enginelifetime::SocketProtector& protector);

}  // namespace quilo::amneziawg
