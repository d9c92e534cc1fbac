/*
 * Connects straight to destinations, with no proxy server in between. For TCP, a dial turns the
 * destination into one or more addresses and tries them in order until one connects. For UDP, one
 * socket serves a whole packet connection: each send names its peer, and each read reports the
 * address a datagram came from. Names are resolved on the TCP path only, so a UDP destination must
 * already carry an IP.
 */
#include "platform/socket/socket.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

// One dual-stack datagram socket; IPv4 peers appear as mapped addresses on the wire.
class DirectPacketConn : public PacketConn {
 public:
  explicit DirectPacketConn(socket::UdpSocket udp) : udp_(std::move(udp)) {}

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    if (!to.ip.valid()) return base::Wrap(ErrDial, "udp to a name is not routed here: %w");
    return udp_.SendTo({to.ip, to.port}, payload);
  }

  int handle() const override { return udp_.handle(); }

  // Gives an error when the receive fails, nullopt when it yields no datagram, and otherwise the
  // datagram with its sender.
  base::Result<std::optional<Datagram>> ReadFrom() override {
    const std::span<uint8_t> buf = DatagramReadBuffer();
    auto got = udp_.RecvFrom(buf);
    if (!got) return base::Fail(got.error());
    if (!*got) return std::nullopt;
    auto [size, source] = **got;
    Destination from;
    from.ip = source.ip;
    from.port = source.port;
    // Only the first size bytes of the buffer belong to this datagram, and they are copied so that
    // the result does not point into buf.
    return std::make_optional(
        Datagram{std::move(from), std::vector<uint8_t>(buf.begin(), buf.begin() + size)});
  }

 private:
  socket::UdpSocket udp_;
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
    // Kept for each failed address, so that the final error covers all the attempts and not just
    // the last.
    std::vector<base::Error> errs;
    for (const base::IpAddress& ip : ips) {
      // The engine's own dial when it gives one (its sockets pass its hook); a detoured env's
      // dial would leave through another outbound, which a direct one never does.
      Destination at;
      at.ip = ip;
      at.port = dest.port;
      auto conn = env_.dial && !env_.detoured ? env_.dial(ctx, at)
                                              : DialTcp(ctx, ip, dest.port, env_.socket_options());
      if (conn) return conn;
      errs.push_back(conn.error());
      // Once ctx has ended, the remaining addresses are not tried.
      if (ctx.Done()) break;
    }
    return base::Fail(base::Wrap(base::Join(std::move(errs)), "dial " + dest.String() + ": %w"));
  }

  // The destination is ignored because the socket is not tied to one peer.
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context&,
                                                         const Destination&) override {
    auto udp = OpenEngineUdp(env_);
    if (!udp) return base::Fail(udp.error());
    return std::unique_ptr<PacketConn>(std::make_unique<DirectPacketConn>(std::move(*udp)));
  }

  bool ListensAtOnce() const override { return true; }

 private:
  std::string tag_;
  DialEnv env_;
};

}  // namespace

std::unique_ptr<Outbound> NewDirect(std::string tag, DialEnv env) {
  return std::make_unique<Direct>(std::move(tag), std::move(env));
}

}  // namespace quilo::datapath
