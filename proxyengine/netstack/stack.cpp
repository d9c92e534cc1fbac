// Interim bodies: the interface is fixed, the stack itself follows.
#include "proxyengine/netstack/netstack.h"

namespace quilo::netstack {

namespace internal {
class StackCore {};
}  // namespace internal

std::string Endpoint::String() const { return base::HostPort{ip.String(), port}.String(); }

Stack::Stack(std::shared_ptr<internal::StackCore> core) : core_(std::move(core)) {}
Stack::~Stack() = default;

base::Result<std::unique_ptr<Stack>> Stack::Create(const Options&) {
  return base::Fail(ErrBadOptions);
}
std::shared_ptr<tun::Device> Stack::Device() { return nullptr; }
base::Result<std::shared_ptr<TcpConn>> Stack::DialTcp(const base::Context&, std::string_view) {
  return base::Fail(ErrStackClosed);
}
base::Result<std::shared_ptr<UdpFlow>> Stack::DialUdp(const base::IpAddress&, uint16_t) {
  return base::Fail(ErrStackClosed);
}
base::Result<std::vector<base::IpAddress>> Stack::LookupHost(std::string_view) {
  return base::Fail(ErrNoNameResolution);
}
base::Error Stack::Close() { return {}; }

}  // namespace quilo::netstack
