/*
 * Turns a configured server into a dial destination and TLS settings, and encodes a target address
 * for the wire. A server that doesn't parse as an IP address is kept as a domain.
 */
#include "platform/proxyengine/run/outbound.h"

namespace quilo::run {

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

}  // namespace quilo::run
