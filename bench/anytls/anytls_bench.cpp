// TCP throughput through the engine's TUN and its AnyTLS outbound to our AnyTLS peer, against the
// same through the TUN and the trojan outbound to Debian's trojan server, in pairs run alternately
// in the same process (benchkit::RunPair). Each side has a client and a peer namespace of its own
// (the two engines run at once, each on its own TUN), the same certificate and the same sink.
// Each side reports its throughput and its CPU seconds per GiB; the goal is a ratio (AnyTLS over
// trojan throughput) of at least 0.8.
//
// Needs root (network namespaces) and trojan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/benchkit/benchkit.h"
#include "proxyengine/datapath/engine.h"
#include "testing/anytlsserver/anytlsserver.h"
#include "testing/peers/peers.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kServerPort = 4443;
constexpr const char* kPassword = "bench-pass";
constexpr const char* kServerName = "bench.example";

datapath::TlsOutboundSettings tls() {
  datapath::TlsOutboundSettings t;
  t.enabled = true;
  t.server_name = kServerName;
  return t;
}

datapath::RunConfig config(const char* tun, datapath::OutboundConfig proxy) {
  proxy.tag = "proxy";
  return benchkit::TunConfig(tun, "proxy", std::move(proxy));
}

std::unique_ptr<datapath::Engine> startEngine(const peers::Netns& ns, datapath::RunConfig c,
                                              std::shared_ptr<base::RootPool> roots) {
  std::unique_ptr<datapath::Engine> engine;
  (void)ns.Run([&] {
    datapath::Environment env;
    env.roots = std::move(roots);
    auto e = datapath::Engine::Start(base::Context::Background(), std::move(c), env);
    if (e) engine = std::move(*e);
  });
  return engine;
}

void BM_TunAnyTlsVsTunTrojan(benchmark::State& state) {
  if (geteuid() != 0 || !peers::HaveProgram("trojan")) {
    state.SkipWithError("needs root and trojan");
    return;
  }
  auto tlink = peers::MakeLink(11);
  auto alink = peers::MakeLink(12);
  auto dir = tempdir::TempDir::Make("quilo-peers-");
  if (!tlink || !alink || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  const base::IpAddress tpeer = tlink->peer_address, apeer = alink->peer_address;
  auto certs = peers::Certificates::Make(*dir, {tpeer, apeer}, kServerName);
  auto roots = std::make_shared<base::RootPool>();
  if (!certs || roots->AddPem(certs->ca_pem)) {
    state.SkipWithError("certificates could not be made");
    return;
  }
  benchkit::Sink tsink(tlink->peer, tpeer, kSinkPort, kTotal);
  benchkit::Sink asink(alink->peer, apeer, kSinkPort, kTotal);
  auto trojan = peers::StartTrojan(tlink->peer, *dir, tpeer, kServerPort, kPassword, *certs);
  std::unique_ptr<anytlsserver::Server> anytls;
  (void)alink->peer.Run([&] {
    anytlsserver::Server::Options o;
    o.address = apeer;
    o.port = kServerPort;
    o.cert_file = certs->cert_file;
    o.key_file = certs->key_file;
    o.password = kPassword;
    auto s = anytlsserver::Server::Start(o);
    if (s) anytls = std::move(*s);
  });
  if (!tsink.ok() || !asink.ok() || !trojan || !anytls) {
    state.SkipWithError("peer could not start");
    return;
  }
  datapath::OutboundConfig t;
  t.type = "trojan";
  t.settings =
      datapath::TrojanSettings{{tpeer.String(), kServerPort}, base::Secret(kPassword), tls()};
  datapath::OutboundConfig a;
  a.type = "anytls";
  datapath::AnyTlsSettings as;
  as.server = {apeer.String(), kServerPort};
  as.password = base::Secret(kPassword);
  as.tls = tls();
  a.settings = as;
  auto tengine = startEngine(tlink->client, config("qj1", t), roots);
  auto aengine = startEngine(alink->client, config("qj2", a), roots);
  if (!tengine || !aengine) {
    state.SkipWithError("engine could not start");
    return;
  }
  benchkit::Side anchor{"tun_trojan",
                        [&] {
                          return benchkit::Transfer(tlink->client, tpeer, kSinkPort, kTotal,
                                                    tengine->TunIndex());
                        },
                        {trojan->pid()}};
  // Our AnyTLS peer runs on threads of this process: its CPU is counted with the engine's.
  benchkit::Side ours{"tun_anytls",
                      [&] {
                        return benchkit::Transfer(alink->client, apeer, kSinkPort, kTotal,
                                                  aengine->TunIndex());
                      },
                      {}};
  benchkit::RunPair(state, kTotal, anchor, ours);
  tengine->CloseAndWait();
  aengine->CloseAndWait();
}
BENCHMARK(BM_TunAnyTlsVsTunTrojan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
