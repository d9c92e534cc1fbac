/*
 * Shared helpers the outbounds use to reach their servers. DialServer is the main path: the
 * address is resolved through ServerAddressCache, its IPs are dialled in turn, TLS or Reality is
 * run on the connection, and env's stream transport, when set, wraps the result. The cache is the
 * state that dials share; a dial that fails at the kept addresses empties it for the next one. The
 * rest are default answers for optional outbound methods, pinned UDP sockets, and conversions to
 * and from the SOCKS5 address form.
 */
#include "proxyengine/datapath/outbound.h"

#include "base/scope_guard.h"

namespace quilo::datapath {

base::Result<std::unique_ptr<PacketConn>> Outbound::ListenPacket(const base::Context&,
                                                                  const Destination&) {
  return base::Fail(base::Wrap(ErrNoUdp, "outbound \"" + tag() + "\": %w"));
}

std::span<uint8_t> DatagramReadBuffer() {
  // Allocated and zeroed on a thread's first call, then reused. A UDP length field has 16 bits, so
  // no datagram is larger than this.
  thread_local std::vector<uint8_t> buf(65536);
  return buf;
}

// A conn overrides the read that suits its kind; this default and the one in Receive turn a call
// to the wrong one into an error.
base::Result<std::optional<Datagram>> PacketConn::ReadFrom() {
  return base::Fail(base::Wrap(ErrProtocol, "%w: a stream-carried udp channel is not polled"));
}

base::Result<Datagram> PacketConn::Receive() {
  return base::Fail(base::Wrap(ErrProtocol, "%w: a datagram socket is polled, not received"));
}

base::Result<socket::UdpSocket> OpenEngineUdp(const DialEnv& env) {
  return OpenEngineUdp(env.socket_options ? env.socket_options() : SocketOptions{});
}

base::Result<socket::UdpSocket> OpenEngineUdp(const SocketOptions& options) {
  // Fails rather than opening an unpinned socket, whose traffic could leave by a different
  // interface. Index 0 means that no interface is known.
  if (options.pin_required && options.bind_interface == 0) return base::Fail(ErrNoInterface);
  return socket::UdpSocket::OpenDualStack(options.bind_interface);
}

base::Result<std::vector<base::IpAddress>> ServerAddressCache::Get(const base::Context& ctx,
                                                                   const std::string& name,
                                                                   const ResolveFn& resolve) {
  std::unique_lock lock(mu_);
  // Checked again after each wait: the lookup that ended may have failed or been for another name,
  // as one name is kept at a time. The waiter then either takes the kept addresses or becomes the
  // next to look up.
  for (;;) {
    if (!name_.empty() && name_ == name) return ips_;
    if (!looking_) break;
    // This thread's own lookup has come back here through resolve. Waiting would deadlock, since
    // the lookup it waits for cannot end until this call returns.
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
    // Runs on every way out of this block, an exception from resolve included; otherwise looking_
    // would stay set and waiters would sleep on. It fires after the addresses are stored, so woken
    // threads find them.
    base::ScopeGuard ended([this] {
      std::lock_guard relock(mu_);
      looking_ = false;
      looker_ = {};
      done_.notify_all();
    });
    r = resolve(ctx, name);
    // Failures and empty answers are not kept, so the next caller asks again. The inner lock is
    // released before the guard above takes the same mutex.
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
  // The name is compared because the cache may by now hold another server's addresses, which must
  // stay.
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
  // Sets either ip or domain, not both; dialServerAddress tells a literal from a name by whether
  // ip is valid.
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
  // An empty configured name falls back to the server's address text, so the handshake still has a
  // name to use.
  t.server_name = tls.server_name.empty() ? server.server : tls.server_name;
  t.insecure = tls.insecure;
  t.alpn = tls.alpn;
  t.roots = env.roots;
  t.fingerprint = tls.fingerprint;
  return t;
}

reality::Options ServerReality(const TlsOutboundSettings& tls, const ServerAddress& server) {
  reality::Options o;
  o.server_name = tls.server_name.empty() ? server.server : tls.server_name;
  o.alpn = tls.alpn;
  if (tls.reality) {
    o.public_key = tls.reality->public_key;
    o.short_id = tls.reality->short_id;
    o.fingerprint = tls.reality->fingerprint;
  }
  return o;
}

namespace {

// A connection to the server itself: a literal or a detoured dial as it is, a name at its kept
// addresses.
base::Result<std::unique_ptr<Stream>> dialServerAddress(const base::Context& ctx,
                                                        const DialEnv& env,
                                                        const ServerAddress& server) {
  const Destination dest = server.destination();
  // A detoured dial passes the name on unresolved, and without a resolver the dialer has to deal
  // with the name itself.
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
    // Once the context has ended, the remaining addresses would fail for the same reason.
    if (ctx.Done()) break;
  }
  // A dial given up with its context says nothing about the addresses.
  if (!ctx.Done() && env.server_addresses) env.server_addresses->Forget(server.server);
  return base::Fail(base::Join(std::move(errs)));
}

// A connection to the server with TLS done: what DialServer returns without a stream transport.
base::Result<std::unique_ptr<Stream>> dialServerTls(const base::Context& ctx, const DialEnv& env,
                                                    const ServerAddress& server,
                                                    const TlsOutboundSettings* tls,
                                                    const std::string& name) {
  auto conn = dialServerAddress(ctx, env, server);
  if (!conn) return base::Fail(base::Wrap(conn.error(), name));
  // Without enabled TLS the plain connection is the result, which a transport may still wrap.
  if (tls == nullptr || !tls->enabled) return conn;
  if (tls->reality) {
    auto r = RealityClient(ctx, std::move(*conn), ServerReality(*tls, server));
    if (!r) return base::Fail(base::Wrap(r.error(), name));
    return r;
  }
  TlsSettings settings = ServerTls(*tls, server, env);
  // A configured ALPN list wins; the transport's own is a fallback.
  if (settings.alpn.empty() && env.transport) settings.alpn = env.transport->Alpn();
  auto t = TlsClient(ctx, std::move(*conn), settings);
  if (!t) return base::Fail(base::Wrap(t.error(), name));
  return t;
}

}  // namespace

base::Result<std::unique_ptr<Stream>> DialServer(const base::Context& ctx, const DialEnv& env,
                                                 const ServerAddress& server,
                                                 const TlsOutboundSettings* tls,
                                                 std::string_view what) {
  // The name is a wrap format whose %w takes the cause, giving for example "trojan server host:
  // cause".
  std::string name = std::string(what) + " server " + server.server + ": %w";
  if (!env.transport) return dialServerTls(ctx, env, server, tls, name);
  auto s = env.transport->Open(ctx, [&](const base::Context& c) {
    // Passes the bare "%w" so that inner errors stay unnamed; the wrap below adds the server's
    // name once. The transport calls this for each connection it needs, with a context of its
    // choosing.
    return dialServerTls(c, env, server, tls, "%w");
  });
  if (!s) return base::Fail(base::Wrap(s.error(), name));
  return s;
}

base::Error Handshake(const base::Context& ctx, Stream& s,
                      const std::function<base::Error()>& fn) {
  base::Error err;
  {
    // The inner scope ends the guard before the context is read below, so the abort watch does not
    // outlast the handshake.
    AbortOnDone guard(ctx, &s);
    err = fn();
  }
  // Even if fn succeeded, an ended context makes this a failure, because the stream may have been
  // aborted in the meantime.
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
  // Later errors do not replace the first one, which is the cause worth reporting.
  if (!n && !err_) err_ = n.error();
  return n;
}

base::Error SocksStreamReader::Failure(const base::Error& parse_error) const {
  // A broken stream also makes the address parser fail, so the read error takes precedence over
  // what the parser said.
  if (err_) return err_;
  return base::Wrap(ErrProtocol, "%w: " + parse_error.Text());
}

}  // namespace quilo::datapath
