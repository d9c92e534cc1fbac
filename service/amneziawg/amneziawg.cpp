#include "service/amneziawg/amneziawg.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/netaddr.h"
#include "base/scope_guard.h"
#include "service/amneziawg/errors.h"

namespace quilo::amneziawg {
namespace {

// The family's process-wide running flag and protector.
enginelifetime::KindState& kind() {
  static enginelifetime::KindState* state = new enginelifetime::KindState;
  return *state;
}

enginelifetime::StartResult failStarted(std::shared_ptr<Tunnel> tunnel, base::Error err) {
  // A close that succeeds has cleared the flag again; otherwise the caller must keep the tunnel
  // and close it later.
  if (tunnel->CloseAndWait()) return {std::move(tunnel), std::move(err)};
  return {nullptr, std::move(err)};
}

// The address of a local address prefix as written: "10.8.0.2/24" is 10.8.0.2, not the network.
base::IpAddress tunnelAddress(std::string_view prefix) {
  const std::string_view address = prefix.substr(0, prefix.find('/'));
  base::Result<base::IpAddress> ip = base::IpAddress::Parse(address);
  return ip ? *ip : base::IpAddress();
}

}  // namespace

Tunnel::Tunnel(std::string route_prefix, base::Clock& clock)
    : route_prefix_(std::move(route_prefix)),
      clock_(clock),
      done_(base::WithCancel(base::Context::Background())),
      close_(kind().running, ErrCleanupFailed) {}

Tunnel::~Tunnel() { (void)CloseAndWait(); }

std::string Tunnel::ProxyAddress() const {
  return tcp_ ? "127.0.0.1:" + std::to_string(tcp_->Port()) : "";
}

std::vector<std::string> Tunnel::RouteExclusions() const {
  if (route_prefix_.empty()) return {};
  return {route_prefix_};
}

base::Error Tunnel::CloseAndWait() {
  return close_.Do([this] { return closeWork(); });
}

std::shared_ptr<OwnedConnection> Tunnel::ownConnection(std::shared_ptr<Closable> conn) {
  return resources_->Own(std::move(conn));
}

base::Error Tunnel::closeWork() {
  done_.cancel();
  work_.Close();
  std::vector<std::shared_ptr<OwnedConnection>> live = resources_->Retire();
  if (tcp_) resources_->Record(tcp_->Close());
  if (udp_) resources_->Record(udp_->Close());
  for (const std::shared_ptr<OwnedConnection>& conn : live) (void)conn->Close();
  // The device closes the stack's packet side itself; closing it here as well only makes sure,
  // the wrapper's close runs once.
  if (device_) resources_->Record(device_->Close());
  if (net_device_) (void)net_device_->Close();
  if (net_) resources_->Record(net_->Close());
  // A task that ended abnormally may have left what it held open.
  if (work_.Wait()) resources_->Record(ErrCleanupFailed);
  return resources_->CleanupError();
}

base::Error Tunnel::startRelay(const Platform& platform) {
  base::Result<std::unique_ptr<StreamListener>> tcp = platform.listen_tcp();
  if (!tcp || !*tcp) return ErrProxyListen;
  tcp_ = std::move(*tcp);
  base::Result<std::unique_ptr<PacketSocket>> udp = platform.listen_udp();
  if (!udp || !*udp) return ErrUdpProxyListen;
  udp_ = std::move(*udp);
  relay_ = std::make_unique<Relay>(RelayParts{.tcp = tcp_.get(),
                                              .udp = udp_.get(),
                                              .net = net_.get(),
                                              .resources = resources_,
                                              .life = &done_.ctx,
                                              .clock = &clock_,
                                              .work = &work_});
  if (!work_.Go([r = relay_.get()] { r->AcceptLoop(); }) ||
      !work_.Go([r = relay_.get()] { r->UdpLoop(); })) {
    return ErrProxyListen;
  }
  return {};
}

Family::Family(Options options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &base::RealClock();
  Platform defaults = DefaultPlatform();
  Platform& p = options_.platform;
  if (!p.create_stack) p.create_stack = std::move(defaults.create_stack);
  if (!p.create_device) p.create_device = std::move(defaults.create_device);
  if (!p.listen_tcp) p.listen_tcp = std::move(defaults.listen_tcp);
  if (!p.listen_udp) p.listen_udp = std::move(defaults.listen_udp);
}

void Family::SetSocketProtector(enginelifetime::SocketProtector protector) {
  kind().protector.Set(std::move(protector));
}

base::Error Family::Validate(server::Server server) { return amneziawg::Validate(server); }

base::Result<base::IpAddress> Family::resolve(const server::Server& server) {
  std::shared_ptr<base::Resolver> resolver =
      options_.resolver ? options_.resolver : base::DefaultResolver();
  return enginelifetime::ResolveServerAddress(base::Context(), *options_.clock, *resolver,
                                              server.address, kResolution);
}

enginelifetime::StartResult Family::Start(server::Server server) {
  if (base::Error err = amneziawg::Validate(server)) return {nullptr, err};
  if (!kind().running.TryTake()) return {nullptr, ErrAlreadyRunning};
  // Until the tunnel exists, every way out gives the flag back.
  base::ScopeGuard release([] { kind().running.Clear(); });

  base::Result<base::IpAddress> ip = resolve(server);
  if (!ip) return {nullptr, ErrAddressInvalid};
  std::string route = enginelifetime::HostRoute(*ip);
  if (route.empty()) return {nullptr, ErrAddressInvalid};
  const DeviceConfig config =
      MakeDeviceConfig(server, base::HostPort{ip->String(), server.port}.String());

  StackOptions stack_options;
  stack_options.addresses.push_back(tunnelAddress(server.wireguard->local_address.front()));
  // No upper limit of its own: the stack refuses what it cannot carry (never a truncated value).
  if (const int64_t mtu = server.wireguard->mtu; mtu >= 1) {
    stack_options.mtu = static_cast<uint32_t>(std::min<int64_t>(mtu, UINT32_MAX));
  }
  // A stack that failed to build left nothing behind: the start fails before any tunnel exists,
  // so the flag is free again for the next start.
  base::Result<std::unique_ptr<NetStack>> stack = options_.platform.create_stack(stack_options);
  if (!stack || !*stack) return {nullptr, ErrStackNotCreated};

  std::shared_ptr<Tunnel> tunnel(new Tunnel(std::move(route), *options_.clock));
  release.Dismiss();  // the tunnel's successful close clears it from here on
  tunnel->net_ = std::move(*stack);
  return build(std::move(tunnel), config);
}

enginelifetime::StartResult Family::build(std::shared_ptr<Tunnel> tunnel,
                                          const DeviceConfig& config) {
  std::shared_ptr<tun::Device> packets = tunnel->net_->Device();
  // Without a packet side nothing can be proven released: the tunnel is handed back unclosed
  // and its close reports the allocation incomplete.
  if (!packets) return {std::move(tunnel), ErrStackNotCreated};
  tunnel->net_device_ = std::make_shared<OwnedNetDevice>(tunnel->resources_, std::move(packets));
  if (base::Error err = configureDevice(*tunnel, config)) {
    return failStarted(std::move(tunnel), err);
  }
  if (base::Error err = tunnel->startRelay(options_.platform)) {
    return failStarted(std::move(tunnel), err);
  }
  return {std::move(tunnel), {}};
}

base::Error Family::configureDevice(Tunnel& tunnel, const DeviceConfig& config) {
  tunnel.device_ = options_.platform.create_device(tunnel.net_device_);
  if (!tunnel.device_) return ErrDeviceNotStarted;
  tunnel.resources_->DeviceCreated();
  TunnelDevice& device = *tunnel.device_;
  // Read once: the pinning and the choice of the first configuration go by the same answer.
  const enginelifetime::SocketProtector protector = kind().protector.Current();
  // With a protector the keepalive waits until the sockets are pinned: nothing leaves unpinned.
  if (device.IpcSet(RenderUapi(config, !protector).Reveal())) return ErrConfigurationRejected;
  if (device.Up()) return ErrDeviceNotStarted;
  if (!protector) return {};
  if (base::Error err = pinDeviceSockets(device, protector)) return err;
  if (device.IpcSet(RenderUapi(config, true).Reveal())) return ErrKeepaliveRejected;
  return {};
}

base::Error pinDeviceSockets(TunnelDevice& device,
                             const enginelifetime::SocketProtector& protector) {
  SocketPeek* peek = device.Peekable();
  if (peek == nullptr) return ErrProtectionUnavailable;
  int pinned = 0;
  for (auto fetch : {&SocketPeek::PeekLookAtSocketFd4, &SocketPeek::PeekLookAtSocketFd6}) {
    base::Result<int> fd = (peek->*fetch)();
    if (!fd) continue;  // no socket of that family
    if (*fd < 0 || !protector(*fd)) return ErrSocketNotProtected;
    ++pinned;
  }
  return pinned > 0 ? base::Error() : ErrProtectionUnavailable;
}

// Declared for tests in testing/kind_state.h.
bool RunningForTests() { return kind().running.IsSet(); }
void ReleaseRunningFlagForTests() { kind().running.Clear(); }

}  // namespace quilo::amneziawg
