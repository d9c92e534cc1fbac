/*
 * Builds a user-space network stack from checked options and dials streams and flows through it.
 * One core object is shared by the stack, its packet device and the streams it dials, so it can
 * outlive the stack itself. Hosts must be IP literals: a name is turned down with an error before
 * any dialling starts.
 */
#include <algorithm>

#include "proxyengine/netstack/core.h"
#include "proxyengine/netstack/netstack.h"

namespace quilo::netstack {

namespace {

// The most IPv6 addresses one lwIP interface holds.
constexpr size_t kMaxV6Addresses = LWIP_IPV6_NUM_ADDRESSES;

base::Error checkOptions(const Options& options) {
  if (options.addresses.empty()) return base::Wrap(ErrBadOptions, "%w: no address");
  // lwIP keeps the MTU in 16 bits, and a TCP segment needs room beside its headers.
  if (options.mtu < 576 || options.mtu > 65535) return base::Wrap(ErrBadOptions, "%w: MTU");
  size_t v4 = 0, v6 = 0;
  for (size_t i = 0; i < options.addresses.size(); ++i) {
    const base::IpAddress a = options.addresses[i].Unmap();
    if (!a.valid() || a.IsUnspecified() || a.IsMulticast() || a.IsLoopback()) {
      return base::Wrap(ErrBadOptions, "%w: address " + a.String());
    }
    // Looks back at earlier entries only; those have passed the checks above.
    for (size_t j = 0; j < i; ++j) {
      if (options.addresses[j].Unmap() == a) return base::Wrap(ErrBadOptions, "%w: duplicate");
    }
    ++(a.IsV4() ? v4 : v6);
  }
  // An lwIP interface has a single IPv4 address slot.
  if (v4 > 1) return base::Wrap(ErrBadOptions, "%w: more than one IPv4 address");
  if (v6 > kMaxV6Addresses) return base::Wrap(ErrBadOptions, "%w: too many IPv6 addresses");
  return {};
}

// The address of an IP literal, bracketed or not.
std::optional<base::IpAddress> literal(std::string_view host) {
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1". The size test also keeps front() and
  // back() off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = base::IpAddress::Parse(host);
  if (!ip) return std::nullopt;
  return *ip;
}

base::Error noName(std::string_view host) {
  return base::Wrap(ErrNoNameResolution, "lookup " + std::string(host) + ": %w");
}

}  // namespace

std::string Endpoint::String() const { return base::HostPort{ip.String(), port}.String(); }

Stack::Stack(std::shared_ptr<internal::StackCore> core, std::shared_ptr<tun::Device> device)
    : core_(std::move(core)), device_(std::move(device)) {}

Stack::~Stack() { Close(); }

// Options are checked first, so bad ones fail before lwIP is started or a core exists.
base::Result<std::unique_ptr<Stack>> Stack::Create(const Options& options) {
  if (base::Error err = checkOptions(options)) return base::Fail(err);
  internal::StartCore();
  auto core = std::make_shared<internal::StackCore>(options);
  if (base::Error err = core->Open()) return base::Fail(err);
  // The device gets its own reference to the core here, because the next line moves the local one
  // away.
  auto device = std::make_shared<internal::PacketDevice>(core);
  return std::unique_ptr<Stack>(new Stack(std::move(core), std::move(device)));
}

std::shared_ptr<tun::Device> Stack::Device() { return device_; }

base::Result<std::shared_ptr<TcpConn>> Stack::DialTcp(const base::Context& ctx,
                                                      std::string_view host_port) {
  auto target = base::HostPort::Parse(host_port);
  if (!target) return base::Fail(target.error());
  const auto ip = literal(target->host);
  if (!ip) return base::Fail(noName(target->host));
  // An already ended context stops the dial before a pcb is allocated; a malformed target or a
  // name is reported ahead of it.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return internal::DialTcp(core_, ctx, *ip, target->port);
}

base::Result<std::shared_ptr<UdpFlow>> Stack::DialUdp(const base::IpAddress& ip, uint16_t port) {
  return internal::DialUdp(core_, ip, port);
}

// A literal yields a list of exactly one address, without its brackets.
base::Result<std::vector<base::IpAddress>> Stack::LookupHost(std::string_view host) {
  const auto ip = literal(host);
  if (!ip) return base::Fail(noName(host));
  return std::vector<base::IpAddress>{*ip};
}

base::Error Stack::Close() { return core_->Close(); }

}  // namespace quilo::netstack
