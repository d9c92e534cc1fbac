// The process-wide companion slot: at most one companion tunnel (AmneziaWG, Mieru, or VLESS over
// XHTTP or over TCP with Reality) runs in front of the proxy engine, and every socket it opens is
// pinned to the machine's physical default interface by the socket protector, so the companion's
// own traffic to its server never enters the tunnel it feeds. A companion whose cleanup could not
// be proven keeps the slot occupied for the rest of the process's life.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/once.h"
#include "service/engine/errors.h"
#include "service/engine/proof_adapter.h"
#include "service/enginelifetime/companion.h"
#include "service/server/server.h"

namespace quilo::engine {

using SocketProtector = enginelifetime::SocketProtector;

// The families the slot starts companions from. A family this build does not have is null; its
// servers fail to start.
struct CompanionFamilies {
  std::shared_ptr<enginelifetime::AmneziaWGCompanion> amneziawg;
  std::shared_ptr<enginelifetime::MieruCompanion> mieru;
  std::shared_ptr<enginelifetime::XHTTPCompanion> xhttp;
};

// The families of this build: AmneziaWG (and plain WireGuard), Mieru and XHTTP (VLESS over
// XHTTP or over TCP with Reality).
const CompanionFamilies& BuiltInCompanionFamilies();

// Making the protector left resources behind whose release was not proven: it prints and matches
// as ErrCleanupNotProven and names them.
class CompanionProtectionCleanup : public base::ErrorDetail {
 public:
  explicit CompanionProtectionCleanup(std::vector<std::string> resources)
      : resources_(std::move(resources)) {}
  const std::vector<std::string>& resources() const { return resources_; }
  std::string Text() const override;

 private:
  std::vector<std::string> resources_;
};
base::Error companionProtectionCleanupError(std::vector<std::string> resources);

// The steps of a preparation, replaceable for tests.
using MakeProtectorFunc = std::function<base::Result<SocketProtector>()>;
// Installs the protector into the family of protocol, or clears it when given an empty one.
using SetProtectorFunc = std::function<void(server::Protocol protocol, SocketProtector)>;
using StartCompanionFunc = std::function<enginelifetime::StartResult(const server::Server&)>;

class DesktopCompanion;
struct PreparedCompanion {
  std::shared_ptr<DesktopCompanion> companion;  // absent only when the slot was occupied
  base::Error error;
};

// The slot's wrapper around one started companion. It is the slot's occupant from the moment its
// preparation began until its CloseAndWait succeeds.
class DesktopCompanion final : public enginelifetime::Tunnel {
 public:
  DesktopCompanion(server::Protocol protocol, SetProtectorFunc set_protector)
      : protocol_(protocol), set_protector_(std::move(set_protector)) {}

  // Those of the companion; "" and none without one.
  std::string ProxyAddress() const override;
  std::vector<std::string> RouteExclusions() const override;
  // Closes the companion, clears the protector and frees the slot; the work runs once and every
  // call returns its result: nothing, or ErrCleanupNotProven (the slot then stays occupied).
  base::Error CloseAndWait() override;

 private:
  friend PreparedCompanion prepareDesktopCompanionWith(const MakeProtectorFunc&,
                                                       const SetProtectorFunc&,
                                                       const StartCompanionFunc&,
                                                       const server::Server&);
  base::Error closeWork();

  std::shared_ptr<enginelifetime::Tunnel> companion_;  // guarded by the slot's mutex
  server::Protocol protocol_;
  SetProtectorFunc set_protector_;
  bool protector_set_ = false;
  bool construction_returned_ = false;
  base::Error protection_cleanup_err_;
  base::Once<base::Error> close_once_{ErrCleanupNotProven};
};

// Starts the companion of server in the slot with the given steps: the slot must be free
// (ErrCleanupOrConnectionPending), the protector is made and installed before the companion
// starts, and any failure of them gives ErrStartFailed. The wrapper comes back on every failure
// but the occupied slot, and the caller must close it.
PreparedCompanion prepareDesktopCompanionWith(const MakeProtectorFunc& make_protector,
                                              const SetProtectorFunc& set_protector,
                                              const StartCompanionFunc& start,
                                              const server::Server& server);
// The same with the production steps over the built-in families.
PreparedCompanion prepareDesktopCompanion(const server::Server& server);

// The companion of server from families: AmneziaWG and Mieru by protocol, VLESS over XHTTP when
// its transport names one, else over TCP with Reality. Another protocol: ErrConfigurationRejected;
// a family that is absent: ErrStartFailed. A tunnel that comes back with an error is kept.
enginelifetime::StartResult startDesktopProtocolCompanion(const CompanionFamilies& families,
                                                          const server::Server& server);
// Installs protector into (or with an empty one, clears it from) the family of protocol; another
// protocol or an absent family: nothing.
void setDesktopCompanionProtector(const CompanionFamilies& families, server::Protocol protocol,
                                  SocketProtector protector);

// A protector pinned to the interface that carries the default route now. ErrStartFailed when
// there is none or it cannot be identified.
base::Result<SocketProtector> newCompanionSocketProtector();
// The protector over a captured interface: true for a socket that is now pinned to it while the
// interface still carries the default route and its identity (looked up again before and after)
// is still the captured one. lookup is the adapter lookup (WindowsProofAdapter in production).
using AdapterLookupFunc =
    std::function<base::Result<WindowsAdapterIdentity>(std::string_view name, uint32_t index)>;
SocketProtector companionSocketProtection(std::string name, uint32_t index,
                                          WindowsAdapterIdentity identity,
                                          AdapterLookupFunc lookup);
// Pins socket to the interface of its family's index; ErrStartFailed when it cannot.
base::Error protectCompanionSocket(int64_t socket, uint32_t ipv4_index, uint32_t ipv6_index);

}  // namespace quilo::engine
