/*
 * Builds and runs two kinds of outbound: one that carries flows to a VLESS server over TLS,
 * Reality or XHTTP, and one that connects straight to the destination. The factories check the
 * configuration first, so the handlers work on values already parsed. Process hands a TCP flow to
 * RunFlow with a dial function and an optional header, and a UDP flow to RunUdpFlow with a
 * function that makes its carrier. Flows run under the handler's ProcessLifetime, which Close
 * ends. Plain TCP dials of both handlers go through DialThrough, which tries a name's addresses in
 * turn.
 */
#include "proxyengine/second/outbound.h"

#include <atomic>

#include "base/resolver.h"
#include "base/uuid.h"
#include "proxyengine/datapath/tls.h"
#include "proxyengine/reality/reality.h"
#include "proxyengine/second/process.h"
#include "proxyengine/second/udp_flow.h"
#include "proxyengine/second/xhttp_dial.h"
#include "proxyengine/vless/vless.h"

namespace quilo::second {
namespace {

// The reason becomes part of the format string, so callers pass fixed text without percent signs.
base::Error refuse(std::string reason) { return base::Wrap(ErrHandlerConfig, "%w: " + reason); }

// A protocol stream (TLS over a dialled socket) as a lifetime connection: its close aborts it,
// and the stream itself goes with the object.
class StreamConnection final : public lifetime::Connection {
 public:
  explicit StreamConnection(std::unique_ptr<datapath::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { s_->CloseWrite(); }
  void Abort() override { s_->Abort(); }
  base::Error Close() override {
    // The exchange lets one of several concurrent callers do the abort; the others get
    // ErrConnectionClosed. Abort does not set the flag, so a first Close after an Abort still
    // succeeds.
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    s_->Abort();
    return {};
  }

 private:
  std::unique_ptr<datapath::Stream> s_;
  std::atomic<bool> closed_{false};
};

// A resolver given in env takes the place of the process's default one, for server names and for
// destinations alike.
base::Result<std::vector<base::IpAddress>> lookup(const base::Context& ctx, const OutboundEnv& env,
                                                  const std::string& name) {
  if (env.resolve) return env.resolve(ctx, name);
  return base::DefaultResolver()->Lookup(ctx, name);
}

// What a dial and a request header need, worked out once by NewVlessOutbound and then shared by
// the handler's flows.
struct VlessTarget {
  datapath::Destination server;
  base::Uuid user;
  datapath::TlsSettings tls;
  std::optional<reality::Options> reality;  // set: Reality in place of tls
  std::string flow;                         // written in the header; the bytes go unpadded
};

class VlessOutbound final : public OutboundHandler {
 public:
  // owned: an account whose flows this build carries (tcp, or xhttp through xhttp).
  VlessOutbound(std::string tag, VlessTarget target, OutboundEnv env, bool owned,
                std::unique_ptr<XhttpTransport> xhttp = nullptr)
      : tag_(std::move(tag)),
        target_(std::move(target)),
        env_(std::move(env)),
        xhttp_(std::move(xhttp)) {
    // Without an owner the handler can still be built and closed, but Start and Process fail with
    // ErrNoDataPath. With one, env must carry a clock.
    if (owned) processes_ = std::make_unique<ProcessLifetime>(*env_.clock);
  }
  ~VlessOutbound() override { Close(); }

  const std::string& Tag() const override { return tag_; }
  base::Error Start() override {
    return processes_ ? base::Error{} : base::Wrap(ErrNoDataPath, "vless outbound: %w");
  }
  base::Error Process(const base::Context& ctx, const Destination& dest, Link link) override {
    if (!processes_) return base::Wrap(ErrNoDataPath, "vless outbound: %w");
    if (dest.network == TargetNetwork::kUdp) return processUdp(ctx, dest, link);
    vless::Request request{target_.user, vless::Command::kTcp, datapath::ToSocks(dest.address),
                           target_.flow};
    // Encoded before anything is dialled, so a request that cannot be encoded costs no connection.
    base::Result<std::string> header = vless::EncodeRequest(request);
    if (!header) return header.error();
    // The dial function holds a bare this, so it must not be called once the handler is gone.
    FlowSpec spec{[this](const base::Context& c) { return dialServer(c); }, std::move(*header),
                  true};
    return RunFlow(*processes_, env_.policy, ctx, dest, link, std::move(spec));
  }
  base::Error Close() override {
    return close_.Do([this] {
      base::Error flows = processes_ ? processes_->Close() : base::Error{};
      // After the flows: every dialer client the transport's cache made goes with the handler.
      base::Error clients = xhttp_ ? xhttp_->Close() : base::Error{};
      return base::Join({flows, clients});
    });
  }

 private:
  // Each target of the flow gets a stream of its own with the UDP command.
  base::Error processUdp(const base::Context& ctx, const Destination& dest, const Link& link) {
    // The context given to the factory is not used; the dial function receives one of its own at
    // each call.
    MakeUdpCarrier make = [this](const base::Context&, UdpDeliver deliver) {
      StreamDialFn dial =
          [this](const base::Context& c) -> base::Result<std::shared_ptr<lifetime::Connection>> {
        DialOutcome out = dialServer(c);
        if (out.err) {
          // An outcome may hold a connection next to its error. Only the error is passed on from
          // here, so the connection is closed first.
          if (out.conn) (void)out.conn->Close();
          return base::Fail(out.err);
        }
        return out.conn;
      };
      // The user is copied in, so this function does not depend on the handler. Unlike the TCP
      // request, the UDP one leaves the flow unset.
      auto header = [user = target_.user](const datapath::Destination& to) {
        return vless::EncodeRequest({user, vless::Command::kUdp, datapath::ToSocks(to)});
      };
      return NewVlessCarrier(std::move(dial), std::move(header), std::move(deliver));
    };
    return RunUdpFlow(*processes_, ctx, dest, link, make);
  }

  DialOutcome dialServer(const base::Context& ctx) {
    // One time-out covers the whole set-up, not each step: with a handshake limit of 4 s, a TCP
    // dial that takes 3 s leaves 1 s for TLS or Reality. Every path calls cancel as soon as the
    // set-up is over, so hs bounds the handshake and not the life of the connection.
    auto [hs, cancel] = base::WithTimeout(ctx, *env_.clock, env_.policy.handshake);
    // The transport was given the server, TLS and Reality settings when it was made, so it does
    // its own dialling and the steps below are skipped.
    if (xhttp_) {
      auto conn = xhttp_->Dial(hs);
      cancel();
      if (!conn) return {nullptr, conn.error()};
      return {std::move(*conn), {}};
    }
    auto tcp = DialThrough(hs, env_, target_.server);
    if (!tcp) {
      cancel();
      return {nullptr, tcp.error()};
    }
    // Reality, when set, replaces ordinary TLS; target_.tls is then not used on this path.
    auto tls = target_.reality ? datapath::RealityClient(hs, std::move(*tcp), *target_.reality)
                               : datapath::TlsClient(hs, std::move(*tcp), target_.tls);
    cancel();
    if (!tls) return {nullptr, tls.error()};
    return {std::make_shared<StreamConnection>(std::move(*tls)), {}};
  }

  std::string tag_;
  VlessTarget target_;
  OutboundEnv env_;
  // Declared before processes_ and so destroyed after it, the same order in which Close ends the
  // two.
  std::unique_ptr<XhttpTransport> xhttp_;       // network "xhttp" only
  std::unique_ptr<ProcessLifetime> processes_;  // null: no owner (an account this build lacks)
  base::Once<base::Error> close_{ErrProcessesCleanupIncomplete};
};

// Connects to the destination itself and sends no header ahead of the data. TCP goes through a
// datapath direct outbound whose dial and lookup are routed back to this engine's env; UDP uses a
// packet socket.
class FreedomOutbound final : public OutboundHandler {
 public:
  FreedomOutbound(std::string tag, OutboundEnv env)
      : tag_(std::move(tag)), env_(std::move(env)), processes_(*env_.clock) {
    datapath::DialEnv denv;
    // The functions given to the direct outbound hold their own copies of env, so they do not
    // refer back to this object.
    denv.dial = [env = env_](const base::Context& ctx, const datapath::Destination& to)
        -> base::Result<std::unique_ptr<datapath::Stream>> {
      auto conn = DialThrough(ctx, env, to);
      if (!conn) return base::Fail(conn.error());
      return std::unique_ptr<datapath::Stream>(std::move(*conn));
    };
    denv.socket_options = [] { return datapath::SocketOptions{}; };
    denv.resolve = [env = env_](const base::Context& ctx, const std::string& name) {
      return lookup(ctx, env, name);
    };
    direct_ = datapath::NewDirect(tag_, std::move(denv));
  }
  ~FreedomOutbound() override { Close(); }

  const std::string& Tag() const override { return tag_; }
  base::Error Start() override { return {}; }
  base::Error Process(const base::Context& ctx, const Destination& dest, Link link) override {
    if (dest.network == TargetNetwork::kUdp) {
      MakeUdpCarrier make = [this](
                                const base::Context&,
                                UdpDeliver deliver) -> base::Result<std::unique_ptr<UdpCarrier>> {
        // One socket is opened for the carrier and serves its targets, where the VLESS handler
        // dials a stream for each. A failure to open or wrap it is returned in place of a carrier.
        auto udp = env_.dialer->OpenUdp();
        if (!udp) return base::Fail(udp.error());
        auto socket = NewPacketSocket(std::move(*udp), {});
        if (!socket) return base::Fail(socket.error());
        datapath::ResolveFn resolve = [env = env_](const base::Context& c,
                                                   const std::string& name) {
          return lookup(c, env, name);
        };
        return NewSocketCarrier(std::move(*socket), std::move(resolve), std::move(deliver));
      };
      return RunUdpFlow(processes_, ctx, dest, link, make);
    }
    // The destination is copied into the function, so it does not depend on how long dest lives.
    FlowSpec spec{[this, to = dest.address](const base::Context& c) -> DialOutcome {
                    auto s = direct_->Dial(c, to);
                    if (!s) return {nullptr, s.error()};
                    return {std::make_shared<StreamConnection>(std::move(*s)), {}};
                  },
                  {},
                  false};
    return RunFlow(processes_, env_.policy, ctx, dest, link, std::move(spec));
  }
  // There is no Once here as in the VLESS handler: the destructor calls this again after an
  // explicit Close, so ProcessLifetime::Close has to accept repeated calls.
  base::Error Close() override { return processes_.Close(); }

 private:
  std::string tag_;
  OutboundEnv env_;
  ProcessLifetime processes_;
  std::unique_ptr<datapath::Outbound> direct_;
};

// Checks the whole list although only the first server and its first user are used later: a second
// server with port 0 refuses the configuration even when the first is complete. NewVlessOutbound
// relies on this check when it takes the front elements and dereferences the parsed UUID.
base::Error checkVless(const VlessSettings& settings) {
  if (settings.vnext.empty()) return refuse("vless outbound without a server");
  for (const VlessServer& server : settings.vnext) {
    if (server.address.empty() || server.port == 0) return refuse("vless server is incomplete");
    if (server.users.empty()) return refuse("vless server without a user");
    for (const VlessUser& user : server.users) {
      if (!base::ParseUuid(user.id.Reveal())) return refuse("vless user id is not a UUID");
    }
  }
  return {};
}

datapath::TlsSettings tlsFor(const StreamSettings& stream, const VlessServer& server,
                             const OutboundEnv& env) {
  datapath::TlsSettings tls;
  // The server's address is the name to expect unless the settings give one that is not empty. It
  // is used as written, even when it is an IP address.
  tls.server_name = server.address;
  if (stream.tls_settings) {
    if (!stream.tls_settings->server_name.empty())
      tls.server_name = stream.tls_settings->server_name;
    tls.insecure = stream.tls_settings->allow_insecure;
    tls.alpn = stream.tls_settings->alpn;
  }
  // The roots come from the engine's env, whether or not the stream has TLS settings.
  tls.roots = env.roots;
  return tls;
}

// The Reality options of a reality stream: its name (else the server's address), key and short
// id, the time sealed into each hello from the engine's clock.
base::Result<reality::Options> realityFor(const RealitySettings& settings,
                                          const VlessServer& server, const OutboundEnv& env) {
  // Key and short id are parsed while the handler is being built, so a malformed one is a
  // configuration error and not a failure of the first dial. Eight bytes of short id are 16 hex
  // digits.
  auto key = reality::ParsePublicKey(settings.public_key);
  if (!key) return base::Fail(refuse("reality publicKey is not a 32-byte base64url key"));
  auto short_id = reality::ParseShortId(settings.short_id);
  if (!short_id) return base::Fail(refuse("reality shortId is not hex of at most 8 bytes"));
  reality::Options o;
  o.server_name = settings.server_name.empty() ? server.address : settings.server_name;
  o.public_key = *key;
  o.short_id = *short_id;
  o.fingerprint = settings.fingerprint;
  o.clock = env.clock;
  return o;
}

}  // namespace

base::Result<std::unique_ptr<TcpConnection>> DialThrough(const base::Context& ctx,
                                                         const OutboundEnv& env,
                                                         const datapath::Destination& to) {
  // A destination with a valid IP address needs no lookup, and its domain is ignored.
  if (to.ip.valid()) return env.dialer->DialTcp(ctx, to.ip, to.port);
  auto ips = lookup(ctx, env, to.domain);
  if (!ips) return base::Fail(ips.error());
  std::vector<base::Error> errs;
  // Addresses are tried one after another in the resolver's order and the first to connect wins.
  // If two of three fail and the third connects, the two errors are dropped. The attempts share
  // ctx, so one address that does not answer can use up the time of the rest.
  for (const base::IpAddress& ip : *ips) {
    auto conn = env.dialer->DialTcp(ctx, ip, to.port);
    if (conn) return conn;
    errs.push_back(conn.error());
    // Once ctx has ended further dials would be pointless, so the errors gathered so far are
    // returned.
    if (ctx.Done()) break;
  }
  // A lookup may succeed with no addresses. There is then nothing to join, so the failure gets an
  // error of its own.
  if (errs.empty()) return base::Fail(base::Wrap(datapath::ErrDial, "%w: no address"));
  return base::Fail(base::Join(std::move(errs)));
}

base::Result<std::unique_ptr<OutboundHandler>> NewVlessOutbound(const OutboundConfig& config,
                                                                OutboundEnv env) {
  const auto* settings = std::get_if<VlessSettings>(&config.settings);
  if (settings == nullptr || !config.stream_settings) {
    return base::Fail(refuse("vless outbound without vless settings"));
  }
  // Has to come before the front calls below, which are undefined on an empty list.
  if (base::Error err = checkVless(*settings)) return base::Fail(err);
  const VlessServer& server = settings->vnext.front();
  const VlessUser& user = server.users.front();
  const StreamSettings& stream = *config.stream_settings;
  VlessTarget target;
  target.server.port = server.port;
  // An address that parses as an IP is dialled directly; other text is kept as a name and looked
  // up again at each dial.
  if (auto ip = base::IpAddress::Parse(server.address)) {
    target.server.ip = *ip;
  } else {
    target.server.domain = server.address;
  }
  target.user = *base::ParseUuid(user.id.Reveal());
  target.tls = tlsFor(stream, server, env);
  if (stream.reality_settings) {
    auto r = realityFor(*stream.reality_settings, server, env);
    if (!r) return base::Fail(r.error());
    target.reality = std::move(*r);
  }
  if (user.flow) target.flow = std::string(json::EnumName(*user.flow));
  std::unique_ptr<XhttpTransport> xhttp;
  if (stream.network == Network::kXhttp) {
    if (!stream.xhttp_settings) return base::Fail(refuse("xhttp network without xhttp settings"));
    // target and env are passed without a move because the handler takes both below.
    auto made = NewXhttpTransport(XhttpConfigFrom(*stream.xhttp_settings),
                                  XhttpEndpoint{target.server, target.tls, target.reality}, env);
    if (!made) return base::Fail(made.error());
    xhttp = std::move(*made);
  }
  // Another network is not refused here: the handler is built without an owner, and the problem
  // shows as ErrNoDataPath from Start.
  const bool owned = stream.network == Network::kTcp || xhttp != nullptr;
  return std::unique_ptr<OutboundHandler>(std::make_unique<VlessOutbound>(
      config.tag, std::move(target), std::move(env), owned, std::move(xhttp)));
}

base::Result<std::unique_ptr<OutboundHandler>> NewFreedomOutbound(const OutboundConfig& config,
                                                                  OutboundEnv env) {
  // The settings are only checked for their type; none of their values is passed to the handler.
  if (!std::holds_alternative<FreedomSettings>(config.settings)) {
    return base::Fail(refuse("freedom outbound with settings of another protocol"));
  }
  return std::unique_ptr<OutboundHandler>(
      std::make_unique<FreedomOutbound>(config.tag, std::move(env)));
}

}  // namespace quilo::second
