// What every companion family shares: the one-per-process running flag of its kind, the installed
// socket protector, the tunnel's run-once close, the host route of the server and the lookup of
// the server's address.
//
// Failures: the running flag refuses a second holder; the close keeps the kind's "incomplete"
// result when its work throws and keeps the flag set whenever the work fails; resolution gives
// ErrNoIPv4Address or ErrNoAddress when no answer fits the kind, or the resolver's own error
// (ErrDeadlineExceeded once the kind's deadline passed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/once.h"
#include "base/resolver.h"
#include "service/enginelifetime/companion.h"

namespace quilo::enginelifetime {

inline const base::Error ErrNoIPv4Address = base::Error::New("no IPv4 address");
inline const base::Error ErrNoAddress = base::Error::New("no address");

// Set while a companion of the kind exists whose cleanup has not been proven. One per kind and
// process.
class RunningFlag {
 public:
  // Sets the flag; false, changing nothing, when it is set already.
  bool TryTake();
  // Clears it: only after a proven close, or a start that failed before its tunnel existed.
  void Clear();
  bool IsSet() const;

 private:
  mutable std::mutex mu_;
  bool running_ = false;  // guarded by mu_
};

// The kind's socket protector. Sockets read it at every use; the protector itself runs outside
// the lock, so a slow or re-entrant protector never blocks an installation.
class ProtectorHolder {
 public:
  enum class Verdict { kUnprotected, kPinned, kRefused };

  // Replaces the protector; an empty one turns pinning off for sockets opened afterwards.
  void Set(SocketProtector protector);
  // The installed protector, or an empty function.
  SocketProtector Current() const;
  // Runs the installed protector on socket: kUnprotected when none is installed, else kPinned or
  // kRefused by its answer.
  Verdict Protect(int64_t socket) const;

 private:
  mutable std::shared_mutex mu_;
  SocketProtector protector_;  // guarded by mu_
};

// The process-wide state of one companion kind.
struct KindState {
  RunningFlag running;
  ProtectorHolder protector;
};

// A tunnel's CloseAndWait: the work runs once, every caller gets its stored result, which reads
// the kind's "incomplete" error until the work has returned. Success (and only success) clears
// the kind's running flag.
class TunnelClose {
 public:
  TunnelClose(RunningFlag& running, base::Error incomplete)
      : running_(running), once_(std::move(incomplete)) {}
  base::Error Do(const std::function<base::Error()>& work);
  bool Done() const { return once_.Done(); }

 private:
  RunningFlag& running_;
  base::Once<base::Error> once_;
};

// The route a tunnel keeps off the TUN for its server: "a.b.c.d/32" for IPv4 (also when written
// IPv4-mapped), "<canonical IPv6>/128" otherwise, "" for an invalid address.
std::string HostRoute(const base::IpAddress& address);
// The same for address text; "" when it is no IP literal.
std::string HostRoute(std::string_view address);

// Which answers of the resolver a kind takes, and how long it waits for them.
struct ResolutionRule {
  enum class Families { kIPv4Only, kAnyPreferIPv4 };
  Families families = Families::kIPv4Only;
  std::optional<std::chrono::nanoseconds> deadline;  // none: as long as the resolver takes
};
// XHTTP and Mieru: IPv4 answers only, within 5 s.
inline constexpr ResolutionRule kIPv4Within5s{ResolutionRule::Families::kIPv4Only,
                                              std::chrono::seconds(5)};
// AmneziaWG: either family, the first IPv4 answer when there is one, without a limit of its own.
inline constexpr ResolutionRule kAnyPreferIPv4{ResolutionRule::Families::kAnyPreferIPv4,
                                               std::nullopt};

// The server address as an IP: a literal as written (an IPv4-mapped one as IPv4), else the
// resolver's answer chosen by rule, asked under ctx and the rule's deadline as clock tells time.
base::Result<base::IpAddress> ResolveServerAddress(const base::Context& ctx, base::Clock& clock,
                                                   base::Resolver& resolver,
                                                   std::string_view address,
                                                   const ResolutionRule& rule);

}  // namespace quilo::enginelifetime
