// The one interface through which all of our code looks up host names. The service installs its
// fixed-server DNS client here; tests install a map of test host names to loopback.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::base {

class Context;

inline const Error ErrNameNotFound = Error::New("name resolution failed");

class Resolver {
 public:
  enum class Want { kAny, kV4, kV6 };
  virtual ~Resolver() = default;
  // Addresses of host, best first. An IP literal resolves to itself without a query. Fails with an
  // error that Is ErrNameNotFound when the name has no usable address.
  virtual Result<std::vector<IpAddress>> Lookup(const Context& ctx, std::string_view host,
                                                Want want = Want::kAny) = 0;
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
