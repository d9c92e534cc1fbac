/*
 * Looks a host name up with getaddrinfo and copies the IPv4 and IPv6 results, in the order given,
 * into IpAddress values.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>

#include "base/resolver.h"

namespace quilo::base::internal {

Result<std::vector<IpAddress>> SystemLookup(std::string_view host, Resolver::Want want) {
  using Want = Resolver::Want;
  addrinfo hints{};
  hints.ai_family = want == Want::kV4 ? AF_INET : want == Want::kV6 ? AF_INET6 : AF_UNSPEC;
  // With no socket type set, getaddrinfo lists the same address once per type; asking for streams
  // avoids the repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A string_view need not end in a NUL, which getaddrinfo requires.
  std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
    return Fail(Wrap(ErrNameNotFound, "lookup " + name + ": %w"));
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(IpAddress::V4(b));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id names the interface, without which a link-local address (fe80::/10) is
      // ambiguous.
      out.push_back(IpAddress::V6(b, sin6->sin6_scope_id));
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(Wrap(ErrNameNotFound, "lookup " + name + ": %w"));
  return out;
}

}  // namespace quilo::base::internal
