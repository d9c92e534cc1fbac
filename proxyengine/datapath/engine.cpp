#include "proxyengine/datapath/engine.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "base/event.h"
#include "base/once.h"
#include "base/scope_guard.h"
#include "platform/netif/netif.h"
#include "proxyengine/datapath/dns.h"
#include "proxyengine/datapath/sniff.h"
#include "proxyengine/datapath/stack_system.h"
#include "proxyengine/datapath/udp_nat.h"

namespace quilo::datapath {
namespace {

// The TUN's queues, one reading thread each: one for every four processors, at most four, so
// that several flows are read side by side without the threads outnumbering the machine.
uint32_t tunQueues() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<uint32_t>(cpus / 4, 1, 4);
}

// True for the destinations the rule condition ip_is_private matches.
bool isPrivateDestination(const base::IpAddress& address) {
  base::IpAddress ip = address.Unmap();
  return ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocal() || ip.IsUnspecified();
}

// How long a new connection may take to reach its destination through an outbound.
constexpr auto kDialTimeout = std::chrono::seconds(15);
// How long sniffing waits for the client's first bytes (protocols where the server speaks
// first send nothing).
constexpr auto kSniffWait = std::chrono::milliseconds(300);
constexpr size_t kSniffBytes = 8 * 1024;
constexpr size_t kMaxDnsInFlight = 256;
// Connections dialled as their SYN arrives, while the TUN side's handshake is still going on;
// beyond these, a connection is dialled once accepted. A SYN that is never accepted (the client
// gave up) leaves its dialled connection open this long after the dial.
constexpr size_t kMaxEarly = 64;
constexpr auto kEarlyAcceptWait = std::chrono::seconds(3);
constexpr int kMaxDetourDepth = 8;
// Threads kept parked for the next connections, and started with the engine (a connection
// takes two).
constexpr size_t kParkedThreads = 16;
constexpr size_t kPrestartedThreads = 4;

base::Error configError(const std::string& what) {
  return base::Wrap(ErrEngineConfig, what + ": %w");
}

struct Decision {
  bool hijack_dns = false;
  Outbound* outbound = nullptr;
};

class EngineImpl : public Engine, public StackHandler {
  using FlowKey = std::pair<Endpoint, Endpoint>;  // (client, destination)
  // A connection dialled at its SYN, waiting for its accepted side.
  struct Early {
    base::Event accepted;  // conn and release are set
    std::unique_ptr<SocketStream> conn;
    std::function<void()> release;
  };

 public:
  EngineImpl(RunConfig cfg, Environment env) : cfg_(std::move(cfg)), env_(std::move(env)) {}
  ~EngineImpl() override { CloseAndWait(); }

  base::Error Begin(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    if (base::Error err = validate()) return err;
    if (auto s = ParseStrategy(cfg_.dns_strategy)) {
      strategy_ = *s;
    } else {
      return configError(s.error().Text());
    }
    if (cfg_.auto_detect_interface) {
      auto m = netif::DefaultRouteMonitor::Start();
      if (!m) return base::Wrap(m.error(), "default interface monitor: %w");
      monitor_ = std::move(*m);
    }
    for (OutboundConfig& o : cfg_.outbounds) {
      auto out = makeOutbound(o);
      if (!out) return out.error();
      outbounds_[o.tag] = std::move(*out);
    }
    // The engine's own lookups leave on sockets pinned like its connections: through the tunnel
    // they would be hijacked to a DNS server behind the very outbound they resolve.
    base::SocketHook pin;
    if (monitor_) pin = [this](int fd) { return pinSocket(fd); };
    own_resolver_ = NewLocalDns(env_.resolver, pin);
    for (const DnsServerConfig& d : cfg_.dns_servers) {
      if (d.type == config::DNSServerType::kLocal) {
        dns_[d.tag] = NewLocalDns(env_.resolver, pin);
      } else {
        Outbound* detour = outbounds_[d.detour.empty() ? finalTag() : d.detour].get();
        dns_[d.tag] = NewHttpsDns({d.server, d.port, d.path}, detour, env_.roots,
                                  [this](const base::Context& c, const std::string& name) {
                                    return resolveServer(c, name);
                                  });
      }
    }
    if (!cfg_.dns_servers.empty()) {
      std::string final = cfg_.dns_final.empty() ? cfg_.dns_servers[0].tag : cfg_.dns_final;
      dns_router_ = std::make_unique<DnsRouter>(dns_[final].get(), strategy_);
    }
    if (!cfg_.default_domain_resolver.empty()) {
      domain_resolver_ = dns_[cfg_.default_domain_resolver].get();
    }
    if (cfg_.tun) {
      tun::Options t;
      t.name = cfg_.tun->name;
      t.addresses = cfg_.tun->addresses;
      t.mtu = cfg_.tun->mtu;
      t.auto_route = cfg_.tun->auto_route;
      t.route_exclude = cfg_.tun->route_exclude;
      t.table = env_.route_table;
      t.rule_priority = env_.rule_priority;
      t.offload = true;
      t.queues = tunQueues();
      // The table and the rule priorities are this engine's own: rules there are what an engine
      // of an earlier service process left when it was killed, and would block the new ones.
      if (base::Error err = tun::RemoveLeftoverRules(t)) return err;
      auto created = tun::Tun::Create(t);
      if (!created) return created.error();
      tun_ = std::move(*created);
      auto udp = UdpNat::Start(ctx_, [this](const Endpoint& from, const Endpoint& to,
                                            std::span<const uint8_t> payload) {
        stack_->WriteUdp(from, to, payload);
      });
      if (!udp) return udp.error();
      udp_ = std::move(*udp);
      auto stack = SystemStack::Start(*tun_, *this);
      if (!stack) return stack.error();
      stack_ = std::move(*stack);
    }
    return {};
  }

  base::Error CloseAndWait() override {
    return close_.Do([this] { return closeAll(); });
  }

  uint32_t TunIndex() const override { return tun_ ? tun_->index() : 0; }

  EngineStats Stats() const override {
    EngineStats s;
    if (stack_) s.tcp_sessions = stack_->Sessions();
    if (udp_) s.udp_associations = udp_->Flows();
    std::lock_guard lock(conns_mu_);
    s.connections = conns_.size();
    return s;
  }

  // Dials the connection's outbound while the TUN side's handshake goes on, when the rules can
  // decide without the client's first bytes: the dial no longer waits for the handshake, the
  // accept and a worker's wake-up before it starts.
  void TcpOpening(const Endpoint& client, const Endpoint& dest) override {
    bool needs_sniff = false;
    static const Sniffed kNone;
    Decision d = decide(client, dest, true, [&]() -> const Sniffed& {
      needs_sniff = true;
      return kNone;
    });
    if (needs_sniff || d.hijack_dns || d.outbound == nullptr) return;
    auto early = std::make_shared<Early>();
    const FlowKey key{client, dest};
    {
      std::lock_guard lock(early_mu_);
      if (early_.size() >= kMaxEarly || !early_.emplace(key, early).second) return;
    }
    if (!tasks_.Go([this, early, key, out = d.outbound] { serveEarly(early, key, *out); })) {
      std::lock_guard lock(early_mu_);
      auto it = early_.find(key);
      if (it != early_.end() && it->second == early) early_.erase(it);
    }
  }

  void HandleTcp(std::unique_ptr<SocketStream> conn, const Endpoint& client, const Endpoint& dest,
                 std::function<void()> release) override {
    {
      // A connection dialled at its SYN takes its accepted side here.
      std::lock_guard lock(early_mu_);
      auto it = early_.find(FlowKey{client, dest});
      if (it != early_.end()) {
        std::shared_ptr<Early> early = std::move(it->second);
        early_.erase(it);
        early->conn = std::move(conn);
        early->release = std::move(release);
        early->accepted.Set();
        return;
      }
    }
    auto shared = std::shared_ptr<SocketStream>(std::move(conn));
    bool started = tasks_.Go([this, shared, client, dest, release] {
      base::ScopeGuard done([&release] { release(); });
      serveTcp(*shared, client, dest);
    });
    if (!started) release();
  }

  void HandleUdp(const Endpoint& client, const Endpoint& dest,
                 std::span<const uint8_t> payload) override {
    Sniffed sniffed;
    bool sniffed_done = false;
    Decision d = decide(client, dest, false, [&]() -> const Sniffed& {
      if (!sniffed_done) sniffed = SniffDatagram(payload);
      sniffed_done = true;
      return sniffed;
    });
    if (d.hijack_dns) {
      if (!dns_router_ || dns_inflight_.load() >= kMaxDnsInFlight) return;
      ++dns_inflight_;
      std::vector<uint8_t> query(payload.begin(), payload.end());
      if (!tasks_.Go([this, client, dest, query = std::move(query)] {
            auto [qctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), kDialTimeout);
            auto answer = dns_router_->Answer(qctx, query);
            cancel();
            if (answer) stack_->WriteUdp(dest, client, *answer);
            --dns_inflight_;
          })) {
        --dns_inflight_;
      }
      return;
    }
    if (d.outbound == nullptr) return;
    // A datagram that cannot be sent is dropped, as the network would.
    udp_->Send(*d.outbound, client, dest, payload);
  }

 private:
  std::string finalTag() const {
    if (!cfg_.final_outbound.empty()) return cfg_.final_outbound;
    return cfg_.outbounds.empty() ? std::string() : cfg_.outbounds[0].tag;
  }

  base::Error validate() {
    std::set<std::string> tags;
    for (const OutboundConfig& o : cfg_.outbounds) {
      if (auto* u = std::get_if<UnsupportedSettings>(&o.settings)) {
        return base::Wrap(ErrUnsupported, "outbound type \"" + o.type + "\"" +
                                              (u->reason.empty() ? "" : " (" + u->reason + ")") +
                                              ": %w");
      }
      if (o.tag.empty()) return configError("outbound of type \"" + o.type + "\" has no tag");
      if (!tags.insert(o.tag).second) return configError("duplicate outbound tag \"" + o.tag + "\"");
    }
    if (cfg_.outbounds.empty()) return configError("no outbound");
    for (const OutboundConfig& o : cfg_.outbounds) {
      std::string at = o.tag;
      for (int depth = 0; !at.empty(); ++depth) {
        if (depth > kMaxDetourDepth) return configError("detour loop at \"" + o.tag + "\"");
        auto it = std::find_if(cfg_.outbounds.begin(), cfg_.outbounds.end(),
                               [&](const OutboundConfig& x) { return x.tag == at; });
        if (it == cfg_.outbounds.end()) return configError("unknown detour \"" + at + "\"");
        at = it->detour;
      }
    }
    if (tags.count(finalTag()) == 0) return configError("unknown final outbound \"" + finalTag() + "\"");
    for (const RuleConfig& r : cfg_.rules) {
      if (r.action != config::RuleAction::kRoute) continue;
      if (tags.count(r.outbound) == 0) return configError("rule names unknown outbound \"" + r.outbound + "\"");
    }
    std::set<std::string> dns_tags;
    for (const DnsServerConfig& d : cfg_.dns_servers) {
      if (!dns_tags.insert(d.tag).second) return configError("duplicate dns server tag \"" + d.tag + "\"");
      if (d.type == config::DNSServerType::kHTTPS) {
        if (d.server.empty()) return configError("dns server \"" + d.tag + "\" has no address");
        std::string detour = d.detour.empty() ? finalTag() : d.detour;
        if (tags.count(detour) == 0) return configError("dns server detour \"" + detour + "\" unknown");
      }
    }
    if (!cfg_.dns_final.empty() && dns_tags.count(cfg_.dns_final) == 0) {
      return configError("unknown dns final \"" + cfg_.dns_final + "\"");
    }
    if (!cfg_.default_domain_resolver.empty() && dns_tags.count(cfg_.default_domain_resolver) == 0) {
      return configError("unknown default domain resolver \"" + cfg_.default_domain_resolver + "\"");
    }
    if (cfg_.tun) {
      if (cfg_.tun->name.empty()) return configError("tun inbound has no interface name");
    }
    return {};
  }

  SocketOptions socketOptions() const {
    SocketOptions o;
    if (monitor_) {
      o.pin_required = true;
      if (auto d = monitor_->Current()) o.bind_interface = d->index;
    }
    return o;
  }

  // Pins one of the engine's own sockets to the default interface; ErrNoInterface when there
  // is none (the socket would otherwise be routed into the tunnel).
  base::Error pinSocket(int fd) const {
    SocketOptions o = socketOptions();
    if (o.bind_interface == 0) return o.pin_required ? ErrNoInterface : base::Error();
    return netif::BindSocketToInterface(fd, o.bind_interface);
  }

  base::Result<std::vector<base::IpAddress>> resolveServer(const base::Context& ctx,
                                                           const std::string& name) {
    if (auto ip = base::IpAddress::Parse(name)) return std::vector<base::IpAddress>{*ip};
    // A lookup that needs another server name looked up first on the same thread goes through a
    // resolver behind an outbound that needs a name itself: it would recurse without end.
    thread_local bool resolving = false;
    if (resolving) {
      return base::Fail(
          base::Wrap(ErrDns, "looking up " + name + " needs the lookup it serves: %w"));
    }
    resolving = true;
    base::ScopeGuard done([] { resolving = false; });
    base::Resolver::Want want = strategy_ == Strategy::kV4Only   ? base::Resolver::Want::kV4
                                : strategy_ == Strategy::kV6Only ? base::Resolver::Want::kV6
                                                                 : base::Resolver::Want::kAny;
    DnsServer* r = domain_resolver_ != nullptr ? domain_resolver_ : own_resolver_.get();
    return r->Lookup(ctx, name, want);
  }

  DialEnv dialEnv(const OutboundConfig& o) {
    DialEnv env;
    env.roots = env_.roots;
    env.socket_options = [this] { return socketOptions(); };
    env.resolve = [this](const base::Context& c, const std::string& name) {
      return resolveServer(c, name);
    };
    std::string detour = o.detour;
    env.detoured = !detour.empty();
    env.dial = [this, detour](const base::Context& c,
                              const Destination& dest) -> base::Result<std::unique_ptr<Stream>> {
      if (!detour.empty()) return outbounds_.at(detour)->Dial(c, dest);
      std::vector<base::IpAddress> ips;
      if (dest.ip.valid()) {
        ips.push_back(dest.ip);
      } else {
        auto r = resolveServer(c, dest.domain);
        if (!r) return base::Fail(r.error());
        ips = std::move(*r);
      }
      std::vector<base::Error> errs;
      for (const base::IpAddress& ip : ips) {
        auto conn = DialTcp(c, ip, dest.port, socketOptions());
        if (conn) return conn;
        errs.push_back(conn.error());
        if (c.Done()) break;
      }
      return base::Fail(base::Wrap(base::Join(std::move(errs)), "dial " + dest.String() + ": %w"));
    };
    return env;
  }

  // The transport an outbound's settings name, made through the environment's maker and kept
  // for the close; null when they name none.
  base::Result<std::shared_ptr<StreamTransport>> makeTransport(
      const std::optional<TransportSettings>& t, const ServerAddress& server,
      const TlsOutboundSettings& tls) {
    if (!t) return std::shared_ptr<StreamTransport>();
    std::string type(json::EnumName(t->type));
    if (!env_.transports) {
      return base::Fail(base::Wrap(ErrUnsupported, "transport \"" + type + "\": %w"));
    }
    TransportTarget target{tls.server_name.empty() ? server.server : tls.server_name, server.port,
                           tls.enabled};
    auto made = env_.transports(*t, target);
    if (!made) return base::Fail(base::Wrap(made.error(), "transport \"" + type + "\": %w"));
    transports_.push_back(*made);
    return made;
  }

  // The outbound's transport, for the settings that carry one.
  template <typename T>
  base::Error setTransport(const T& s, DialEnv& env) {
    if constexpr (requires { s.transport; }) {
      auto t = makeTransport(s.transport, s.server, s.tls);
      if (!t) return t.error();
      env.transport = std::move(*t);
    }
    return {};
  }

  base::Result<std::unique_ptr<Outbound>> makeOutbound(OutboundConfig& o) {
    DialEnv env = dialEnv(o);
    if (base::Error err = std::visit([&](auto& s) { return setTransport(s, env); }, o.settings)) {
      return base::Fail(err);
    }
    return std::visit(
        [&](auto& s) -> base::Result<std::unique_ptr<Outbound>> {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, DirectSettings>) {
            return NewDirect(o.tag, std::move(env));
          } else if constexpr (std::is_same_v<T, SocksSettings>) {
            return NewSocks(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, HttpSettings>) {
            return NewHttp(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, ShadowsocksSettings>) {
            return NewShadowsocks(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, TrojanSettings>) {
            return NewTrojan(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, VlessSettings>) {
            return NewVless(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, AnyTlsSettings>) {
            AnyTlsSettings a = s;
            if (a.clock == nullptr) a.clock = env_.clock;
            return NewAnyTls(o.tag, std::move(a), std::move(env));
          } else if constexpr (std::is_same_v<T, ShadowTlsSettings>) {
            return NewShadowTls(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, SnellSettings>) {
            return NewSnell(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, NaiveSettings>) {
            if (!env_.naive) {
              return base::Fail(base::Wrap(ErrUnsupported, "outbound type \"naive\": %w"));
            }
            return env_.naive(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, VmessSettings>) {
            return NewVmess(o.tag, s, std::move(env));
          } else if constexpr (std::is_same_v<T, Hysteria2Settings>) {
            if (!env_.hysteria2) {
              return base::Fail(base::Wrap(ErrUnsupported, "outbound type \"hysteria2\": %w"));
            }
            Hysteria2Settings h = s;
            if (h.clock == nullptr) h.clock = env_.clock;
            return env_.hysteria2(o.tag, std::move(h), std::move(env));
          } else if constexpr (std::is_same_v<T, TuicSettings>) {
            TuicSettings t = s;
            if (t.clock == nullptr) t.clock = env_.clock;
            return NewTuic(o.tag, std::move(t), std::move(env));
          } else {
            return base::Fail(base::Wrap(ErrUnsupported, "outbound type \"" + o.type + "\": %w"));
          }
        },
        o.settings);
  }

  // The rules' decision for a connection or datagram to dest. sniff is called only when a rule
  // after a "sniff" action could match and looks at what sniffing finds, so a connection is not
  // held for its first bytes when they cannot change the outcome.
  template <typename SniffFn>
  Decision decide(const Endpoint& /*client*/, const Endpoint& dest, bool tcp, SniffFn&& sniff) {
    const Sniffed* sniffed = nullptr;
    bool sniffing = false;
    static const Sniffed kNone;
    for (const RuleConfig& r : cfg_.rules) {
      if (r.action == config::RuleAction::kSniff) {
        sniffing = true;
        continue;
      }
      if (r.ip_is_private && !isPrivateDestination(dest.ip)) continue;
      if (!r.ip_cidr.empty() &&
          std::none_of(r.ip_cidr.begin(), r.ip_cidr.end(),
                       [&](const base::IpPrefix& p) { return p.Contains(dest.ip.Unmap()); })) {
        continue;
      }
      if (!r.protocol.empty() &&
          std::none_of(r.protocol.begin(), r.protocol.end(),
                       [&](const std::string& p) { return SniffCanFind(p, tcp, dest.port); })) {
        continue;
      }
      if (sniffing && sniffed == nullptr && (!r.protocol.empty() || !r.domain.empty())) {
        sniffed = &sniff();
      }
      const Sniffed& s = sniffed != nullptr ? *sniffed : kNone;
      if (!r.protocol.empty() &&
          std::find(r.protocol.begin(), r.protocol.end(), s.protocol) == r.protocol.end()) {
        continue;
      }
      if (!r.domain.empty() &&
          (s.domain.empty() ||
           std::none_of(r.domain.begin(), r.domain.end(), [&](const std::string& d) {
             return d.size() == s.domain.size() &&
                    std::equal(d.begin(), d.end(), s.domain.begin(),
                               [](char a, char b) { return base::AsciiToLower(a) == b; });
           }))) {
        continue;
      }
      if (r.action == config::RuleAction::kHijackDns) return Decision{true, nullptr};
      return Decision{false, outbounds_.at(r.outbound).get()};
    }
    return Decision{false, outbounds_.at(finalTag()).get()};
  }

  // Registers a stream to be aborted when the engine closes; false when it is closing already.
  bool track(Stream* s) {
    std::lock_guard lock(conns_mu_);
    if (closing_) return false;
    conns_.insert(s);
    return true;
  }
  void untrack(Stream* s) {
    std::lock_guard lock(conns_mu_);
    conns_.erase(s);
  }

  // The client's first bytes, looked at without taking them.
  Sniffed sniffTcp(SocketStream& conn, uint16_t port) {
    if (!conn.conn().WaitReadable(ctx_, kSniffWait)) return {};
    std::vector<uint8_t> buf(kSniffBytes);
    size_t n = conn.conn().Peek(buf);
    if (n == 0) return {};
    return SniffStream(std::span<const uint8_t>(buf.data(), n), port);
  }

  void serveTcp(SocketStream& conn, const Endpoint& client, const Endpoint& dest) {
    // Each stream stays in the set that close aborts for as long as it is served.
    if (!track(&conn)) return;
    base::ScopeGuard untrack_conn([&] { untrack(&conn); });
    Sniffed sniffed;
    bool sniffed_done = false;
    Decision d = decide(client, dest, true, [&]() -> const Sniffed& {
      if (!sniffed_done) sniffed = sniffTcp(conn, dest.port);
      sniffed_done = true;
      return sniffed;
    });
    if (d.hijack_dns) {
      serveDnsTcp(conn);
      return;
    }
    if (d.outbound == nullptr) return;
    auto remote = dial(*d.outbound, dest);
    if (!remote) return;  // the client sees its connection closed
    relay(conn, **remote);
  }

  base::Result<std::unique_ptr<Stream>> dial(Outbound& outbound, const Endpoint& dest) {
    auto [dctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), kDialTimeout);
    Destination to;
    to.ip = dest.ip;
    to.port = dest.port;
    auto remote = outbound.Dial(dctx, to);
    cancel();
    return remote;
  }

  // Copies between the client's connection (tracked already) and remote until both end.
  void relay(SocketStream& conn, Stream& remote) {
    if (!track(&remote)) return;
    base::ScopeGuard untrack_remote([&] { untrack(&remote); });
    Relay(conn, remote, tasks_);
  }

  // A connection dialled at its SYN: the dial, then its accepted side from HandleTcp, then the
  // relay. A failed dial still waits for the accepted side, to close it (as serveTcp does) rather
  // than have it dialled a second time.
  void serveEarly(const std::shared_ptr<Early>& early, const FlowKey& key, Outbound& outbound) {
    auto remote = dial(outbound, key.second);
    {
      auto [actx, cancel] = base::WithTimeout(ctx_, early_clock_, kEarlyAcceptWait);
      (void)early->accepted.Wait(actx);
      cancel();
    }
    std::unique_ptr<SocketStream> conn;
    std::function<void()> release;
    {
      std::lock_guard lock(early_mu_);
      auto it = early_.find(key);
      // Not accepted in time: a later accept is served as any other connection.
      if (it != early_.end() && it->second == early) early_.erase(it);
      conn = std::move(early->conn);
      release = std::move(early->release);
    }
    if (!conn) return;
    base::ScopeGuard done([&release] { release(); });
    if (!track(conn.get())) return;
    base::ScopeGuard untrack_conn([&] { untrack(conn.get()); });
    if (!remote) return;
    relay(*conn, **remote);
  }

  void serveDnsTcp(SocketStream& conn) {
    if (!dns_router_) return;
    for (;;) {
      uint8_t len[2];
      if (conn.ReadFull(len)) return;
      std::vector<uint8_t> query(static_cast<size_t>(len[0] << 8 | len[1]));
      if (query.empty() || conn.ReadFull(query)) return;
      auto [qctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), kDialTimeout);
      auto answer = dns_router_->Answer(qctx, query);
      cancel();
      if (!answer) return;
      std::vector<uint8_t> out{static_cast<uint8_t>(answer->size() >> 8),
                               static_cast<uint8_t>(answer->size())};
      out.insert(out.end(), answer->begin(), answer->end());
      if (conn.Write(out)) return;
    }
  }

  base::Error closeAll() {
    std::vector<base::Error> errs;
    cancel_();
    if (stack_) stack_->Close();
    if (udp_) udp_->Close();
    {
      std::lock_guard lock(conns_mu_);
      closing_ = true;
      for (Stream* s : conns_) s->Abort();
    }
    tasks_.Close();
    tasks_.Wait();
    for (const auto& t : transports_) t->Close();
    if (monitor_) {
      if (base::Error err = monitor_->Close()) errs.push_back(err);
    }
    stack_.reset();
    udp_.reset();
    if (tun_) {
      if (base::Error err = tun_->Close()) errs.push_back(err);
    }
    base::Error err = base::Join(std::move(errs));
    return err ? base::Join({ErrEngineClose, err}) : base::Error();
  }

  RunConfig cfg_;
  Environment env_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  Strategy strategy_ = Strategy::kAsIs;
  std::unique_ptr<netif::DefaultRouteMonitor> monitor_;
  std::map<std::string, std::unique_ptr<Outbound>> outbounds_;
  std::vector<std::shared_ptr<StreamTransport>> transports_;  // the outbounds' transports
  std::unique_ptr<DnsServer> own_resolver_;  // server names without a default domain resolver
  std::map<std::string, std::unique_ptr<DnsServer>> dns_;
  std::unique_ptr<DnsRouter> dns_router_;
  DnsServer* domain_resolver_ = nullptr;
  std::unique_ptr<tun::Tun> tun_;
  std::unique_ptr<UdpNat> udp_;
  std::unique_ptr<SystemStack> stack_;
  // A connection's task and its relay's second direction, and hijacked DNS queries; a few
  // threads wait from the start, so that the first connections need not make theirs.
  WorkerPool tasks_{{.keep_idle = kParkedThreads, .prestart = kPrestartedThreads}};
  std::atomic<size_t> dns_inflight_{0};
  base::Clock& early_clock_ = env_.clock != nullptr ? *env_.clock : base::RealClock();
  std::mutex early_mu_;  // guards early_ and the hand-over of an accepted side
  std::map<FlowKey, std::shared_ptr<Early>> early_;
  mutable std::mutex conns_mu_;
  std::set<Stream*> conns_;
  bool closing_ = false;
  base::Once<base::Error> close_{ErrEngineClose};
};

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::Start(const base::Context& ctx, RunConfig config,
                                                    Environment env) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  auto e = std::make_unique<EngineImpl>(std::move(config), std::move(env));
  if (base::Error err = e->Begin(ctx)) {
    base::Error close = e->CloseAndWait();
    return base::Fail(close ? base::Join({err, close}) : err);
  }
  return std::unique_ptr<Engine>(std::move(e));
}

}  // namespace quilo::datapath
