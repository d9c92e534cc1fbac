// TCP throughput through the engine's TUN with VMess over "ws" (our WebSocket and VMess peers)
// against the engine's TUN with trojan (Debian's trojan server), both servers in one peer
// namespace, in pairs run alternately in the same process (benchkit::RunPair). Each side starts
// its engine, sends the pair's bytes to the sink and closes the engine; the time counted is the
// transfer's. The goal is a ratio (VMess-ws over trojan throughput) of at least 0.8. CPU seconds
// per GiB count this process (the engines, the sink and our peers) plus the trojan server.
//
// Needs root (network namespaces) and trojan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/benchkit/benchkit.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/transport/transport.h"
#include "testing/peers/peers.h"
#include "testing/vmesspeer/vmesspeer.h"
#include "testing/wspeer/wspeer.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kTrojanPort = 4443;
constexpr uint16_t kVmessPort = 4445;
constexpr const char* kPassword = "bench-tr0jan";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kServerName = "bench.example";
constexpr const char* kTun = "qv0";

datapath::TlsOutboundSettings tls() { return {.enabled = true, .server_name = kServerName}; }

datapath::RunConfig trojanConfig(const base::IpAddress& server) {
  datapath::OutboundConfig proxy;
  proxy.type = "trojan";
  proxy.tag = "proxy";
  proxy.settings =
      datapath::TrojanSettings{{server.String(), kTrojanPort}, base::Secret(kPassword), tls(), {}};
  return benchkit::TunConfig(kTun, "proxy", proxy);
}

datapath::RunConfig vmessConfig(const base::IpAddress& server) {
  datapath::OutboundConfig proxy;
  proxy.type = "vmess";
  proxy.tag = "proxy";
  datapath::TransportSettings ws{datapath::TransportType::kWs, "/ws", {}, {}, ""};
  proxy.settings =
      datapath::VmessSettings{{server.String(), kVmessPort}, kUuid, 0, "auto", tls(), ws};
  return benchkit::TunConfig(kTun, "proxy", proxy);
}

// One transfer through an engine started from config for it and closed after it.
double throughEngine(const netns::PeerLink& link, const base::IpAddress& sink,
                     datapath::RunConfig config, std::shared_ptr<base::RootPool> roots) {
  std::unique_ptr<datapath::Engine> engine;
  (void)link.client.Run([&] {
    datapath::Environment env;
    env.roots = roots;
    env.transports = transport::Maker();
    auto e = datapath::Engine::Start(base::Context::Background(), std::move(config), env);
    if (e) engine = std::move(*e);
  });
  if (!engine) return -1;
  const double seconds =
      benchkit::Transfer(link.client, sink, kSinkPort, kTotal, engine->TunIndex());
  engine->CloseAndWait();
  return seconds;
}

void BM_TunVmessWsVsTunTrojan(benchmark::State& state) {
  if (geteuid() != 0 || !peers::HaveProgram("trojan")) {
    state.SkipWithError("needs root and trojan");
    return;
  }
  auto link = peers::MakeLink(10);
  auto dir = tempdir::TempDir::Make("quilo-peers-");
  if (!link || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  const base::IpAddress peer = link->peer_address;
  auto certs = peers::Certificates::Make(*dir, {peer}, kServerName);
  auto roots = std::make_shared<base::RootPool>();
  if (!certs || roots->AddPem(certs->ca_pem)) {
    state.SkipWithError("certificates could not be made");
    return;
  }
  benchkit::Sink sink(link->peer, peer, kSinkPort, kTotal);
  auto trojan = peers::StartTrojan(link->peer, *dir, peer, kTrojanPort, kPassword, *certs);
  vmesspeer::Counts counts;
  std::unique_ptr<wspeer::Server> ws;
  (void)link->peer.Run([&] {
    wspeer::Server::Options o;
    o.address = peer;
    o.port = kVmessPort;
    o.cert_file = certs->cert_file;
    o.key_file = certs->key_file;
    o.path = "/ws";
    o.handler = [&counts](vlessserver::Duplex& d) {
      vmesspeer::ServeStream(*base::ParseUuid(kUuid), {}, d, counts);
    };
    auto s = wspeer::Server::Start(std::move(o));
    if (s) ws = std::move(*s);
  });
  if (!sink.ok() || !trojan || !ws) {
    state.SkipWithError("peer could not start");
    return;
  }
  benchkit::Side anchor{"tun_trojan",
                        [&] { return throughEngine(*link, peer, trojanConfig(peer), roots); },
                        {trojan->pid()}};
  benchkit::Side ours{
      "tun_vmess_ws", [&] { return throughEngine(*link, peer, vmessConfig(peer), roots); }, {}};
  benchkit::RunPair(state, kTotal, anchor, ours);
}
BENCHMARK(BM_TunVmessWsVsTunTrojan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
