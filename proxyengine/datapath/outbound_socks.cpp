// SOCKS5 (RFC 1928) with optional username/password authentication (RFC 1929), and UDP
// through UDP ASSOCIATE: datagrams to the server's relay with a header naming the target, the
// control connection held open for as long as the association lives.
#include <cstring>

#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

// Reaches targets through a SOCKS5 server, over TCP by a connect request and over UDP by an
// association. Each call dials a fresh connection and runs the same private handshake on it, with
// its own command byte. Dial then hands the negotiated stream to the caller, while ListenPacket
// moves it into a packet connection beside a UDP socket and the relay address taken from the
// server's reply. NewSocks checks the server settings before it builds the outbound.
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdUdpAssociate = 0x03;

// Owns both halves of an association: the datagrams use udp_, and control_ carries nothing more
// after the handshake but has to outlive them. ListenPacket settles relay_ to a usable address and
// port beforehand.
class SocksPacketConn : public PacketConn {
 public:
  SocksPacketConn(std::unique_ptr<Stream> control, socket::UdpSocket udp, socket::Address relay)
      : control_(std::move(control)), udp_(std::move(udp)), relay_(relay) {}
  // Ending the control connection is what tells the server to drop the association. After an
  // explicit Abort this is a second call on the same stream.
  ~SocksPacketConn() override { control_->Abort(); }

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    auto header = socks5::EncodeUdpHeader(ToSocks(to));
    if (!header) return base::Wrap(ErrProtocol, "%w: " + header.error().Text());
    // Header and payload share one buffer so that they leave as one datagram. For an IPv4 target
    // the header is 10 bytes, so a 100-byte payload goes out as 110.
    std::vector<uint8_t> out(header->size() + payload.size());
    std::memcpy(out.data(), header->data(), header->size());
    std::memcpy(out.data() + header->size(), payload.data(), payload.size());
    return udp_.SendTo(relay_, out);
  }

  int handle() const override { return udp_.handle(); }

  // Gives an error, a datagram, or nullopt once the socket has nothing to hand over. Datagrams
  // that are skipped do not end the call, so one call may take several off the socket.
  base::Result<std::optional<Datagram>> ReadFrom() override {
    const std::span<uint8_t> buf = DatagramReadBuffer();
    for (;;) {
      auto got = udp_.RecvFrom(buf);
      if (!got) return base::Fail(got.error());
      if (!*got) return std::nullopt;
      // Both sides are unmapped before comparing, so an IPv4 relay still matches when its source
      // shows up as an IPv4-mapped IPv6 address.
      auto [size, source] = **got;
      // Only the relay speaks for the association; fragments are not reassembled.
      if (source.ip.Unmap() != relay_.ip.Unmap() || source.port != relay_.port) continue;
      auto parsed = socks5::ParseUdpRequest(std::span<const uint8_t>(buf.data(), size));
      // A malformed datagram is dropped alone; returning an error here would report a failure of
      // the whole association.
      if (!parsed) continue;
      Datagram d;
      d.addr = FromSocks(std::move(parsed->target));
      // The payload is copied so that the datagram owns its bytes and does not depend on the read
      // buffer.
      d.payload.assign(parsed->payload.begin(), parsed->payload.end());
      return std::make_optional(std::move(d));
    }
  }

  void Abort() override { control_->Abort(); }

 private:
  std::unique_ptr<Stream> control_;
  socket::UdpSocket udp_;
  socket::Address relay_;
};

class Socks : public Outbound {
 public:
  Socks(std::string tag, SocksSettings s, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto conn = DialServer(ctx, env_, s_.server, nullptr, "socks");
    if (!conn) return base::Fail(conn.error());
    // The handshake's result is reduced to an error here, because a connect has no use for the
    // address the server bound.
    if (base::Error err = Handshake(ctx, **conn, [&] {
          auto bound = handshake(**conn, kCmdConnect, dest);
          return bound ? base::Error() : bound.error();
        })) {
      return base::Fail(base::Wrap(err, "socks server " + s_.server.server + ": %w"));
    }
    return std::move(*conn);
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination&) override {
    std::string name = "socks server " + s_.server.server + ": %w";
    // The datagrams would leave from a local UDP socket straight to the relay, past the detour, so
    // this is refused before anything is dialled.
    if (env_.detoured) {
      return base::Fail(base::Wrap(ErrNoUdp, "outbound \"" + tag_ + "\" dials through a detour: %w"));
    }
    auto conn = DialServer(ctx, env_, s_.server, nullptr, "socks");
    if (!conn) return base::Fail(conn.error());
    // The client's address is not known before its first datagram: all zeros.
    Destination any;
    any.ip = base::IpAddress::V4({0, 0, 0, 0});
    Destination relay;
    if (base::Error err = Handshake(ctx, **conn, [&] {
          auto bound = handshake(**conn, kCmdUdpAssociate, any);
          if (bound) relay = *bound;
          return bound ? base::Error() : bound.error();
        })) {
      return base::Fail(base::Wrap(err, name));
    }
    // A relay given as the unspecified address (or a name) is on the server itself.
    if (!relay.ip.valid() || relay.ip.Unmap().IsUnspecified()) {
      auto ips = ResolveServer(ctx, env_, s_.server);
      if (!ips) return base::Fail(base::Wrap(ips.error(), name));
      relay.ip = (*ips)[0];
    }
    if (relay.port == 0) return base::Fail(base::Wrap(ErrProtocol, name + ": relay without a port"));
    auto udp = OpenEngineUdp(env_);
    if (!udp) return base::Fail(base::Wrap(udp.error(), name));
    return std::unique_ptr<PacketConn>(std::make_unique<SocksPacketConn>(
        std::move(*conn), std::move(*udp), socket::Address{relay.ip, relay.port}));
  }

 private:
  // Authenticates and sends the request cmd for dest; the address the server bound.
  base::Result<Destination> handshake(Stream& c, uint8_t cmd, const Destination& dest) {
    // One filled field is enough to offer the password method; the other then goes out with length
    // zero.
    bool auth = !s_.username.empty() || !s_.password.empty();
    // The bytes are the version, the number of methods and the methods: 0 for none, 2 for username
    // and password. The explicit lengths are needed because a literal with a zero byte in it would
    // otherwise be cut off there.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (base::Error err = c.Write(hello)) return base::Fail(err);
    uint8_t reply[2];
    if (base::Error err = c.ReadFull(reply)) return base::Fail(err);
    if (reply[0] != 0x05) return base::Fail(base::Wrap(ErrProtocol, "%w: not a socks5 server"));
    // The server may pick method 0 even when credentials were offered, and then they are not sent.
    // Method 2 without credentials falls through to the refusal below, as does 0xFF.
    if (reply[1] == 0x02 && auth) {
      const std::string& pass = s_.password.Reveal();
      // Each length travels in one byte, so 256 would be written as 0 and the server would misread
      // the rest.
      if (s_.username.size() > 255 || pass.size() > 255) {
        return base::Fail(base::Wrap(ErrProtocol, "%w: credentials too long"));
      }
      std::string req;
      req.push_back(0x01);
      req.push_back(static_cast<char>(s_.username.size()));
      req += s_.username;
      req.push_back(static_cast<char>(pass.size()));
      req += pass;
      // The result is held back until the buffer with the password has been cleared, so the
      // clearing happens on failure too.
      base::Error err = c.Write(req);
      base::Secret(std::move(req)).Clear();
      if (err) return base::Fail(err);
      uint8_t status[2];
      if (base::Error e = c.ReadFull(status)) return base::Fail(e);
      if (status[1] != 0x00) return base::Fail(base::Wrap(ErrProtocol, "%w: authentication refused"));
    } else if (reply[1] != 0x00) {
      return base::Fail(base::Wrap(ErrProtocol, "%w: no acceptable authentication method"));
    }
    auto req = socks5::EncodeRequest({static_cast<socks5::Command>(cmd), ToSocks(dest)});
    if (!req) return base::Fail(base::Wrap(ErrProtocol, "%w: " + req.error().Text()));
    if (base::Error err = c.Write(*req)) return base::Fail(err);
    // Version, reply code and a reserved byte. The bound address follows with a length that
    // depends on its type, so it is left for ReadAddress.
    uint8_t head[3];
    if (base::Error err = c.ReadFull(head)) return base::Fail(err);
    if (head[0] != 0x05) return base::Fail(base::Wrap(ErrProtocol, "%w: bad reply"));
    if (head[1] != 0x00) {
      return base::Fail(base::Wrap(ErrProtocol, "%w: connect refused with code " + std::to_string(head[1])));
    }
    SocksStreamReader reader(c);
    auto bound = socks5::ReadAddress(reader);
    if (!bound) return base::Fail(reader.Failure(bound.error()));
    return FromSocks(std::move(*bound));
  }

  std::string tag_;
  SocksSettings s_;
  DialEnv env_;
};

}  // namespace

// The check reads s.server and so has to come before s is moved into the outbound.
base::Result<std::unique_ptr<Outbound>> NewSocks(std::string tag, SocksSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "socks")) return base::Fail(err);
  return std::unique_ptr<Outbound>(std::make_unique<Socks>(std::move(tag), std::move(s),
                                                           std::move(env)));
}

}  // namespace quilo::datapath
