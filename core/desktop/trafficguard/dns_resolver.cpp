/*
 * Copies the guard's DNS options into those of the DNS client and returns that client as the
 * resolver; the servers keep their order.
 */
#include "platform/dnsclient/client.h"
#include "core/desktop/trafficguard/guard.h"

namespace quilo::trafficguard {

std::shared_ptr<base::Resolver> DNSResolver(DNSOptions options) {
  dnsclient::Options o;
  for (const AddrPort& s : options.servers) o.servers.push_back({s.address, s.port});
  o.attempt_limit = options.attempt_limit;
  o.clock = options.clock;
  o.socket_hook = std::move(options.socket_hook);
  return std::make_shared<dnsclient::Client>(std::move(o));
}

}  // namespace quilo::trafficguard
