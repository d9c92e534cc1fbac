// The service's own name resolution: a DNS client of its own that never uses the system's
// configured servers and asks only the two fixed public resolvers, in order. The traffic guard
// lets exactly these resolvers through for the service's sockets, so lookups keep working while
// the block is in force and nothing else can query past it.
//
// Failures are the DNS client's (platform/dnsclient): a name no server answered, a server
// failure, an ended context.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/resolver.h"
#include "platform/dnsclient/client.h"

namespace quilo::resolver {

// The resolvers the service's own lookups go to, in order, and the limit of each attempt.
inline const dnsclient::Server kResolverV4{base::IpAddress::V4({1, 1, 1, 1}), 53};
inline const dnsclient::Server kResolverV6{
    base::IpAddress::V6({0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}),
    53};
inline constexpr std::chrono::milliseconds kResolverAttemptLimit{2500};

// How the DNS client of the service is built; the defaults are the fixed resolvers.
struct DNSOptions {
  std::vector<dnsclient::Server> servers = {kResolverV4, kResolverV6};
  std::chrono::nanoseconds attempt_limit = kResolverAttemptLimit;
  base::Clock* clock = nullptr;  // none: the real clock
  // Called with each socket the client makes, before it connects (binding to an interface).
  base::SocketHook socket_hook;
};

// A resolver that never uses the system's configured servers: its own DNS client, strict about
// failures, to the given servers in order. The service installs it as the process's default.
std::shared_ptr<base::Resolver> DNSResolver(DNSOptions options = {});

// Looks up the IPv4 and IPv6 addresses of host with a DNSResolver.
base::Result<std::vector<base::IpAddress>> Resolve(const base::Context& ctx,
                                                   std::string_view host);

}  // namespace quilo::resolver
