/*
 * Prepares and closes the one companion that may occupy the slot, and supplies the protector that
 * pins its sockets. A preparation takes the slot first, then makes the protector, installs it in
 * the protocol's family and starts the tunnel. Closing goes the other way: tunnel, protector,
 * slot. The wrapper records how far the preparation came, and closeWork decides from that whether
 * the slot can be freed. For each socket the protector compares the default route and adapter with
 * those captured when it was made, before and after binding.
 */
#include "service/engine/companion.h"

#include <limits>
#include <mutex>

#include "service/amneziawg/amneziawg.h"
#include "service/mieru/mieru.h"
#include "service/xhttp/xhttp.h"

namespace quilo::engine {
namespace {

// The slot and its mutex. The mutex is held for a whole preparation (the companion's start
// included) and a whole close, so the two never overlap.
std::mutex slot_mu;
std::shared_ptr<DesktopCompanion> slot;  // guarded by slot_mu

}  // namespace

std::string CompanionProtectionCleanup::Text() const { return ErrCleanupNotProven.Text(); }

base::Error companionProtectionCleanupError(std::vector<std::string> resources) {
  std::shared_ptr<const base::ErrorDetail> detail =
      std::make_shared<CompanionProtectionCleanup>(std::move(resources));
  return base::Derive(ErrCleanupNotProven, std::move(detail));
}

const CompanionFamilies& BuiltInCompanionFamilies() {
  // Built once on the first call and kept until the process exits, so the step lambdas below can
  // hold it by reference.
  static const CompanionFamilies families{std::make_shared<amneziawg::Family>(),
                                          std::make_shared<mieru::Family>(),
                                          std::make_shared<xhttp::Family>()};
  return families;
}

std::string DesktopCompanion::ProxyAddress() const {
  // Waits for a running preparation or close. The steps of a preparation must therefore not call
  // this on the wrapper, as the mutex is not recursive.
  std::lock_guard lock(slot_mu);
  return companion_ ? companion_->ProxyAddress() : "";
}

std::vector<std::string> DesktopCompanion::RouteExclusions() const {
  std::lock_guard lock(slot_mu);
  return companion_ ? companion_->RouteExclusions() : std::vector<std::string>{};
}

base::Error DesktopCompanion::CloseAndWait() {
  return close_once_.Do([this] { return closeWork(); });
}

base::Error DesktopCompanion::closeWork() {
  std::lock_guard lock(slot_mu);
  // A wrapper that is not the occupant, whose construction never returned, or whose protector
  // left resources behind cannot prove anything released.
  if (slot.get() != this || !construction_returned_ || protection_cleanup_err_) {
    return ErrCleanupNotProven;
  }
  // The tunnel closes while its protector is still installed. If that fails, the tunnel, protector
  // and slot all stay as they are, and the next preparation gets ErrCleanupOrConnectionPending.
  if (companion_ && companion_->CloseAndWait()) return ErrCleanupNotProven;
  if (protector_set_) set_protector_(protocol_, SocketProtector());
  companion_.reset();
  // Drops the slot's reference to this very object, so whoever calls CloseAndWait must hold one of
  // its own.
  slot.reset();
  return {};
}

PreparedCompanion prepareDesktopCompanionWith(const MakeProtectorFunc& make_protector,
                                              const SetProtectorFunc& set_protector,
                                              const StartCompanionFunc& start,
                                              const server::Server& server) {
  std::lock_guard lock(slot_mu);
  if (slot) return {nullptr, ErrCleanupOrConnectionPending};
  auto wrapper = std::make_shared<DesktopCompanion>(server.protocol, set_protector);
  // Occupied before the first step runs, so a failure in any step leaves a wrapper to close. Until
  // construction_returned_ is set, closeWork refuses to free the slot.
  slot = wrapper;

  base::Result<SocketProtector> protector = make_protector();
  if (!protector) {
    wrapper->construction_returned_ = true;
    // Only unproven cleanup is remembered, and it blocks the slot for good. After any other
    // protector failure the wrapper is empty and its close frees the slot. The caller sees
    // ErrStartFailed either way.
    if (base::Is(protector.error(), ErrCleanupNotProven)) {
      wrapper->protection_cleanup_err_ = protector.error();
    }
    return {wrapper, ErrStartFailed};
  }
  // Installed before the start, so that it is already in place when the companion opens its first
  // socket.
  set_protector(server.protocol, std::move(*protector));
  wrapper->protector_set_ = true;

  enginelifetime::StartResult started = start(server);
  // Kept even when the start reports an error, because a half-started tunnel still has to be
  // closed by closeWork.
  wrapper->companion_ = std::move(started.tunnel);
  wrapper->construction_returned_ = true;
  if (started.error || !wrapper->companion_) return {wrapper, ErrStartFailed};
  return {wrapper, {}};
}

PreparedCompanion prepareDesktopCompanion(const server::Server& server) {
  const CompanionFamilies& families = BuiltInCompanionFamilies();
  return prepareDesktopCompanionWith(
      newCompanionSocketProtector,
      [&families](server::Protocol protocol, SocketProtector p) {
        setDesktopCompanionProtector(families, protocol, std::move(p));
      },
      [&families](const server::Server& s) { return startDesktopProtocolCompanion(families, s); },
      server);
}

enginelifetime::StartResult startDesktopProtocolCompanion(const CompanionFamilies& families,
                                                          const server::Server& server) {
  const base::Error absent =
      base::Wrap(ErrStartFailed, "companion for \"" + std::string(server.ProtocolText()) +
                                     "\" is not in this build: %w");
  if (server.protocol == server::Protocol::kAmneziaWG) {
    if (!families.amneziawg) return {nullptr, absent};
    return families.amneziawg->Start(server);
  }
  if (server.protocol == server::Protocol::kMieru) {
    if (!families.mieru) return {nullptr, absent};
    return families.mieru->Start(server);
  }
  if (server.protocol == server::Protocol::kVLESS) {
    if (!families.xhttp) return {nullptr, absent};
    if (!server.transport.type.empty()) return families.xhttp->Start(server);
    return families.xhttp->StartTCPReality(server);
  }
  return {nullptr, ErrConfigurationRejected};
}

void setDesktopCompanionProtector(const CompanionFamilies& families, server::Protocol protocol,
                                  SocketProtector protector) {
  enginelifetime::ProtectedFamily* family = nullptr;
  if (protocol == server::Protocol::kAmneziaWG) {
    family = families.amneziawg.get();
  } else if (protocol == server::Protocol::kMieru) {
    family = families.mieru.get();
  } else if (protocol == server::Protocol::kVLESS) {
    // Chosen by protocol alone, so both VLESS forms share one protector whatever the transport.
    family = families.xhttp.get();
  }
  if (family != nullptr) family->SetSocketProtector(std::move(protector));
}

base::Result<SocketProtector> newCompanionSocketProtector() {
  // A direct query of the routing table: nothing is left to release afterwards.
  base::Result<netif::DefaultInterface> def = netif::DefaultRouteInterface();
  if (!def) return base::Fail(ErrStartFailed);
  base::Result<WindowsAdapterIdentity> identity = WindowsProofAdapter(def->name, def->index);
  // One usable index is enough: with ipv4 0 and ipv6 12 the protector is made, and
  // protectCompanionSocket later refuses IPv4 sockets but binds IPv6 ones.
  if (!identity || (identity->ipv4 == 0 && identity->ipv6 == 0)) {
    return base::Fail(ErrStartFailed);
  }
  return companionSocketProtection(
      def->name, def->index, std::move(*identity),
      [](std::string_view name, uint32_t index) { return WindowsProofAdapter(name, index); });
}

SocketProtector companionSocketProtection(std::string name, uint32_t index,
                                          WindowsAdapterIdentity identity,
                                          AdapterLookupFunc lookup) {
  return [name = std::move(name), index, identity = std::move(identity),
          lookup = std::move(lookup)](int64_t socket) -> bool {
    if (socket < 0) return false;
    // The captured interface must still carry the default route and be the same adapter, before
    // and after the binding: a socket pinned to an interface that is no longer the way out (the
    // default moved to another adapter) would not reach the server.
    auto unchanged = [&] {
      base::Result<netif::DefaultInterface> def = netif::DefaultRouteInterface();
      if (!def || def->name != name || def->index != index) return false;
      base::Result<WindowsAdapterIdentity> now = lookup(name, index);
      return now && *now == identity;
    };
    if (!unchanged()) return false;
    // An error converts to true, so this returns false when the binding failed.
    if (protectCompanionSocket(socket, identity.ipv4, identity.ipv6)) return false;
    // A false from this second check leaves the socket bound, since nothing undoes the binding;
    // false does not mean that the socket is untouched.
    return unchanged();
  };
}

base::Error protectCompanionSocket(int64_t socket, uint32_t ipv4_index, uint32_t ipv6_index) {
  // Checked before the narrowing cast: with a 32-bit int, 4294967301 would otherwise turn into 5
  // and bind some other descriptor.
  if (socket < 0 || socket > std::numeric_limits<int>::max()) return ErrStartFailed;
  const int fd = static_cast<int>(socket);
  base::Result<netif::Family> family = netif::SocketFamily(fd);
  if (!family) return ErrStartFailed;
  uint32_t index = 0;
  switch (*family) {
    case netif::Family::kV4:
      // The IPv4 option carries the index in three bytes.
      if (ipv4_index < 1 || ipv4_index > 16'777'215) return ErrStartFailed;
      index = ipv4_index;
      break;
    case netif::Family::kV6:
      // Zero means that the adapter has no IPv6 index. There is no upper limit here, as the
      // three-byte bound applies to the IPv4 option alone.
      if (ipv6_index == 0) return ErrStartFailed;
      index = ipv6_index;
      break;
    case netif::Family::kOther:
      return ErrStartFailed;
  }
  if (netif::BindSocketToInterface(fd, index)) return ErrStartFailed;
  return {};
}

// Declared for tests in testing/companion_slot.h.
void ReleaseCompanionSlot() {
  // Empties the slot without closing the companion or clearing its protector. An occupant not yet
  // closed gets ErrCleanupNotProven from a later CloseAndWait, because the slot no longer points
  // to it.
  std::lock_guard lock(slot_mu);
  slot.reset();
}

}  // namespace quilo::engine
