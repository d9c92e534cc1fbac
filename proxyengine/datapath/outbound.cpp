#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {

base::Result<std::unique_ptr<PacketConn>> Outbound::ListenPacket(const base::Context&) {
  return base::Fail(base::Wrap(ErrNoUdp, "outbound \"" + tag() + "\": %w"));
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

std::string SocksAddress(const Destination& dest) {
  std::string out;
  if (!dest.domain.empty()) {
    out.push_back(0x03);
    out.push_back(static_cast<char>(dest.domain.size()));
    out += dest.domain;
  } else if (dest.ip.IsV4()) {
    out.push_back(0x01);
    out.append(reinterpret_cast<const char*>(dest.ip.bytes().data()), 4);
  } else {
    out.push_back(0x04);
    out.append(reinterpret_cast<const char*>(dest.ip.bytes().data()), 16);
  }
  out.push_back(static_cast<char>(dest.port >> 8));
  out.push_back(static_cast<char>(dest.port & 0xFF));
  return out;
}

}  // namespace quilo::datapath
