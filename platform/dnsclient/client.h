// A DNS client of our own: A and AAAA queries to fixed servers, over UDP with a retry over TCP
// when the answer is truncated.
//
// The A and AAAA queries of a lookup go out together from one socket, so that both families
// take one round trip. Servers are tried in order. A server is passed over when it cannot be
// reached or gives no usable answer within the attempt limit (a UDP server that drops queries
// never refuses them, so only the limit tells it apart from a slow one); the first server that
// answers a query decides it, and a query a server left unanswered goes on to the next server
// alone. Failures are strict: a server failure of either query fails the whole lookup, with no
// partial answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/resolver.h"

namespace quilo::dnsclient {

// Every failure of a lookup Is base::ErrNameNotFound; these tell why.
inline const base::Error ErrNoSuchHost = base::Wrap(base::ErrNameNotFound, "no such host: %w");
inline const base::Error ErrServerFailure =
    base::Wrap(base::ErrNameNotFound, "DNS server failure: %w");
inline const base::Error ErrNoServer =
    base::Wrap(base::ErrNameNotFound, "no DNS server answered: %w");
inline const base::Error ErrBadName = base::Wrap(base::ErrNameNotFound, "invalid host name: %w");

struct Server {
  base::IpAddress address;
  uint16_t port = 53;
};

struct Options {
  std::vector<Server> servers;
  // Per connection attempt: the UDP exchange, and the TCP exchange after a truncated answer.
  std::chrono::nanoseconds attempt_limit = std::chrono::milliseconds(2500);
  base::Clock* clock = nullptr;  // none: the real clock
  // Called with every socket before it connects; an error makes that attempt fail (the server
  // is passed over, and a lookup that no server answered names the hook's error).
  base::SocketHook socket_hook;
};

class Client final : public base::Resolver {
 public:
  explicit Client(Options options) : options_(std::move(options)) {}
  base::Result<std::vector<base::IpAddress>> Lookup(const base::Context& ctx,
                                                    std::string_view host,
                                                    Want want = Want::kAny) override;
  // A client for the same servers whose sockets pass through this client's hook, then hook.
  base::Result<std::shared_ptr<base::Resolver>> WithSocketHook(
      base::SocketHook hook) const override;

 private:
  Options options_;
};

}  // namespace quilo::dnsclient
