#include "service/mieru/mieru.h"

#include <utility>

#include "service/mieru/errors.h"

namespace quilo::mieru {
namespace {

// The family's process-wide running flag and protector.
enginelifetime::KindState& kind() {
  static enginelifetime::KindState* state = new enginelifetime::KindState;
  return *state;
}

}  // namespace

Tunnel::Tunnel(std::string route_prefix)
    : route_prefix_(std::move(route_prefix)), close_(kind().running, ErrCleanupIncomplete) {}

Tunnel::~Tunnel() { (void)CloseAndWait(); }

std::string Tunnel::ProxyAddress() const { return proxy_address_; }

std::vector<std::string> Tunnel::RouteExclusions() const {
  if (route_prefix_.empty()) return {};
  return {route_prefix_};
}

base::Error Tunnel::CloseAndWait() {
  return close_.Do([this] { return closeWork(); });
}

base::Error Tunnel::closeWork() {
  if (listener_) network_->Record(listener_->Close());
  // Every accepted client and every underlay socket, and the dials in flight.
  network_->CloseAndWait();
  work_.Close();
  // A task that ended abnormally may have left what it held open.
  if (work_.Wait()) network_->Record(ErrCleanupIncomplete);
  if (socks_) socks_->Close();
  if (mux_) network_->Record(mux_->Close());
  return network_->Result();
}

void Tunnel::acceptLoop() {
  for (;;) {
    base::Result<std::unique_ptr<lifetime::Connection>> accepted = listener_->Accept();
    if (!accepted || !*accepted) return;
    std::shared_ptr<OwnedConn> client = network_->OwnConn(std::move(*accepted));
    if (!client) continue;  // retiring: already closed
    if (!work_.Go([this, client] {
          // Only the cleanup matters here; a failed request ended that one client.
          network_->Record(socks_->ServeConnAndWait(client).cleanup);
        })) {
      (void)client->Close();
    }
  }
}

Family::Family(Options options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &base::RealClock();
  Platform defaults = DefaultPlatform();
  Platform& p = options_.platform;
  if (!p.make_mux) p.make_mux = std::move(defaults.make_mux);
  if (!p.listen_tcp) p.listen_tcp = std::move(defaults.listen_tcp);
  if (!p.listen_udp) p.listen_udp = std::move(defaults.listen_udp);
  if (!p.dial_tcp) p.dial_tcp = std::move(defaults.dial_tcp);
}

void Family::SetSocketProtector(enginelifetime::SocketProtector protector) {
  kind().protector.Set(std::move(protector));
}

enginelifetime::StartResult Family::Start(server::Server server) {
  if (base::Error err = Validate(server)) return {nullptr, err};
  std::shared_ptr<base::Resolver> resolver =
      options_.resolver ? options_.resolver : base::DefaultResolver();
  base::Result<base::IpAddress> ip = enginelifetime::ResolveServerAddress(
      base::Context(), *options_.clock, *resolver, server.address, enginelifetime::kIPv4Within5s);
  if (!ip) return {nullptr, ErrAddressUnresolved};
  std::string route = enginelifetime::HostRoute(*ip);
  if (route.empty()) return {nullptr, ErrAddressInvalid};
  if (!kind().running.TryTake()) return {nullptr, ErrAlreadyRunning};

  base::Result<ClientProfile> profile = ClientProfileOf(server, *ip);
  if (!profile) {
    kind().running.Clear();
    return {nullptr, ErrProfileInvalid};
  }
  // From here on the flag belongs to the tunnel: only its successful close clears it.
  std::shared_ptr<Tunnel> tunnel(new Tunnel(std::move(route)));
  return build(std::move(tunnel), *profile);
}

enginelifetime::StartResult Family::build(std::shared_ptr<Tunnel> tunnel,
                                          const ClientProfile& profile) {
  auto fail = [&tunnel](base::Error err) -> enginelifetime::StartResult {
    (void)tunnel->CloseAndWait();
    return {std::move(tunnel), std::move(err)};
  };
  auto network = std::make_shared<ProtectedNetwork>(tunnel->network_, kind().protector,
                                                    options_.platform.dial_tcp, *options_.clock);
  mierumux::Dialer dial = [network](const base::Context& ctx, const socket::Address& to) {
    return network->DialContext(ctx, to.ip, to.port);
  };
  base::Result<std::unique_ptr<Multiplexer>> mux = options_.platform.make_mux(profile, dial);
  if (!mux || !*mux) {
    // A multiplexer that failed to build and left nothing behind is cleaned up: its close
    // proves it and frees the flag. Sockets or dials it left are a different matter.
    const NetworkLifetime& net = *tunnel->network_;
    if (net.LiveSockets() > 0 || net.DialsInFlight() > 0) {
      tunnel->network_->Record(ErrAllocationIncomplete);
    }
    return fail(ErrClientNotStarted);
  }
  tunnel->mux_ = std::move(*mux);

  base::Result<std::unique_ptr<Listener>> listener = options_.platform.listen_tcp();
  if (!listener || !*listener) return fail(ErrProxyListen);
  tunnel->listener_ = std::move(*listener);

  tunnel->socks_ = std::make_unique<SocksServer>(
      ServingConfig{.mux = tunnel->mux_.get(),
                    .local_negotiation = true,
                    .handshake_timeout = kHandshakeTimeout,
                    .no_wait = profile.handshake == HandshakeMode::kNoWait,
                    .listen_udp = options_.platform.listen_udp,
                    .clock = options_.clock});
  tunnel->proxy_address_ = "127.0.0.1:" + std::to_string(tunnel->listener_->Port());
  if (!tunnel->work_.Go([t = tunnel.get()] { t->acceptLoop(); })) {
    return fail(ErrProxyNotStarted);
  }
  return {std::move(tunnel), {}};
}

// Declared for tests in testing/kind_state.h.
bool RunningForTests() { return kind().running.IsSet(); }
void ReleaseRunningFlagForTests() { kind().running.Clear(); }

}  // namespace quilo::mieru
