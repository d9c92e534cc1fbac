/*
 * Confirms on each hook call that the interface name still maps to the expected index, then binds
 * the socket by the adapter's index for its address family, and turns a refusal at either step
 * into a proof stage.
 */
#include "service/engine/proof_bound.h"

#include <string>

#include "platform/netif/netif.h"
#include "service/engine/errors.h"
#include "service/engine/proof_adapter.h"
#include "service/engine/proof_failure.h"

namespace quilo::engine {

bool ProofInterfaceCurrent(std::string_view name, uint32_t index) {
  if (name.empty() || index < 1) return false;
  auto found = netif::IndexByName(name);
  // A name now held by an interface with another index does not count.
  return found && *found == index;
}

base::Error BindProofSocket(int fd, std::string_view name, uint32_t index) {
  auto adapter = WindowsProofAdapter(name, index);
  if (!adapter) return ErrTrafficNotVerified;
  auto family = netif::SocketFamily(fd);
  if (!family) return ErrTrafficNotVerified;
  uint32_t pin = 0;
  if (*family == netif::Family::kV4) {
    // 16777215 still passes and 16777216 is refused; the IPv6 branch below only rejects 0.
    if (adapter->ipv4 < 1 || adapter->ipv4 > kMaxIpv4ProofIndex) return ErrTrafficNotVerified;
    pin = adapter->ipv4;
  } else if (*family == netif::Family::kV6) {
    if (adapter->ipv6 == 0) return ErrTrafficNotVerified;
    pin = adapter->ipv6;
  } else {
    return ErrTrafficNotVerified;
  }
  if (base::Error err = netif::BindSocketToInterface(fd, pin)) {
    return base::Wrap(ErrTrafficNotVerified, "%w: " + err.Text());
  }
  return {};
}

base::SocketHook ProofSocketHook(std::string name, uint32_t index) {
  // The hook owns its copy of the name, so it can outlive the caller's string.
  return [name = std::move(name), index](int fd) -> base::Error {
    if (!ProofInterfaceCurrent(name, index)) return ProofFailed(ProofStage::kInterfaceChanged);
    if (BindProofSocket(fd, name, index)) return ProofFailed(ProofStage::kBindFailed);
    return {};
  };
}

}  // namespace quilo::engine
