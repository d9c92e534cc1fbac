// Socket addresses of the Linux socket calls, for the Linux code of the platform layer and for
// test programs that call the system themselves.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include "base/netaddr.h"

namespace quilo::socket {

// address:port as a socket address of address's family; returns its length.
socklen_t ToSockaddr(const base::IpAddress& address, uint16_t port, sockaddr_storage* out);
// address:port as an IPv6 socket address, IPv4 addresses mapped (for dual-stack sockets).
socklen_t ToSockaddrV6(const base::IpAddress& address, uint16_t port, sockaddr_storage* out);
// The address and port of a socket address (an invalid address for another family). Mapped
// IPv4 addresses are kept as they are.
std::pair<base::IpAddress, uint16_t> FromSockaddr(const sockaddr_storage& ss);

}  // namespace quilo::socket
