/*
 * Wraps the service's DNS options into a client behind the resolver interface; each plain lookup
 * builds its own client with the default options and asks it for both address families.
 */
#include "service/resolver/resolver.h"

namespace quilo::resolver {

std::shared_ptr<base::Resolver> DNSResolver(DNSOptions options) {
  dnsclient::Options o;
  o.servers = std::move(options.servers);
  o.attempt_limit = options.attempt_limit;
  o.clock = options.clock;
  o.socket_hook = std::move(options.socket_hook);
  return std::make_shared<dnsclient::Client>(std::move(o));
}

base::Result<std::vector<base::IpAddress>> Resolve(const base::Context& ctx,
                                                   std::string_view host) {
  return DNSResolver()->Lookup(ctx, host, base::Resolver::Want::kAny);
}

}  // namespace quilo::resolver
