/*
 * Turns parsed proxy options into the run form the engine takes, and owns the lifetime of one
 * engine built from them. FromOptions walks inbounds, DNS servers, rules and outbounds in that
 * order. A bad entry among the first three fails the whole conversion, while an outbound that
 * can't be run is kept under its tag with a reason in place of its settings. Instance is made by
 * New, brought up by Start and taken down by Close, CloseAndWait or the destructor. Start and the
 * closing calls may overlap: mu_ guards the flags and engine_, so an engine that comes up during a
 * close is still shut down.
 */
#include "proxyengine/datapath/instance.h"

#include <algorithm>

#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"
#include "proxyengine/snell/protocol.h"

namespace quilo::datapath {
namespace {

namespace pe = config;

// More parallel connections than this to one server only burden it.
constexpr int64_t kMaxNaiveConnections = 32;

// Writes *unsupported on failure and leaves it alone otherwise, so a reason the caller has already
// set survives a good TLS block. Absent or disabled TLS gives settings with enabled false, which
// callers test when their protocol requires TLS. On failure the settings come back partly filled,
// so the caller must look at the reason before using them.
TlsOutboundSettings tlsOf(const std::optional<pe::TLSOptions>& tls, std::string* unsupported) {
  TlsOutboundSettings t;
  if (!tls || !tls->enabled) return t;
  t.enabled = true;
  t.server_name = tls->server_name;
  t.insecure = tls->insecure;
  t.alpn = tls->alpn;
  // A fingerprint sends that browser's hello on the TLS 1.3 client of our own; an unknown one
  // refuses to start. Reality runs on the same client and sends its one browser-like hello.
  if (tls->utls && tls->utls->enabled && !(tls->reality && tls->reality->enabled)) {
    // An enabled utls block with no name means chrome, so a non-empty fingerprint here also tells
    // callers that utls was asked for. hysteria2Of relies on that.
    t.fingerprint = tls->utls->fingerprint.empty() ? "chrome" : tls->utls->fingerprint;
    if (!reality::ShapeOf(t.fingerprint)) {
      *unsupported = "utls fingerprint \"" + t.fingerprint + "\"";
      return t;
    }
  }
  if (tls->reality && tls->reality->enabled) {
    auto key = reality::ParsePublicKey(tls->reality->public_key);
    auto short_id = reality::ParseShortId(tls->reality->short_id);
    // Both values must parse before the reality settings are built. On failure t.reality stays
    // unset, and the reason alone marks the outbound as unusable.
    if (!key || !short_id) {
      *unsupported = "reality key or short id";
      return t;
    }
    RealityOutboundSettings r;
    r.public_key = *key;
    r.short_id = *short_id;
    // Here the name is passed on as written, with no chrome default and no ShapeOf check, unlike
    // the branch above.
    if (tls->utls) r.fingerprint = tls->utls->fingerprint;
    t.reality = std::move(r);
  }
  return t;
}

ServerAddress serverOf(const pe::ServerOptions& s) { return {s.server, s.server_port}; }

// QUIC runs with TLS only, and salamander is the one obfuscation there is.
Hysteria2Settings hysteria2Of(const pe::Hysteria2OutboundOptions& v, std::string* unsupported) {
  Hysteria2Settings h;
  h.server = serverOf(v);
  h.password = base::Secret(v.password);
  h.tls = tlsOf(v.tls, unsupported);
  // These checks run after tlsOf and overwrite its reason. An unknown fingerprint, for example,
  // ends up reported as "hysteria2 with utls or reality", because tlsOf stores the name before it
  // rejects it.
  if (!h.tls.enabled) *unsupported = "hysteria2 without tls";
  if (!h.tls.fingerprint.empty() || h.tls.reality) *unsupported = "hysteria2 with utls or reality";
  if (v.obfs && !v.obfs->type.empty()) {
    if (v.obfs->type != "salamander") {
      *unsupported = "hysteria2 obfs \"" + v.obfs->type + "\"";
    } else if (v.obfs->password.empty()) {
      *unsupported = "hysteria2 salamander without a password";
    }
    h.obfs_type = v.obfs->type;
    h.obfs_password = base::Secret(v.obfs->password);
  }
  return h;
}

// Converts one outbound and can't fail: trouble is collected in a local string while the variant
// is visited, and a non-empty string replaces the settings at the end. Type, tag and detour are
// kept either way, so the outbound can still be found by its tag. A new outbound type needs its
// own branch in the visitor, or it falls through to the last one.
OutboundConfig outboundOf(const pe::Outbound& o) {
  OutboundConfig out;
  out.type = o.type;
  out.tag = o.tag;
  // Server() gives null for options that hold no server, and the detour then keeps its default.
  if (const pe::ServerOptions* s = o.Server()) out.detour = s->detour;
  // Holds one reason, not a list: a later problem overwrites an earlier one. Both lambdas below
  // capture it by reference.
  std::string unsupported;
  // The run form of a transport; a type this engine has no transport for is unsupported.
  auto transport = [&](const std::optional<pe::TransportOptions>& t)
      -> std::optional<TransportSettings> {
    // A missing block and an empty type both mean no transport, which is not an error.
    if (!t || t->type.empty()) return std::nullopt;
    std::optional<TransportType> type = json::EnumValue<TransportType>(t->type);
    if (!type) {
      unsupported = "transport \"" + t->type + "\"";
      return std::nullopt;
    }
    return TransportSettings{*type, t->path, t->headers, t->host, t->service_name};
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, pe::DirectOutboundOptions>) {
          out.settings = DirectSettings{};
        } else if constexpr (std::is_same_v<T, pe::SocksOutboundOptions>) {
          if (!v.version.empty() && v.version != "5") unsupported = "socks version " + v.version;
          out.settings = SocksSettings{serverOf(v), v.username, base::Secret(v.password)};
        } else if constexpr (std::is_same_v<T, pe::HTTPOutboundOptions>) {
          out.settings = HttpSettings{serverOf(v), v.username, base::Secret(v.password),
                                      tlsOf(v.tls, &unsupported)};
        } else if constexpr (std::is_same_v<T, pe::ShadowsocksOutboundOptions>) {
          out.settings = ShadowsocksSettings{serverOf(v), v.method, base::Secret(v.password)};
        } else if constexpr (std::is_same_v<T, pe::TrojanOutboundOptions>) {
          out.settings = TrojanSettings{serverOf(v), base::Secret(v.password),
                                        tlsOf(v.tls, &unsupported), transport(v.transport)};
        } else if constexpr (std::is_same_v<T, pe::VLESSOutboundOptions>) {
          out.settings = VlessSettings{serverOf(v), v.uuid, v.flow, tlsOf(v.tls, &unsupported),
                                       transport(v.transport)};
        } else if constexpr (std::is_same_v<T, pe::VMessOutboundOptions>) {
          VmessSettings vm{serverOf(v), v.uuid, v.alter_id, v.security,
                           tlsOf(v.tls, &unsupported), transport(v.transport)};
          // The check needs the finished settings, so it runs on vm before the move. Its reason
          // replaces one left by tlsOf or transport.
          if (std::string why = VmessUnsupported(vm); !why.empty()) unsupported = why;
          out.settings = std::move(vm);
        } else if constexpr (std::is_same_v<T, pe::NaiveOutboundOptions>) {
          // Naive over QUIC needs HTTP/3, which this engine does not speak yet.
          if (v.quic) unsupported = "naive over quic";
          if (!v.tls || !v.tls->enabled) unsupported = "naive without tls";
          // The clamp keeps the count within 1 to 32: an unset 0 becomes 1, and 100 becomes 32. It
          // runs on the 64-bit value, so the cast to int can't lose anything.
          out.settings = NaiveSettings{serverOf(v),
                                       v.username,
                                       base::Secret(v.password),
                                       static_cast<int>(std::clamp<int64_t>(
                                           v.insecure_concurrency, 1, kMaxNaiveConnections)),
                                       v.extra_headers,
                                       tlsOf(v.tls, &unsupported)};
        } else if constexpr (std::is_same_v<T, pe::TUICOutboundOptions>) {
          TuicSettings t;
          t.server = serverOf(v);
          t.uuid = v.uuid;
          t.password = base::Secret(v.password);
          t.tls = tlsOf(v.tls, &unsupported);
          if (!t.tls.enabled) unsupported = "tuic without tls";
          // Validation admits only these names; empty means the defaults.
          if (!v.congestion_control.empty()) {
            auto cc = json::EnumValue<quic::Congestion>(v.congestion_control);
            if (!cc) unsupported = "tuic congestion_control \"" + v.congestion_control + "\"";
            else t.congestion = *cc;
          }
          if (!v.udp_relay_mode.empty()) {
            auto mode = json::EnumValue<TuicUdpRelay>(v.udp_relay_mode);
            if (!mode) unsupported = "tuic udp_relay_mode \"" + v.udp_relay_mode + "\"";
            else t.udp_relay = *mode;
          }
          out.settings = std::move(t);
        } else if constexpr (std::is_same_v<T, pe::AnyTLSOutboundOptions>) {
          out.settings = AnyTlsSettings{serverOf(v), base::Secret(v.password),
                                        tlsOf(v.tls, &unsupported)};
        } else if constexpr (std::is_same_v<T, pe::ShadowTLSOutboundOptions>) {
          // Version 3 only: the older ones authenticate nothing of the site's answer.
          if (v.version != 3 && v.version != 0) {
            unsupported = "shadowtls version " + std::to_string(v.version);
          }
          // The version isn't carried into the settings, so an unset 0 and an explicit 3 give the
          // same result.
          out.settings = ShadowTlsSettings{serverOf(v), base::Secret(v.password),
                                           tlsOf(v.tls, &unsupported)};
        } else if constexpr (std::is_same_v<T, pe::SnellOutboundOptions>) {
          // Zero stands for unset and becomes 4 before the range check, so the settings carry the
          // resolved number. A version of 5 is refused.
          const int64_t version = v.version == 0 ? 4 : v.version;
          if (version < 1 || version > 4) unsupported = "snell version " + std::to_string(version);
          if (!snell::ObfsOf(v.obfs_mode)) unsupported = "snell obfs mode \"" + v.obfs_mode + "\"";
          if (v.tls && v.tls->enabled) unsupported = "snell inside tls";
          out.settings = SnellSettings{serverOf(v), version,        base::Secret(v.psk),
                                       v.userkey,   v.obfs_mode,    v.obfs_host};
        } else if constexpr (std::is_same_v<T, pe::Hysteria2OutboundOptions>) {
          out.settings = hysteria2Of(v, &unsupported);
        } else {
          // Types with no branch above land here with an empty reason; the type field still says
          // what was asked for.
          out.settings = UnsupportedSettings{};
        }
      },
      o.options);
  // Must come after the visit, since it discards whatever settings a branch stored once a reason
  // exists.
  if (!unsupported.empty()) out.settings = UnsupportedSettings{unsupported};
  return out;
}

// The TUN inbound in; second when one came before it (refused, as the engine runs one).
base::Result<TunConfig> tunOf(const pe::Inbound& in, bool second) {
  const pe::TunInboundOptions* t = in.Tun();
  // Both the type name and the held options must say tun; the pointer is used freely below this
  // check.
  if (in.type != "tun" || t == nullptr) {
    return base::Fail(base::Wrap(ErrUnsupported, "inbound type \"" + in.type + "\": %w"));
  }
  if (second) return base::Fail(base::Wrap(ErrEngineConfig, "a second tun inbound: %w"));
  TunConfig tun;
  tun.name = t->interface_name;
  for (const pe::InterfaceAddress& a : t->address) tun.addresses.push_back({a.address, a.bits});
  // The range check comes before the narrowing cast below, so a negative value can't wrap into a
  // huge one. Zero passes and becomes 9000; 70000 is refused.
  if (t->mtu < 0 || t->mtu > 65535) {
    return base::Fail(base::Wrap(ErrEngineConfig, "tun mtu out of range: %w"));
  }
  tun.mtu = t->mtu == 0 ? 9000 : static_cast<uint32_t>(t->mtu);
  tun.auto_route = t->auto_route;
  tun.route_exclude = t->route_exclude_address;
  const std::optional<pe::TunStack> stack = pe::TunStackOf(t->stack);
  if (!stack) return base::Fail(base::Wrap(ErrUnsupported, "tun stack \"" + t->stack + "\": %w"));
  tun.stack = *stack;
  return tun;
}

// An unknown type is an error for the whole configuration. Port 0 becomes 443 and an empty path
// becomes /dns-query, the usual values for DNS over HTTPS.
base::Result<DnsServerConfig> dnsServerOf(const pe::DNSServerOptions& d) {
  const std::optional<pe::DNSServerType> type = json::EnumValue<pe::DNSServerType>(d.type);
  if (!type) {
    return base::Fail(base::Wrap(ErrUnsupported, "dns server type \"" + d.type + "\": %w"));
  }
  DnsServerConfig s;
  s.type = *type;
  s.tag = d.tag;
  s.server = d.server;
  s.port = d.server_port == 0 ? 443 : d.server_port;
  s.path = d.path.empty() ? "/dns-query" : d.path;
  s.detour = d.detour;
  return s;
}

// Only the action is checked. The outbound tag and the match fields are copied as written, so a
// tag that names no outbound is not noticed at this point.
base::Result<RuleConfig> ruleOf(const pe::RouteRule& r) {
  const std::optional<pe::RuleAction> action = pe::RuleActionOf(r.action);
  if (!action) {
    return base::Fail(base::Wrap(ErrUnsupported, "rule action \"" + r.action + "\": %w"));
  }
  return RuleConfig{*action, r.outbound, r.protocol, r.ip_is_private, r.ip_cidr, r.domain};
}

}  // namespace

// Stops at the first error and returns no partial result. Entries keep the order they have in the
// options. With no inbounds, c.tun stays empty.
base::Result<RunConfig> FromOptions(const pe::Options& options) {
  RunConfig c;
  for (const pe::Inbound& in : options.inbounds) {
    // c.tun doubles as the marker for an earlier inbound, so the second tun in the list is refused
    // instead of replacing the first.
    base::Result<TunConfig> tun = tunOf(in, c.tun.has_value());
    if (!tun) return base::Fail(tun.error());
    c.tun = std::move(*tun);
  }
  for (const pe::DNSServerOptions& d : options.dns.servers) {
    base::Result<DnsServerConfig> server = dnsServerOf(d);
    if (!server) return base::Fail(server.error());
    c.dns_servers.push_back(std::move(*server));
  }
  c.dns_final = options.dns.final;
  c.dns_strategy = options.dns.strategy;
  for (const pe::RouteRule& r : options.route.rules) {
    base::Result<RuleConfig> rule = ruleOf(r);
    if (!rule) return base::Fail(rule.error());
    c.rules.push_back(std::move(*rule));
  }
  c.final_outbound = options.route.final;
  c.auto_detect_interface = options.route.auto_detect_interface;
  c.default_domain_resolver = options.route.default_domain_resolver;
  for (const pe::Outbound& o : options.outbounds) c.outbounds.push_back(outboundOf(o));
  return c;
}

// Builds the configuration instance first and passes its error on. No engine exists yet: engine_
// is filled by Start, and env is kept until then.
base::Result<std::unique_ptr<Instance>> Instance::New(const base::Context& ctx,
                                                      config::Options options,
                                                      Environment env) {
  auto config = config::Instance::New(ctx, std::move(options));
  if (!config) return base::Fail(config.error());
  return std::unique_ptr<Instance>(new Instance(std::move(*config), std::move(env)));
}

// Blocks until the close has finished, and drops its error. Call CloseAndWait beforehand to see
// that error.
Instance::~Instance() { CloseAndWait(); }

// Works once per instance. started_ is set before the slow part, so a concurrent second call is
// refused, and it stays set after a failure, so a failed start can't be retried on the same
// object. The lock is released while the engine starts, which lets a close go ahead in the
// meantime.
base::Error Instance::Start() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return config::ErrClosed;
    if (started_) return base::Wrap(ErrEngineConfig, "started twice: %w");
    started_ = true;
  }
  auto cfg = FromOptions(config_->options());
  if (!cfg) return cfg.error();
  auto engine = Engine::Start(config_->context(), std::move(*cfg), env_);
  if (!engine) return engine.error();
  // closeAll sets closing_ and takes engine_ under this same lock. Either it ran first and the
  // test below sees the flag, or it runs later and finds the stored engine.
  std::lock_guard lock(mu_);
  if (closing_) {
    // A close ran meanwhile: it cannot have seen this engine, so close it here.
    base::Error err = (*engine)->CloseAndWait();
    // Start reports an error even when that close went well, since no engine is left running.
    return err ? err : config::ErrClosed;
  }
  engine_ = std::move(*engine);
  return {};
}

// The first caller claims the close under the lock and gets its result. A later Close, or one that
// follows CloseAndWait, gets ErrAlreadyClosed, even if the close is still under way.
base::Error Instance::Close() {
  {
    std::lock_guard lock(mu_);
    if (close_claimed_) return ErrAlreadyClosed;
    close_claimed_ = true;
  }
  return close_.Do([this] { return closeAll(); });
}

// Sets the claim without testing it, so unlike Close it may be called repeatedly and after Close.
// Both go through close_ with the same work.
base::Error Instance::CloseAndWait() {
  {
    std::lock_guard lock(mu_);
    close_claimed_ = true;
  }
  return close_.Do([this] { return closeAll(); });
}

// Moves the engine out under the lock and shuts it down after releasing it, so InterfaceIndex
// isn't held up by a slow shutdown. The engine goes before config_, because it was started on the
// context config_ supplies. An engine error doesn't skip closing config_; the two results are
// joined.
base::Error Instance::closeAll() {
  std::unique_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    engine = std::move(engine_);
  }
  std::vector<base::Error> errs;
  if (engine) errs.push_back(engine->CloseAndWait());
  errs.push_back(config_->CloseAndWait());
  return base::Join(std::move(errs));
}

// Reads the configured name from the options, so it answers before Start and needs no lock. The
// result is empty when no tun inbound exists or its name was left blank.
std::string Instance::InterfaceName() const {
  for (const config::Inbound& in : config_->options().inbounds) {
    if (const auto* t = in.Tun()) return t->interface_name;
  }
  return "";
}

// Gives 0 until Start has stored the engine, and again once a close has taken it. The lock keeps
// engine_ from being moved away between the test and the call.
uint32_t Instance::InterfaceIndex() const {
  std::lock_guard lock(mu_);
  return engine_ ? engine_->TunIndex() : 0;
}

}  // namespace quilo::datapath
