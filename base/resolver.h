// The one interface through which all of our code looks up host names. The service installs its
// fixed-server DNS client here; tests install a map of test host names to loopback.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::base {

class Context;

inline const Error ErrNameNotFound = Error::New("name resolution failed");
// The resolver's queries leave through sockets that cannot be handed to a socket hook (the
// system's resolver asks its own servers on sockets of its own).
inline const Error ErrNoSocketHook =
    Error::New("this resolver cannot pass its sockets through a hook");

// Called with every socket a resolver opens, before it connects (to pin it to an interface); an
// error refuses that socket.
using SocketHook = std::function<Error(int fd)>;

class Resolver {
 public:
  enum class Want { kAny, kV4, kV6 };
  virtual ~Resolver() = default;
  // Addresses of host, best first. An IP literal resolves to itself without a query. Fails with an
  // error that Is ErrNameNotFound when the name has no usable address.
  virtual Result<std::vector<IpAddress>> Lookup(const Context& ctx, std::string_view host,
                                                Want want = Want::kAny) = 0;
  // The same resolver with every socket it opens passed through hook first (after any hook of
  // its own). ErrNoSocketHook when its queries cannot be steered that way.
  virtual Result<std::shared_ptr<Resolver>> WithSocketHook(SocketHook hook) const;
};

// The process's default resolver (the system's getaddrinfo until something is installed).
std::shared_ptr<Resolver> DefaultResolver();
// Installs r as the default; returns the previous one. Thread-safe.
std::shared_ptr<Resolver> SetDefaultResolver(std::shared_ptr<Resolver> r);

namespace internal {
// The system resolver's query for a name that is no IP literal (resolver_<system>.cpp): its
// addresses in the system's order, or an error that Is ErrNameNotFound.
Result<std::vector<IpAddress>> SystemLookup(std::string_view host, Resolver::Want want);
}  // namespace internal

}  // namespace quilo::base
