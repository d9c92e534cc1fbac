/*
 * Starts one companion at a time: a profile is validated, its server resolved, the process-wide
 * running flag taken, and an engine instance started on a loopback port reserved beforehand. The
 * result is a Tunnel, whose close is what gives the flag back. Families share the flag and the
 * socket protector through kind(), so a protector set on one of them governs the sockets dialled
 * for all. Engine errors are replaced by fixed ones on the way out.
 */
#include "service/xhttp/xhttp.h"

#include <utility>

#include "base/context.h"
#include "base/secret.h"
#include "proxyengine/second/dialer.h"
#include "service/xhttp/errors.h"
#include "service/xhttp/profile.h"

namespace quilo::xhttp {
namespace {

// The kind's process-wide running flag and protector.
enginelifetime::KindState& kind() {
  // Allocated once and never deleted, so the flag and protector stay usable by code that still
  // runs while static objects are destroyed at exit.
  static enginelifetime::KindState* state = new enginelifetime::KindState;
  return *state;
}

class SecondEngineInstance final : public EngineInstance {
 public:
  explicit SecondEngineInstance(std::unique_ptr<second::Instance> instance)
      : instance_(std::move(instance)) {}
  base::Error CloseAndWait() override { return instance_->CloseAndWait(); }

 private:
  std::unique_ptr<second::Instance> instance_;
};

// Every socket the second engine dials, of any instance, passes the kind's protector first.
void installDialerHook() {
  // The initialiser of a function-local static runs once even when several threads construct a
  // Family together, so the hook is set a single time.
  static const bool installed = [] {
    second::Dialer::System().SetControlHook([](int fd) { return ProtectDialedSocket(fd); });
    return true;
  }();
  (void)installed;
}

}  // namespace

base::Error ProtectDialedSocket(int64_t socket) {
  // Just kRefused becomes an error; any other verdict, including the one given without a
  // protector, lets the dial go on.
  if (kind().protector.Protect(socket) == enginelifetime::ProtectorHolder::Verdict::kRefused) {
    return ErrSocketNotProtected;
  }
  return {};
}

RetainedStart StartSecondEngine(std::string_view format, std::string_view config,
                                std::vector<second::HandedListener> listeners) {
  second::InstanceOptions options;
  options.listeners = std::move(listeners);
  second::Retained r = second::StartInstanceRetained(format, config, std::move(options));
  if (!r.instance) return {nullptr, r.err};
  return {std::make_shared<SecondEngineInstance>(std::move(r.instance)), r.err};
}

Tunnel::Tunnel(std::shared_ptr<EngineInstance> instance, std::string proxy_address,
               std::string route_prefix)
    : instance_(std::move(instance)),
      proxy_address_(std::move(proxy_address)),
      route_prefix_(std::move(route_prefix)),
      close_(kind().running, ErrCleanupIncomplete) {}

std::vector<std::string> Tunnel::RouteExclusions() const {
  if (route_prefix_.empty()) return {};
  return {route_prefix_};
}

base::Error Tunnel::CloseAndWait() {
  return close_.Do([this]() -> base::Error {
    // A tunnel without an instance closes successfully, which is how a start that produced nothing
    // still gives the running flag back.
    if (instance_ && instance_->CloseAndWait()) return ErrCleanupFailed;
    return {};
  });
}

Family::Family(Options options) : options_(std::move(options)) {
  installDialerHook();
  if (!options_.start_retained) options_.start_retained = StartSecondEngine;
  if (options_.clock == nullptr) options_.clock = &base::RealClock();
}

void Family::SetSocketProtector(enginelifetime::SocketProtector protector) {
  kind().protector.Set(std::move(protector));
}

enginelifetime::StartResult Family::Start(server::Server server) {
  if (base::Error err = ValidateXHTTP(server)) return {nullptr, err};
  return startValidated(std::move(server));
}

enginelifetime::StartResult Family::StartTCPReality(server::Server server) {
  if (base::Error err = ValidateTCPReality(server)) return {nullptr, err};
  return startValidated(std::move(server));
}

enginelifetime::StartResult Family::startValidated(server::Server server) {
  std::shared_ptr<base::Resolver> resolver =
      options_.resolver ? options_.resolver : base::DefaultResolver();
  base::Result<base::IpAddress> address = enginelifetime::ResolveServerAddress(
      base::Context(), *options_.clock, *resolver, server.address, enginelifetime::kIPv4Within5s);
  if (!address) return {nullptr, ErrNotResolved};
  // The name is overwritten with the resolved address before the configuration is rendered, so the
  // engine connects to the same host that the route exclusion covers.
  server.address = address->String();
  std::string route = enginelifetime::HostRoute(*address);
  if (route.empty()) return {nullptr, ErrAddressInvalid};

  // Taken after validation, resolution and the route check, so those failures can return without
  // releasing anything. From here on the flag is held, and a failed start has to pass through the
  // tunnel's close.
  if (!kind().running.TryTake()) return {nullptr, ErrAlreadyRunning};
  Engine engine = startEngine(server);
  // Built even when the engine failed: its close handles both a half-started instance and a
  // missing one. If that close fails, the caller gets the tunnel along with the error and the flag
  // stays taken.
  auto tunnel = std::make_shared<Tunnel>(std::move(engine.instance),
                                         std::move(engine.proxy_address), std::move(route));
  if (!engine.error) return {tunnel, {}};
  // The tunnel's close clears the flag again when it succeeds.
  if (tunnel->CloseAndWait()) return {tunnel, engine.error};
  return {nullptr, engine.error};
}

Family::Engine Family::startEngine(const server::Server& server) {
  // Port 0 lets the system pick a free port, which is read back below for the configuration and
  // the proxy address.
  base::Result<socket::Listener> reservation =
      socket::Listener::Listen(*base::IpAddress::Parse("127.0.0.1"), 0);
  if (!reservation) return {nullptr, "", ErrNoPort};
  const uint16_t port = reservation->port();
  base::Result<std::string> config = RenderEngineConfig(server, port);
  if (!config) return {nullptr, "", ErrRenderFailed};
  // The reserving listener itself goes to the SOCKS inbound, so no other process can take the
  // port between the reservation and the serving.
  std::vector<second::HandedListener> listeners;
  listeners.push_back({std::string(kInboundTag), std::move(*reservation)});
  RetainedStart started;
  // An exception from the start function becomes an ordinary failure, since escaping here would
  // leave the running flag set with no tunnel to clear it.
  try {
    started = options_.start_retained("json", *config, std::move(listeners));
  } catch (...) {
    started = {nullptr, ErrStartFailed};
  }
  // The rendered text carries the profile's credentials. It is wiped after the start returns
  // because the start reads it through a view.
  base::Wipe(*config);
  if (started.error) return {std::move(started.instance), "", ErrStartFailed};
  return {std::move(started.instance), "127.0.0.1:" + std::to_string(port), {}};
}

// Declared for tests in testing/kind_state.h.
bool RunningForTests() { return kind().running.IsSet(); }
void ReleaseRunningFlagForTests() { kind().running.Clear(); }

}  // namespace quilo::xhttp
