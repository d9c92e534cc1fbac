#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netif/netif.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

// One dual-stack datagram socket; IPv4 peers appear as mapped addresses on the wire.
class DirectPacketConn : public PacketConn {
 public:
  explicit DirectPacketConn(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    if (!to.ip.valid()) return base::Wrap(ErrDial, "udp to a name is not routed here: %w");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(to.port);
    if (to.ip.IsV4()) {
      sa.sin6_addr.s6_addr[10] = 0xFF;
      sa.sin6_addr.s6_addr[11] = 0xFF;
      std::memcpy(&sa.sin6_addr.s6_addr[12], to.ip.bytes().data(), 4);
    } else {
      std::memcpy(&sa.sin6_addr, to.ip.bytes().data(), 16);
    }
    ssize_t n = sendto(fd_.get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (n < 0) return base::OsErr("sendto", to.String(), errno);
    return {};
  }

  int fd() const override { return fd_.get(); }

  base::Result<std::optional<std::pair<Destination, std::vector<uint8_t>>>> ReadFrom() override {
    std::vector<uint8_t> buf(65536);
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return base::Fail(base::OsErr("recvfrom", "", errno));
    }
    buf.resize(static_cast<size_t>(n));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa.sin6_addr, 16);
    Destination from;
    from.ip = base::IpAddress::V6(b).Unmap();
    from.port = ntohs(sa.sin6_port);
    return std::make_optional(std::make_pair(std::move(from), std::move(buf)));
  }

 private:
  base::UniqueFd fd_;
};

class Direct : public Outbound {
 public:
  Direct(std::string tag, DialEnv env) : tag_(std::move(tag)), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    std::vector<base::IpAddress> ips;
    if (dest.ip.valid()) {
      ips.push_back(dest.ip);
    } else {
      auto r = env_.resolve(ctx, dest.domain);
      if (!r) return base::Fail(r.error());
      ips = std::move(*r);
    }
    std::vector<base::Error> errs;
    for (const base::IpAddress& ip : ips) {
      auto fd = DialTcp(ctx, ip, dest.port, env_.socket_options());
      if (fd) return std::unique_ptr<Stream>(std::make_unique<SocketStream>(std::move(*fd)));
      errs.push_back(fd.error());
      if (ctx.Done()) break;
    }
    return base::Fail(base::Wrap(base::Join(std::move(errs)), "dial " + dest.String() + ": %w"));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context&) override {
    base::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return base::Fail(base::OsErr("socket", "", errno));
    int zero = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    SocketOptions options = env_.socket_options();
    uint32_t index = options.bind_interface;
    if (options.pin_required && index == 0) return base::Fail(ErrNoInterface);
    if (index != 0) {
      if (base::Error err = netif::BindSocketToInterface(fd.get(), index)) return base::Fail(err);
    }
    return std::unique_ptr<PacketConn>(std::make_unique<DirectPacketConn>(std::move(fd)));
  }

 private:
  std::string tag_;
  DialEnv env_;
};

}  // namespace

std::unique_ptr<Outbound> NewDirect(std::string tag, DialEnv env) {
  return std::make_unique<Direct>(std::move(tag), std::move(env));
}

}  // namespace quilo::datapath
