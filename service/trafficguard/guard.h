// The traffic guard: the service's fail-closed firewall.
//
// Once a connection is wanted it keeps a persistent block on every connection of the machine and
// opens only narrow exceptions: loopback; the service's own DNS queries to the two fixed
// resolvers; its HTTPS connections to the control hosts; its traffic to the candidate server's
// addresses; and, once the tunnel adapter is being proven, everything on that adapter. The block
// outlives the service and reboots; only a completed Stop removes it.
//
// Every changing call names the generation id of the connection intent it acts for; a call for a
// superseded generation is refused, and work done with the lock released (name resolution) is
// dropped when the generation moved on meanwhile. Lock order: the caller's runtime lock, then
// the guard's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/resolver.h"
#include "service/resolver/resolver.h"
#include "service/trafficguard/backend.h"

namespace quilo::trafficguard {

// A server endpoint of a plan document.
struct Endpoint {
  std::string host;  // an IP literal or a DNS name
  uint16_t port = 0;
  uint8_t protocol = 0;  // 6 (TCP) or 17 (UDP)
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Name resolution for control hosts and candidate names.
using Resolver = std::function<base::Result<std::vector<base::IpAddress>>(const base::Context&,
                                                                          std::string_view host)>;

inline constexpr std::chrono::seconds kPrimeLimit{20};
inline constexpr size_t kMaxCandidatePermits = 64;
inline constexpr size_t kMaxControlAddresses = 32;

// Public: after an IPv4-mapped address is turned into IPv4, a global unicast address (not
// unspecified, broadcast, loopback, multicast or link-local) that is not private.
bool IsPublic(const base::IpAddress& a);

// Safe to call from any thread; each call takes the guard's lock, and the calls that resolve
// names (Start, Prime, SetCandidate, AllowControl) release it while they wait. Every backend
// failure is ErrProtectionUnavailable; an id that is not the admitted one, a recorded stop where
// it matters, an ended ctx or a closed guard is ErrGenerationRejected.
class Guard {
 public:
  // Whether the persistent block is in force: read back from the firewall at creation, set by
  // Start (even when its installation then fails), cleared only by a completed Stop.
  bool Blocked();
  // Blocked with no stop recorded: the connection of an earlier run may be resumed.
  bool ResumeAllowed();
  // Makes id (not empty) the current generation: clears a recorded stop (and the firewall's
  // marker), forgets the control, candidate and tunnel exceptions, and drops what other calls
  // are still resolving.
  base::Error Admit(std::string_view id);
  // For the admitted id without a recorded stop: puts the block in force with loopback and the
  // resolvers open, then resolves the control hosts and extra_hosts (lock released; empty,
  // repeated and unresolvable names skipped) and adds HTTPS to their public addresses.
  base::Error Start(const base::Context& ctx, std::string_view id,
                    const std::vector<std::string>& extra_hosts = {});
  // Start for a block that survived an earlier run while no id is admitted (newGuard calls it);
  // does nothing while nothing is blocked.
  base::Error Prime(const base::Context& ctx);
  // For the admitted id without a recorded stop: replaces the candidate exceptions with the
  // public addresses of 1 to 4 endpoints (literals, or names resolved with the lock released)
  // and drops the tunnel exception. ErrPolicyRejected for a bad endpoint, a non-public literal,
  // a name without public addresses or more than kMaxCandidatePermits; ErrProtectionUnavailable
  // when a name does not resolve.
  base::Error SetCandidate(const base::Context& ctx, std::string_view id,
                           const std::vector<Endpoint>& endpoints);
  // For the admitted id without a recorded stop: opens everything on the adapter luid, replacing
  // an earlier tunnel exception (the same luid changes nothing); ErrPolicyRejected for 0.
  base::Error Tunnel(std::string_view id, uint64_t luid);
  // For the admitted id, also after RequestStop: drops the candidate and tunnel exceptions and
  // whatever is still resolving; the block and the control hosts stay.
  base::Error Retire(std::string_view id);
  // While blocked, for any generation and after RequestStop too: adds HTTPS to the public
  // addresses of host (1 to kMaxControlAddresses, else ErrPolicyRejected; unresolvable:
  // ErrProtectionUnavailable). Succeeds without doing anything while nothing is blocked.
  base::Error AllowControl(const base::Context& ctx, std::string_view host);
  // For the admitted id (an empty one while none is): records the stop, in the firewall too
  // while blocked, and drops whatever is still resolving. The stop stays recorded when writing
  // the marker fails.
  base::Error RequestStop(std::string_view id);
  // For the admitted id (an empty one while none is): removes the block, the marker and every
  // exception and forgets the id. When the firewall refuses, the guard still counts as blocked.
  base::Error Stop(std::string_view id);
  // Closes the backend and refuses every later change; the persistent block stays in force.
  // The guard counts as closed even when the backend's close fails.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Guard>> newGuard(std::unique_ptr<Backend> os,
                                                       std::vector<std::string> controls,
                                                       Resolver resolve, base::Clock* clock);
  Guard() = default;

  bool strictOk(std::string_view id) const;  // requires mu_
  base::Error install();                     // requires mu_
  base::Error startOrPrime(const base::Context& ctx, bool prime, std::string_view id,
                           const std::vector<std::string>& extra);

  std::mutex mu_;  // the guard's only lock; taken after the caller's runtime lock
  bool stop_requested_ = false;
  std::unique_ptr<Backend> os_;
  Resolver resolve_;
  std::vector<std::string> controls_;
  std::string id_;
  uint64_t sequence_ = 0;
  bool blocked_ = false;
  bool closed_ = false;
  std::vector<Permit> control_;
  std::vector<Permit> candidate_;
  uint64_t tunnel_ = 0;
};

// Builds a guard over a backend: reads back the block and the stop marker (either failing closes
// the backend and gives ErrProtectionUnavailable) and, when the block survived from an earlier
// run, primes the control exceptions within kPrimeLimit (ignoring the outcome).
base::Result<std::unique_ptr<Guard>> newGuard(std::unique_ptr<Backend> os,
                                              std::vector<std::string> controls,
                                              Resolver resolve, base::Clock* clock = nullptr);

struct GuardConfig {
  BackendConfig backend;
  Resolver resolve = resolver::Resolve;
  base::Clock* clock = nullptr;  // for the priming limit; none: the real clock
};

// Opens the firewall backend and builds the guard; ErrProtectionUnavailable when the backend
// cannot be opened (its cause is not passed on).
base::Result<std::unique_ptr<Guard>> New(const std::vector<std::string>& controls,
                                         GuardConfig config);

}  // namespace quilo::trafficguard
