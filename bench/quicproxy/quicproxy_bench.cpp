// TCP throughput through the engine's TUN and its QUIC outbounds (Hysteria2, TUIC) against the
// same through the TUN and the trojan outbound to Debian's trojan server, in pairs run alternately
// in the same process (benchkit::RunPair), over two kinds of link:
//
//   veth      a plain veth pair (peers::MakeLink); the goal is a ratio (QUIC over trojan
//             throughput) of at least 0.7.
//   impaired  the impaired link (netns::ImpairedLink) with 50 ms delay and 5% loss on the
//             client's egress, where every byte of the transfer goes; the goal is at least 1.5:
//             QUIC recovers from loss on its own, where TCP inside TCP waits out the outer
//             connection's recovery.
//
// Each side has a client and a peer namespace of its own, built alike (the two engines run at
// once, each on its own TUN), the same certificate and the same sink. Each side reports its
// throughput and its CPU seconds per GiB. Beside the pairs, trojan over the veth against trojan
// over the impaired link shows what the impairment costs the anchor.
//
// An arm joins kArms when its outbound runs in the engine and its peer of ours is in the test kit;
// a benchmark whose engine refuses the outbound is marked skipped with the reason.
//
// Needs root (network namespaces) and trojan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/benchkit/benchkit.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/hysteria2/outbound.h"
#include "proxyengine/tuic/outbound.h"
#include "testing/hysteria2server/hysteria2server.h"
#include "testing/netns/impaired_link.h"
#include "testing/peers/peers.h"
#include "testing/tuicserver/tuicserver.h"

namespace quilo {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kServerPort = 4443;
constexpr const char* kPassword = "bench-qu1c";
constexpr const char* kServerName = "bench.example";

enum class LinkKind { kVeth, kImpaired };

// What the impaired link does: the loss and delay of a poor mobile or long-distance network,
// where the data goes (the transfer runs from the client to the sink at the peer).
const netns::Impairment kLossy{.delay = 50ms, .loss = 0.05, .seed = 66};

// The bytes of one transfer: through the loss, TCP inside TCP manages a few hundred KiB/s.
size_t totalOf(LinkKind kind) {
  return kind == LinkKind::kVeth ? size_t{1} << 30 : size_t{4} << 20;
}
const char* nameOf(LinkKind kind) { return kind == LinkKind::kVeth ? "veth" : "impaired"; }

// A client/peer link of either kind; the impaired one holds its relay until it goes.
struct Path {
  std::unique_ptr<netns::ImpairedLink> impaired;
  std::optional<netns::PeerLink> plain;
  const netns::PeerLink& link() const { return impaired ? impaired->ends : *plain; }

  static base::Result<Path> Make(LinkKind kind, uint8_t subnet) {
    Path p;
    if (kind == LinkKind::kVeth) {
      auto l = peers::MakeLink(subnet);
      if (!l) return base::Fail(l.error());
      p.plain.emplace(std::move(*l));
    } else {
      auto l = netns::ImpairedLink::Create({.to_peer = kLossy, .subnet = subnet});
      if (!l) return base::Fail(l.error());
      p.impaired = std::move(*l);
    }
    return p;
  }
};

// The peer of an arm, running in its path's peer namespace, and the engine's outbound to it.
struct ArmPeer {
  datapath::OutboundConfig outbound;
  datapath::Environment env;     // the engine's, with the maker of the outbound's kind
  std::vector<pid_t> processes;  // peer programs whose CPU counts for the side
  std::shared_ptr<void> keep;    // the peer; it stops when this goes
};

struct Arm {
  std::string name;  // "trojan", "hysteria2", "tuic"
  std::function<base::Result<ArmPeer>(const netns::PeerLink&, const peers::TempDir&,
                                      const peers::Certificates&)>
      start;
};

datapath::TlsOutboundSettings tls() {
  datapath::TlsOutboundSettings t;
  t.enabled = true;
  t.server_name = kServerName;
  return t;
}

// The anchor: Debian's trojan server behind the engine's trojan outbound.
const Arm kTrojan{"trojan",
                  [](const netns::PeerLink& l, const peers::TempDir& dir,
                     const peers::Certificates& certs) -> base::Result<ArmPeer> {
                    auto server = peers::StartTrojan(l.peer, dir, l.peer_address, kServerPort,
                                                     kPassword, certs);
                    if (!server) return base::Fail(server.error());
                    ArmPeer p;
                    p.outbound.type = "trojan";
                    p.outbound.settings = datapath::TrojanSettings{
                        {l.peer_address.String(), kServerPort}, base::Secret(kPassword), tls()};
                    p.processes = {server->pid()};
                    p.keep = std::make_shared<peers::Process>(std::move(*server));
                    return p;
                  }};

// Our Hysteria2 server, on threads of this process (its CPU is counted with the engine's).
const Arm kHysteria2{"hysteria2",
                     [](const netns::PeerLink& l, const peers::TempDir&,
                        const peers::Certificates& certs) -> base::Result<ArmPeer> {
                       auto cert = base::ReadFileCapped(certs.cert_file, 1 << 20);
                       auto key = base::ReadFileCapped(certs.key_file, 1 << 20);
                       if (!cert || !key) return base::Fail(!cert ? cert.error() : key.error());
                       base::Result<std::unique_ptr<hysteria2server::Server>> server =
                           base::Fail(base::Error::New("not started"));
                       (void)l.peer.Run([&] {
                         hysteria2server::Server::Options o;
                         o.address = l.peer_address;
                         o.port = kServerPort;
                         o.cert_pem = *cert;
                         o.key_pem = *key;
                         o.password = kPassword;
                         server = hysteria2server::Server::Start(std::move(o));
                       });
                       if (!server) return base::Fail(server.error());
                       ArmPeer p;
                       p.outbound.type = "hysteria2";
                       datapath::Hysteria2Settings h;
                       h.server = {l.peer_address.String(), kServerPort};
                       h.password = base::Secret(kPassword);
                       h.tls = tls();
                       p.outbound.settings = h;
                       p.env.hysteria2 = hysteria2::Maker();
                       p.keep = std::shared_ptr<hysteria2server::Server>(std::move(*server));
                       return p;
                     }};

// Our TUIC server, on threads of this process, and the engine's outbound to it with the
// congestion control given (cubic is the outbound's default; bbr is what lossy networks' profiles
// name).
Arm tuicArm(std::string name, datapath::TuicCongestion congestion) {
  return {std::move(name),
          [congestion](const netns::PeerLink& l, const peers::TempDir&,
                       const peers::Certificates& certs) -> base::Result<ArmPeer> {
            constexpr const char* kUuid = "6c4b2f9e-3a71-4d0b-9e25-8f1a0c7d6e53";
            base::Result<std::unique_ptr<tuicserver::Server>> server =
                base::Fail(base::Error::New("not started"));
            (void)l.peer.Run([&] {
              tuicserver::Server::Options o;
              o.address = l.peer_address;
              o.port = kServerPort;
              o.cert_file = certs.cert_file;
              o.key_file = certs.key_file;
              o.users = {{kUuid, kPassword}};
              server = tuicserver::Server::Start(std::move(o));
            });
            if (!server) return base::Fail(server.error());
            ArmPeer p;
            p.outbound.type = "tuic";
            datapath::TuicSettings t;
            t.server = {l.peer_address.String(), kServerPort};
            t.uuid = kUuid;
            t.password = base::Secret(kPassword);
            t.congestion = congestion;
            t.tls = tls();
            p.outbound.settings = t;
            p.env.tuic = tuic::Maker();
            p.keep = std::shared_ptr<tuicserver::Server>(std::move(*server));
            return p;
          }};
}

// The QUIC arms, each measured against the anchor on both kinds of link.
const std::vector<Arm>& quicArms() {
  static const std::vector<Arm> arms = {kHysteria2,
                                        tuicArm("tuic", datapath::TuicCongestion::kCubic),
                                        tuicArm("tuic_bbr", datapath::TuicCongestion::kBbr)};
  return arms;
}

// One side of a pair: its path, sink, peer and engine, all up.
class Running {
 public:
  // Starts arm over a path of kind on subnet, its engine on a TUN named tun, for transfers of
  // total bytes; marks state skipped and gives nothing when a part could not start.
  static std::unique_ptr<Running> Start(benchmark::State& state, const Arm& arm, LinkKind kind,
                                        uint8_t subnet, const std::string& tun, size_t total) {
    std::unique_ptr<Running> r(new Running());
    r->total_ = total;
    auto path = Path::Make(kind, subnet);
    auto dir = tempdir::TempDir::Make("quilo-peers-");
    if (!path || !dir) {
      state.SkipWithError("namespaces could not be made");
      return nullptr;
    }
    r->path_ = std::move(*path);
    r->dir_.emplace(std::move(*dir));
    const netns::PeerLink& l = r->path_.link();
    auto certs = peers::Certificates::Make(*r->dir_, {l.peer_address}, kServerName);
    auto roots = std::make_shared<base::RootPool>();
    if (!certs || roots->AddPem(certs->ca_pem)) {
      state.SkipWithError("certificates could not be made");
      return nullptr;
    }
    r->sink_.emplace(l.peer, l.peer_address, kSinkPort, r->total_);
    auto peer = arm.start(l, *r->dir_, *certs);
    if (!r->sink_->ok() || !peer) {
      state.SkipWithError((arm.name + " peer could not start").c_str());
      return nullptr;
    }
    r->peer_ = std::move(*peer);
    r->peer_.outbound.tag = "proxy";
    base::Error refused;
    (void)l.client.Run([&] {
      datapath::Environment env = r->peer_.env;
      env.roots = roots;
      auto e = datapath::Engine::Start(base::Context::Background(),
                                       benchkit::TunConfig(tun.c_str(), "proxy", r->peer_.outbound),
                                       env);
      if (e) {
        r->engine_ = std::move(*e);
      } else {
        refused = e.error();
      }
    });
    if (!r->engine_) {
      state.SkipWithError(("engine with " + arm.name + ": " + refused.Text()).c_str());
      return nullptr;
    }
    r->side_ = {"tun_" + arm.name + "_" + nameOf(kind),
                [p = r.get()] {
                  const netns::PeerLink& l = p->path_.link();
                  return benchkit::Transfer(l.client, l.peer_address, kSinkPort, p->total_,
                                            p->engine_->TunIndex());
                },
                r->peer_.processes};
    return r;
  }

  ~Running() {
    if (engine_) engine_->CloseAndWait();
  }
  const benchkit::Side& side() const { return side_; }

 private:
  Running() = default;
  size_t total_ = 0;
  Path path_;
  std::optional<peers::TempDir> dir_;
  std::optional<benchkit::Sink> sink_;
  ArmPeer peer_;
  std::unique_ptr<datapath::Engine> engine_;
  benchkit::Side side_;
};

bool canRun(benchmark::State& state) {
  if (geteuid() != 0 || !peers::HaveProgram("trojan")) {
    state.SkipWithError("needs root and trojan");
    return false;
  }
  return true;
}

// arm against the anchor over links of kind (ratio: arm's throughput over trojan's).
void runPair(benchmark::State& state, const Arm& arm, LinkKind kind) {
  if (!canRun(state)) return;
  const size_t total = totalOf(kind);
  auto anchor = Running::Start(state, kTrojan, kind, 21, "qq1", total);
  if (!anchor) return;
  auto ours = Running::Start(state, arm, kind, 22, "qq2", total);
  if (!ours) return;
  benchkit::RunPair(state, total, anchor->side(), ours->side());
}

// What the impairment costs the anchor: trojan over each kind, the same small transfer.
void BM_TunTrojanVethVsImpaired(benchmark::State& state) {
  if (!canRun(state)) return;
  const size_t total = totalOf(LinkKind::kImpaired);
  auto veth = Running::Start(state, kTrojan, LinkKind::kVeth, 23, "qq3", total);
  if (!veth) return;
  auto lossy = Running::Start(state, kTrojan, LinkKind::kImpaired, 24, "qq4", total);
  if (!lossy) return;
  benchkit::RunPair(state, total, veth->side(), lossy->side());
}

}  // namespace
}  // namespace quilo

int main(int argc, char** argv) {
  using quilo::LinkKind;
  for (const quilo::Arm& arm : quilo::quicArms()) {
    for (LinkKind kind : {LinkKind::kVeth, LinkKind::kImpaired}) {
      benchmark::RegisterBenchmark(
          ("BM_TunQuicVsTunTrojan/" + arm.name + "/" + quilo::nameOf(kind)).c_str(),
          [&arm, kind](benchmark::State& state) { quilo::runPair(state, arm, kind); })
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_TunTrojanVethVsImpaired", quilo::BM_TunTrojanVethVsImpaired)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
