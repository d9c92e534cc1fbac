/*
 * Holds the process's default Resolver and supplies the system-backed one used at first. Callers
 * receive a shared_ptr copied under g_mu, so a resolver that is replaced stays alive while a
 * lookup still uses it.
 */
#include "base/resolver.h"

#include <mutex>

#include "base/context.h"

namespace quilo::base {
namespace {

// The system's resolver, until the service or a test installs its own.
class SystemResolver final : public Resolver {
 public:
  Result<std::vector<IpAddress>> Lookup(const Context& ctx, std::string_view host,
                                        Want want) override {
    // The context is checked only here; SystemLookup does not receive it, so a cancel cannot cut a
    // running query short.
    if (Error e = ctx.Err()) return Fail(e);
    if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
    return internal::SystemLookup(host, want);
  }
};

std::mutex g_mu;
std::shared_ptr<Resolver>& Current() {
  static std::shared_ptr<Resolver> current = std::make_shared<SystemResolver>();
  return current;
}

}  // namespace

Result<std::shared_ptr<Resolver>> Resolver::WithSocketHook(SocketHook) const {
  return Fail(ErrNoSocketHook);
}

std::shared_ptr<Resolver> DefaultResolver() {
  std::lock_guard lock(g_mu);
  return Current();
}

std::shared_ptr<Resolver> SetDefaultResolver(std::shared_ptr<Resolver> r) {
  std::lock_guard lock(g_mu);
  // Null brings back the system's resolver, so the slot is never empty.
  if (!r) r = std::make_shared<SystemResolver>();
  auto previous = Current();
  Current() = std::move(r);
  return previous;
}

}  // namespace quilo::base
