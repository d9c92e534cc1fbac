/*
 * Implements the state and address handling that companion families share. A start takes the
 * kind's running flag, and the tunnel's close gives it back only when the close work succeeds.
 * Sockets are checked against a copy of the installed protector. Server names become one IP under
 * the kind's family and deadline rule, and an address then becomes the single-host route.
 */
#include "service/enginelifetime/kit.h"

#include <vector>

namespace quilo::enginelifetime {

bool RunningFlag::TryTake() {
  std::lock_guard lock(mu_);
  // Test and set happen under one lock, so of two concurrent callers only one gets true.
  if (running_) return false;
  running_ = true;
  return true;
}

void RunningFlag::Clear() {
  std::lock_guard lock(mu_);
  running_ = false;
}

bool RunningFlag::IsSet() const {
  std::lock_guard lock(mu_);
  return running_;
}

void ProtectorHolder::Set(SocketProtector protector) {
  std::unique_lock lock(mu_);
  protector_ = std::move(protector);
}

SocketProtector ProtectorHolder::Current() const {
  std::shared_lock lock(mu_);
  return protector_;
}

ProtectorHolder::Verdict ProtectorHolder::Protect(int64_t socket) const {
  // The copy keeps the function alive for this call even if another thread, or the protector
  // itself, replaces it meanwhile.
  SocketProtector protector = Current();
  if (!protector) return Verdict::kUnprotected;
  return protector(socket) ? Verdict::kPinned : Verdict::kRefused;
}

base::Error TunnelClose::Do(const std::function<base::Error()>& work) {
  return once_.Do([&] {
    base::Error err = work();
    // If work throws, this line is skipped, so the flag stays set and a later TryTake is still
    // refused.
    if (!err) running_.Clear();
    return err;
  });
}

std::string HostRoute(const base::IpAddress& address) {
  if (!address.valid()) return "";
  const base::IpAddress plain = address.Unmap();
  if (plain.IsV4()) return plain.String() + "/32";
  // A zone names a link of this machine, not a part of the server's address.
  return base::IpAddress::V6(plain.bytes()).String() + "/128";
}

std::string HostRoute(std::string_view address) {
  base::Result<base::IpAddress> ip = base::IpAddress::Parse(address);
  return ip ? HostRoute(*ip) : "";
}

namespace {

base::Result<base::IpAddress> pickAnswer(const std::vector<base::IpAddress>& answers,
                                         ResolutionRule::Families families) {
  for (const base::IpAddress& a : answers) {
    if (a.Unmap().IsV4()) return a.Unmap();
  }
  // An empty answer list also ends here under the IPv4 rule; ErrNoAddress is left to the other
  // rule.
  if (families == ResolutionRule::Families::kIPv4Only) return base::Fail(ErrNoIPv4Address);
  for (const base::IpAddress& a : answers) {
    if (a.valid()) return a;
  }
  return base::Fail(ErrNoAddress);
}

}  // namespace

base::Result<base::IpAddress> ResolveServerAddress(const base::Context& ctx, base::Clock& clock,
                                                   base::Resolver& resolver,
                                                   std::string_view address,
                                                   const ResolutionRule& rule) {
  // A literal skips both the lookup and the family rule, so an IPv6 literal is accepted even under
  // kIPv4Only.
  if (base::Result<base::IpAddress> literal = base::IpAddress::Parse(address)) {
    return literal->Unmap();
  }
  const base::Resolver::Want want = rule.families == ResolutionRule::Families::kIPv4Only
                                        ? base::Resolver::Want::kV4
                                        : base::Resolver::Want::kAny;
  base::Result<std::vector<base::IpAddress>> answers = [&] {
    if (!rule.deadline) return resolver.Lookup(ctx, address, want);
    base::WithCancelResult limited = base::WithTimeout(ctx, clock, *rule.deadline);
    auto out = resolver.Lookup(limited.ctx, address, want);
    // A resolver that answers after the deadline is late all the same.
    const bool late = limited.ctx.Err() == base::ErrDeadlineExceeded;
    // late was read before this cancel, so it reflects the context as the resolver left it.
    limited.cancel();
    if (late) {
      return base::Result<std::vector<base::IpAddress>>(base::Fail(base::ErrDeadlineExceeded));
    }
    return out;
  }();
  if (!answers) return base::Fail(answers.error());
  return pickAnswer(*answers, rule.families);
}

}  // namespace quilo::enginelifetime
