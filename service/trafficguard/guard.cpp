/*
 * Keeps the exception set of one admitted id at a time and has the backend enforce it on top of a
 * persistent block. The usual path is Admit, Start, SetCandidate and Tunnel; Retire drops the
 * candidate and tunnel, and Stop lifts the block. State is guarded by mu_, but host lookups run
 * with it released. Calls that end or replace the current work raise sequence_, and a lookup that
 * finds another value afterwards discards its result. Changes to the set go through install, which
 * hands the backend the full list.
 */
#include "service/trafficguard/guard.h"

#include <set>

namespace quilo::trafficguard {
namespace {

const base::IpAddress kBroadcast = base::IpAddress::V4({255, 255, 255, 255});

Permit ownProcess(const base::IpAddress& a, uint16_t port, uint8_t protocol) {
  Permit p;
  p.own_process = true;
  p.endpoint = {a, port};
  p.protocol = protocol;
  return p;
}

// Port 53 over both TCP (6) and UDP (17), for the IPv4 and the IPv6 resolver: four permits.
std::vector<Permit> resolverPermits() {
  return {ownProcess(resolver::kResolverV4.address, 53, 6), ownProcess(resolver::kResolverV4.address, 53, 17),
          ownProcess(resolver::kResolverV6.address, 53, 6), ownProcess(resolver::kResolverV6.address, 53, 17)};
}

// The own-process 443/TCP permits for the public addresses among addrs.
std::vector<Permit> controlPermits(const std::vector<base::IpAddress>& addrs) {
  std::vector<Permit> out;
  for (const base::IpAddress& a : addrs) {
    if (IsPublic(a)) out.push_back(ownProcess(a.Unmap(), 443, 6));
  }
  return out;
}

}  // namespace

bool IsPublic(const base::IpAddress& addr) {
  const base::IpAddress a = addr.Unmap();
  if (!a.valid() || a.IsUnspecified() || a == kBroadcast || a.IsLoopback() || a.IsMulticast() ||
      a.IsLinkLocal()) {
    return false;
  }
  return !a.IsPrivate();
}

// Takes ownership of os and closes it when its state cannot be read. The outcome of Prime is
// ignored: a guard whose exceptions could not be reopened is still created and still counts as
// blocked.
base::Result<std::unique_ptr<Guard>> newGuard(std::unique_ptr<Backend> os,
                                              std::vector<std::string> controls,
                                              Resolver resolve, base::Clock* clock) {
  auto blocked = os->Blocked();
  // Tests whether Blocked succeeded, not what it answered; the marker is read in either case.
  auto stop = blocked ? os->StopRequested() : base::Result<bool>(false);
  if (!blocked || !stop) {
    (void)os->Close();
    return base::Fail(ErrProtectionUnavailable);
  }
  std::unique_ptr<Guard> g(new Guard());
  g->os_ = std::move(os);
  g->blocked_ = *blocked;
  g->stop_requested_ = *stop;
  g->resolve_ = std::move(resolve);
  g->controls_ = std::move(controls);
  if (g->blocked_) {
    // The block survived an earlier run: reopen loopback, the resolvers and the control hosts
    // for the service itself.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), clock ? *clock : base::RealClock(),
                          kPrimeLimit);
    (void)g->Prime(ctx);
    cancel();
  }
  return g;
}

base::Result<std::unique_ptr<Guard>> New(const std::vector<std::string>& controls,
                                         GuardConfig config) {
  auto backend = newWindowsBackend(std::move(config.backend));
  if (!backend) return base::Fail(ErrProtectionUnavailable);
  return newGuard(std::move(*backend), controls, std::move(config.resolve), config.clock);
}

// The caller holds mu_. An empty id must be refused explicitly, because id_ is empty too before
// the first Admit and after Stop, and the two would match.
bool Guard::strictOk(std::string_view id) const {
  return !closed_ && !stop_requested_ && !id.empty() && id == id_;
}

// The caller holds mu_. Right after the first install of Start the set has five permits: loopback
// and the four for the resolvers.
base::Error Guard::install() {
  std::vector<Permit> set;
  Permit loopback;
  loopback.loopback = true;
  set.push_back(loopback);
  set.insert(set.end(), control_.begin(), control_.end());
  set.insert(set.end(), candidate_.begin(), candidate_.end());
  // Zero means no tunnel. A permit with no field set is not a valid shape, and the backend would
  // refuse the entire set because of it.
  if (tunnel_ != 0) {
    Permit tunnel;
    tunnel.interface_luid = tunnel_;
    set.push_back(tunnel);
  }
  if (os_->Replace(set)) return ErrProtectionUnavailable;
  return {};
}

base::Error Guard::Admit(std::string_view id) {
  std::lock_guard lock(mu_);
  if (closed_ || id.empty()) return ErrGenerationRejected;
  // Comes before any field changes, so a marker that cannot be removed leaves the previous id and
  // its state as they were.
  if (stop_requested_ && blocked_ && os_->ClearStop()) return ErrProtectionUnavailable;
  stop_requested_ = false;
  id_ = std::string(id);
  // Makes lookups still running for the earlier admission fail their check, even when the same id
  // is admitted again.
  ++sequence_;
  control_.clear();
  candidate_.clear();
  tunnel_ = 0;
  return {};
}

base::Error Guard::Start(const base::Context& ctx, std::string_view id,
                         const std::vector<std::string>& extra_hosts) {
  return startOrPrime(ctx, false, id, extra_hosts);
}

base::Error Guard::Prime(const base::Context& ctx) { return startOrPrime(ctx, true, {}, {}); }

// Works in two steps: first the block with loopback and the resolvers, then the addresses of the
// control hosts once they are looked up. Prime is for the time before any id is admitted, so it is
// refused after Admit.
base::Error Guard::startOrPrime(const base::Context& ctx, bool prime, std::string_view id,
                                const std::vector<std::string>& extra) {
  auto check = [&] {
    if (ctx.Done()) return false;
    return prime ? !closed_ && id_.empty() && blocked_ : strictOk(id);
  };
  std::unique_lock lock(mu_);
  if (prime && !blocked_) return {};
  if (!check()) return ErrGenerationRejected;
  const uint64_t seq = sequence_;
  blocked_ = true;  // before asking the backend: a failed installation still counts as blocked
  if (os_->Block()) return ErrProtectionUnavailable;
  control_ = resolverPermits();
  // Must precede the lookups, since the block also covers this process's own DNS traffic.
  if (auto err = install()) return err;
  lock.unlock();

  std::vector<Permit> added;
  if (resolve_) {
    std::set<std::string> seen;
    std::vector<std::string> hosts = controls_;
    hosts.insert(hosts.end(), extra.begin(), extra.end());
    for (const std::string& host : hosts) {
      if (host.empty() || !seen.insert(host).second) continue;
      auto addrs = resolve_(ctx, host);
      if (!addrs) continue;  // an unresolvable control host is skipped
      auto permits = controlPermits(*addrs);
      added.insert(added.end(), permits.begin(), permits.end());
    }
  }

  lock.lock();
  if (!check() || sequence_ != seq) return ErrGenerationRejected;
  // Appends instead of assigning, so that permits AllowControl added during the lookups are kept.
  control_.insert(control_.end(), added.begin(), added.end());
  return install();
}

// Collects permits for all endpoints before touching any state, so a bad endpoint leaves the
// current candidate in place. A literal address must be public; for a host name non-public answers
// are skipped, but at least one must remain.
base::Error Guard::SetCandidate(const base::Context& ctx, std::string_view id,
                                const std::vector<Endpoint>& endpoints) {
  if (endpoints.empty() || endpoints.size() > 4) return ErrPolicyRejected;
  std::unique_lock lock(mu_);
  if (!strictOk(id) || ctx.Done()) return ErrGenerationRejected;
  const uint64_t seq = sequence_;
  Resolver resolve = resolve_;
  lock.unlock();

  std::vector<Permit> permits;
  for (const Endpoint& e : endpoints) {
    if (e.host.empty() || e.port == 0 || (e.protocol != 6 && e.protocol != 17)) {
      return ErrPolicyRejected;
    }
    std::vector<base::IpAddress> addrs;
    if (auto literal = base::IpAddress::Parse(e.host)) {
      if (!IsPublic(*literal)) return ErrPolicyRejected;
      addrs.push_back(*literal);
    } else {
      if (!resolve) return ErrProtectionUnavailable;
      auto found = resolve(ctx, e.host);
      if (!found) return ErrProtectionUnavailable;
      addrs = std::move(*found);
    }
    size_t yielded = 0;
    for (const base::IpAddress& a : addrs) {
      if (!IsPublic(a)) continue;
      permits.push_back(ownProcess(a.Unmap(), e.port, e.protocol));
      ++yielded;
    }
    // The first test is per endpoint, the second counts the permits of all endpoints so far. Too
    // many are refused, not cut off.
    if (yielded == 0 || permits.size() > kMaxCandidatePermits) return ErrPolicyRejected;
  }

  lock.lock();
  if (!strictOk(id) || ctx.Done() || sequence_ != seq) return ErrGenerationRejected;
  candidate_ = std::move(permits);
  // The new candidate starts without an interface exception until Tunnel names one.
  tunnel_ = 0;
  return install();
}

base::Error Guard::Tunnel(std::string_view id, uint64_t luid) {
  std::lock_guard lock(mu_);
  if (!strictOk(id)) return ErrGenerationRejected;
  // Zero stands for no tunnel in tunnel_, so it cannot name an interface.
  if (luid == 0) return ErrPolicyRejected;
  if (luid == tunnel_) return {};
  tunnel_ = luid;
  return install();
}

// Does not use strictOk, so it also works while a stop is pending. The id and the control permits
// stay, and another candidate may follow under the same id.
base::Error Guard::Retire(std::string_view id) {
  std::lock_guard lock(mu_);
  if (closed_ || id.empty() || id != id_) return ErrGenerationRejected;
  candidate_.clear();
  tunnel_ = 0;
  ++sequence_;
  return install();
}

base::Error Guard::AllowControl(const base::Context& ctx, std::string_view host) {
  std::unique_lock lock(mu_);
  if (closed_ || ctx.Done()) return ErrGenerationRejected;
  if (!blocked_) return {};  // nothing is blocked, so nothing needs an exception
  const uint64_t seq = sequence_;
  Resolver resolve = resolve_;
  lock.unlock();

  if (!resolve || host.empty()) return ErrPolicyRejected;
  auto addrs = resolve(ctx, host);
  if (!addrs) return ErrProtectionUnavailable;
  auto permits = controlPermits(*addrs);
  if (permits.empty() || permits.size() > kMaxControlAddresses) return ErrPolicyRejected;

  lock.lock();
  // Stop may have lifted the block during the lookup; installing then would add exceptions for an
  // id that is gone.
  if (closed_ || !blocked_ || sequence_ != seq || ctx.Done()) return ErrGenerationRejected;
  control_.insert(control_.end(), permits.begin(), permits.end());
  return install();
}

// An empty id matches while none is admitted, so a block left by an earlier run can be stopped as
// well. The flag is set before the marker is written, so new work is refused even if writing
// fails.
base::Error Guard::RequestStop(std::string_view id) {
  std::lock_guard lock(mu_);
  if (closed_ || id != id_) return ErrGenerationRejected;
  stop_requested_ = true;
  ++sequence_;
  if (blocked_ && os_->RequestStop()) return ErrProtectionUnavailable;
  return {};
}

base::Error Guard::Stop(std::string_view id) {
  std::lock_guard lock(mu_);
  if (closed_ || id != id_) return ErrGenerationRejected;
  ++sequence_;
  // On failure the id and the blocked state stay, so the caller can repeat Stop with the same id.
  if (os_->Release()) return ErrProtectionUnavailable;
  id_.clear();
  blocked_ = false;
  stop_requested_ = false;
  control_.clear();
  candidate_.clear();
  tunnel_ = 0;
  return {};
}

base::Error Guard::Close() {
  std::lock_guard lock(mu_);
  // Set before the backend closes, so later changes are refused even if closing fails. blocked_ is
  // left alone because the persistent block stays.
  closed_ = true;
  ++sequence_;
  if (os_->Close()) return ErrProtectionUnavailable;
  return {};
}

bool Guard::Blocked() {
  std::lock_guard lock(mu_);
  return blocked_;
}

// True when a block is present and no stop is pending, for instance after a restart that found the
// block without the marker.
bool Guard::ResumeAllowed() {
  std::lock_guard lock(mu_);
  return blocked_ && !stop_requested_;
}

}  // namespace quilo::trafficguard
