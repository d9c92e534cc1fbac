#include "proxyengine/datapath/outbound.h"

#include <cstring>

#include "base/scope_guard.h"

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

base::Result<std::vector<base::IpAddress>> ServerAddressCache::Get(const base::Context& ctx,
                                                                   const std::string& name,
                                                                   const ResolveFn& resolve) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!name_.empty() && name_ == name) return ips_;
    if (!looking_) break;
    if (looker_ == std::this_thread::get_id()) {
      lock.unlock();
      return resolve(ctx, name);
    }
    done_.wait(lock);
  }
  looking_ = true;
  looker_ = std::this_thread::get_id();
  lock.unlock();
  base::Result<std::vector<base::IpAddress>> r = base::Fail(ErrDial);
  {
    base::ScopeGuard ended([this] {
      std::lock_guard relock(mu_);
      looking_ = false;
      looker_ = {};
      done_.notify_all();
    });
    r = resolve(ctx, name);
    if (r && !r->empty()) {
      std::lock_guard relock(mu_);
      name_ = name;
      ips_ = *r;
    }
  }
  return r;
}

void ServerAddressCache::Forget(const std::string& name) {
  std::lock_guard lock(mu_);
  if (name_ == name) {
    name_.clear();
    ips_.clear();
  }
}

base::Result<std::vector<base::IpAddress>> ResolveServer(const base::Context& ctx,
                                                         const DialEnv& env,
                                                         const ServerAddress& server) {
  if (auto ip = base::IpAddress::Parse(server.server)) return std::vector<base::IpAddress>{*ip};
  auto r = env.server_addresses ? env.server_addresses->Get(ctx, server.server, env.resolve)
                                : env.resolve(ctx, server.server);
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

namespace {

// A connection to the server itself: a literal or a detoured dial as it is, a name at its kept
// addresses.
base::Result<std::unique_ptr<Stream>> dialServerAddress(const base::Context& ctx,
                                                        const DialEnv& env,
                                                        const ServerAddress& server) {
  const Destination dest = server.destination();
  if (dest.ip.valid() || env.detoured || !env.resolve) return env.dial(ctx, dest);
  auto ips = ResolveServer(ctx, env, server);
  if (!ips) return base::Fail(ips.error());
  std::vector<base::Error> errs;
  for (const base::IpAddress& ip : *ips) {
    Destination at;
    at.ip = ip;
    at.port = server.port;
    auto conn = env.dial(ctx, at);
    if (conn) return conn;
    errs.push_back(conn.error());
    if (ctx.Done()) break;
  }
  // A dial given up with its context says nothing about the addresses.
  if (!ctx.Done() && env.server_addresses) env.server_addresses->Forget(server.server);
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace

base::Result<std::unique_ptr<Stream>> DialServer(const base::Context& ctx, const DialEnv& env,
                                                 const ServerAddress& server,
                                                 const TlsOutboundSettings* tls,
                                                 std::string_view what) {
  std::string name = std::string(what) + " server " + server.server + ": %w";
  auto conn = dialServerAddress(ctx, env, server);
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

std::optional<size_t> ParseSocksAddress(std::span<const uint8_t> in, Destination& out) {
  if (in.empty()) return std::nullopt;
  size_t at = 1;
  out = Destination{};
  switch (in[0]) {
    case 0x01:
      if (in.size() < 1 + 4 + 2) return std::nullopt;
      out.ip = base::IpAddress::V4({in[1], in[2], in[3], in[4]});
      at += 4;
      break;
    case 0x04: {
      if (in.size() < 1 + 16 + 2) return std::nullopt;
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), in.data() + 1, 16);
      out.ip = base::IpAddress::V6(b);
      at += 16;
      break;
    }
    case 0x03: {
      if (in.size() < 2) return std::nullopt;
      size_t n = in[1];
      if (n == 0 || in.size() < 2 + n + 2) return std::nullopt;
      out.domain.assign(reinterpret_cast<const char*>(in.data() + 2), n);
      at += 1 + n;
      break;
    }
    default:
      return std::nullopt;
  }
  out.port = static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
  return at + 2;
}

base::Result<Destination> ReadSocksAddress(Stream& s) {
  uint8_t buf[1 + 1 + 255 + 2];
  if (base::Error err = s.ReadFull(std::span<uint8_t>(buf, 1))) return base::Fail(err);
  size_t rest;
  switch (buf[0]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03:
      if (base::Error err = s.ReadFull(std::span<uint8_t>(buf + 1, 1))) return base::Fail(err);
      if (base::Error err = s.ReadFull(std::span<uint8_t>(buf + 2, buf[1] + 2u))) {
        return base::Fail(err);
      }
      rest = 0;
      break;
    default:
      return base::Fail(base::Wrap(ErrProtocol, "%w: bad address type"));
  }
  if (rest != 0) {
    if (base::Error err = s.ReadFull(std::span<uint8_t>(buf + 1, rest))) return base::Fail(err);
  }
  Destination d;
  if (!ParseSocksAddress(std::span<const uint8_t>(buf, sizeof(buf)), d)) {
    return base::Fail(base::Wrap(ErrProtocol, "%w: bad address"));
  }
  return d;
}

}  // namespace quilo::datapath
