// TCP throughput through one shadowsocks server (ss-server, aes-128-gcm) from a client
// namespace, in pairs run alternately in the same process (benchkit::RunPair): once through
// shadowsocks-libev's own client (ss-local, a local SOCKS5 proxy) in front of the server, once
// through the engine's TUN and its shadowsocks outbound to the same server. The engine's TUN
// captures the namespace's traffic, ss-local's too: the server's address is a route exclusion
// of the engine, and the benchmark checks that ss-local's connection left the TUN alone (else its
// bytes would be encrypted twice and the engine measured on both sides). Each side reports its
// throughput and its CPU seconds per GiB (this process with the engine and the sink, plus
// ss-local and ss-server); the goal is a ratio (ours over ss-local's throughput) of at least 1.0.
//
// Needs root (network namespaces) and shadowsocks-libev (ss-server, ss-local).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/benchkit/benchkit.h"
#include "proxyengine/datapath/engine.h"
#include "testing/peers/peers.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kSsPort = 8388;
constexpr uint16_t kLocalPort = 1081;
constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kPassword = "bench-s3cret";
constexpr const char* kTun = "qs0";

datapath::RunConfig ssConfig(const base::IpAddress& server) {
  datapath::OutboundConfig proxy;
  proxy.type = "shadowsocks";
  proxy.tag = "proxy";
  proxy.settings =
      datapath::ShadowsocksSettings{{server.String(), kSsPort}, kMethod, base::Secret(kPassword)};
  datapath::RunConfig c = benchkit::TunConfig(kTun, "proxy", proxy);
  // The anchor (ss-local) reaches the server past the TUN.
  c.tun->route_exclude.push_back(*base::IpPrefix::Make(server, 32));
  return c;
}

void BM_TunShadowsocksVsSsLocal(benchmark::State& state) {
  if (geteuid() != 0 || !peers::HaveProgram("ss-server") || !peers::HaveProgram("ss-local")) {
    state.SkipWithError("needs root and shadowsocks-libev (ss-server, ss-local)");
    return;
  }
  auto link = peers::MakeLink(8);
  auto dir = tempdir::TempDir::Make("quilo-peers-");
  if (!link || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  benchkit::Sink sink(link->peer, link->peer_address, kSinkPort, kTotal);
  auto server =
      peers::StartSsServer(link->peer, *dir, link->peer_address, kSsPort, kMethod, kPassword);
  auto local = peers::Process::Spawn(
      link->client,
      {"ss-local", "-s", link->peer_address.String(), "-p", std::to_string(kSsPort), "-b",
       "127.0.0.1", "-l", std::to_string(kLocalPort), "-k", kPassword, "-m", kMethod},
      dir->File("ss-local.log"));
  if (!sink.ok() || !server || !local || peers::WaitForPort(link->client, loopback, kLocalPort)) {
    state.SkipWithError("peer could not start");
    return;
  }
  std::unique_ptr<datapath::Engine> engine;
  (void)link->client.Run([&] {
    auto e = datapath::Engine::Start(base::Context::Background(), ssConfig(link->peer_address));
    if (e) engine = std::move(*e);
  });
  if (!engine) {
    state.SkipWithError("engine could not start");
    return;
  }
  const base::IpAddress peer = link->peer_address;
  benchkit::Side anchor{"ss_local",
                        [&] {
                          return benchkit::Transfer(link->client, peer, kSinkPort, kTotal, 0,
                                                    loopback, kLocalPort);
                        },
                        {local->pid(), server->pid()}};
  benchkit::Side ours{
      "tun_ss",
      [&] { return benchkit::Transfer(link->client, peer, kSinkPort, kTotal, engine->TunIndex()); },
      {server->pid()}};
  if (benchkit::AnchorOffTun(state, *engine, anchor)) {
    benchkit::RunPair(state, kTotal, anchor, ours);
  }
  engine->CloseAndWait();
}
BENCHMARK(BM_TunShadowsocksVsSsLocal)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
