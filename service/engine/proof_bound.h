// Sockets of the traffic proof: each one pinned to the tunnel interface, and only while that
// interface is still the one the proof started on.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/resolver.h"

namespace quilo::engine {

// The largest IPv4 interface index a socket can be pinned to.
inline constexpr uint32_t kMaxIpv4ProofIndex = 16'777'215;

// Whether the interface is still current: the name is not empty, the index is at least 1, and an
// interface of that name exists with that index.
bool ProofInterfaceCurrent(std::string_view name, uint32_t index);

// Pins the socket fd to the interface (name, index) by its adapter's index for the socket's
// family and reads the pin back. ErrTrafficNotVerified when the adapter is not there or not up,
// the socket's family has no usable index (IPv4 indexes stop at kMaxIpv4ProofIndex), or the pin
// does not hold.
base::Error BindProofSocket(int fd, std::string_view name, uint32_t index);

// The hook for every socket the proof opens: the interface must still be current (else a proof
// failure at "interface_changed"), and the socket is pinned with BindProofSocket (else
// "bind_failed").
base::SocketHook ProofSocketHook(std::string name, uint32_t index);

}  // namespace quilo::engine
