#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {

base::Result<std::unique_ptr<PacketConn>> Outbound::ListenPacket(const base::Context&,
                                                                  const Destination&) {
  return base::Fail(base::Wrap(ErrNoUdp, "outbound \"" + tag() + "\": %w"));
}

std::span<uint8_t> DatagramReadBuffer() {
  thread_local std::vector<uint8_t> buf(65536);
  return buf;
}

base::Result<std::optional<Datagram>> PacketConn::ReadFrom() {
  return base::Fail(base::Wrap(ErrProtocol, "%w: a stream-carried udp channel is not polled"));
}

base::Result<Datagram> PacketConn::Receive() {
  return base::Fail(base::Wrap(ErrProtocol, "%w: a datagram socket is polled, not received"));
}

base::Result<socket::UdpSocket> OpenEngineUdp(const DialEnv& env) {
  SocketOptions options = env.socket_options ? env.socket_options() : SocketOptions{};
  if (options.pin_required && options.bind_interface == 0) return base::Fail(ErrNoInterface);
  return socket::UdpSocket::OpenDualStack(options.bind_interface);
}

base::Result<std::vector<base::IpAddress>> ResolveServer(const base::Context& ctx,
                                                         const DialEnv& env,
                                                         const ServerAddress& server) {
  if (auto ip = base::IpAddress::Parse(server.server)) return std::vector<base::IpAddress>{*ip};
  auto r = env.resolve(ctx, server.server);
  if (!r) return base::Fail(r.error());
  if (r->empty()) {
    return base::Fail(base::Wrap(ErrDial, "server " + server.server + " has no address: %w"));
  }
  return r;
}

Destination ServerAddress::destination() const {
  Destination d;
  d.port = port;
  if (auto ip = base::IpAddress::Parse(server)) {
    d.ip = *ip;
  } else {
    d.domain = server;
  }
  return d;
}

TlsSettings ServerTls(const TlsOutboundSettings& tls, const ServerAddress& server,
                      const DialEnv& env) {
  TlsSettings t;
  t.server_name = tls.server_name.empty() ? server.server : tls.server_name;
  t.insecure = tls.insecure;
  t.alpn = tls.alpn;
  t.roots = env.roots;
  return t;
}

base::Result<std::unique_ptr<Stream>> DialServer(const base::Context& ctx, const DialEnv& env,
                                                 const ServerAddress& server,
                                                 const TlsOutboundSettings* tls,
                                                 std::string_view what) {
  std::string name = std::string(what) + " server " + server.server + ": %w";
  auto conn = env.dial(ctx, server.destination());
  if (!conn) return base::Fail(base::Wrap(conn.error(), name));
  if (tls == nullptr || !tls->enabled) return conn;
  auto t = TlsClient(ctx, std::move(*conn), ServerTls(*tls, server, env));
  if (!t) return base::Fail(base::Wrap(t.error(), name));
  return t;
}

base::Error Handshake(const base::Context& ctx, Stream& s,
                      const std::function<base::Error()>& fn) {
  base::Error err;
  {
    AbortOnDone guard(ctx, &s);
    err = fn();
  }
  return err ? err : ctx.Err();
}

base::Error CheckServer(const ServerAddress& server, std::string_view type) {
  if (server.server.empty() || server.port == 0) {
    return base::Wrap(ErrProtocol, std::string(type) + " outbound needs a server and a port: %w");
  }
  return {};
}

socks5::Address ToSocks(const Destination& dest) { return {dest.ip, dest.domain, dest.port}; }

Destination FromSocks(socks5::Address address) {
  Destination d;
  d.ip = address.ip;
  d.domain = std::move(address.domain);
  d.port = address.port;
  return d;
}

base::Result<std::string> EncodeSocks(const Destination& dest) {
  auto form = socks5::EncodeAddress(ToSocks(dest));
  if (!form) return base::Fail(base::Wrap(ErrProtocol, "%w: " + form.error().Text()));
  return form;
}

base::Result<size_t> SocksStreamReader::ReadSome(std::span<char> buffer) {
  auto n = s_.Read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
  if (!n && !err_) err_ = n.error();
  return n;
}

base::Error SocksStreamReader::Failure(const base::Error& parse_error) const {
  if (err_) return err_;
  return base::Wrap(ErrProtocol, "%w: " + parse_error.Text());
}

}  // namespace quilo::datapath
