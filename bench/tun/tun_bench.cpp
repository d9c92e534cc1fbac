// 1 GiB from a client namespace to a sink in a peer namespace, in pairs run alternately in the
// same process (benchkit::RunPair), each side with its wall-clock throughput and its CPU seconds
// per GiB (this process, which holds the engine, the sink and the client, and the peer programs):
//
//   TunDirectVsBareVeth    the bare veth against the engine's TUN and its direct outbound;
//                          goals: ratio at least 0.8, cpu_ratio at most 2
//   TunSocksVsSocksClient  a plain SOCKS5 client through a peer (Dante) against the TUN and a
//                          SOCKS5 outbound to that peer: the peer is the limit of both, and the
//                          goal is a ratio of at least 0.9
//
// And the round trip of a 1-byte TCP ping-pong, over the bare veth and through the TUN and the
// direct outbound in the same run: the median that the engine adds (goal: under 100 us) and the
// CPU time per round trip of either (goal: the TUN's at most 3x the bare one's).
//
// Needs root (network namespaces); the SOCKS figure needs Dante's SOCKS server (dante-server).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/benchkit/benchkit.h"
#include "platform/netif/netif.h"
#include "platform/socket/sockaddr_linux.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/engine.h"
#include "testing/peers/peers.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kSocksPort = 1080;
constexpr const char* kTun = "qb0";

double transfer(const peers::Netns& ns, const base::IpAddress& sink, uint32_t bind_index,
                const base::IpAddress& socks = {}) {
  return benchkit::Transfer(ns, sink, kSinkPort, kTotal, bind_index, socks, kSocksPort);
}

datapath::RunConfig socksConfig(const base::IpAddress& peer, const std::string& final) {
  datapath::OutboundConfig proxy;
  proxy.type = "socks";
  proxy.tag = "proxy";
  datapath::SocksSettings s;
  s.server = {peer.String(), kSocksPort};
  proxy.settings = s;
  return benchkit::TunConfig(kTun, final, proxy);
}

// final: "proxy" for the SOCKS peer, "direct" for the engine alone.
void tunPair(benchmark::State& state, const std::string& final) {
  const bool socks_peer = final == "proxy";
  if (geteuid() != 0 || (socks_peer && !peers::HaveProgram("danted"))) {
    state.SkipWithError("needs root and danted (dante-server)");
    return;
  }
  auto link = peers::MakeLink(7);
  auto dir = tempdir::TempDir::Make("quilo-peers-");
  if (!link || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  benchkit::Sink sink(link->peer, link->peer_address, kSinkPort, kTotal);
  // Dante rather than microsocks: microsocks copies through a 1 KiB buffer and would be the
  // figure measured.
  base::Result<peers::Process> socks = base::Fail(base::Error());
  if (socks_peer) socks = peers::StartDante(link->peer, *dir, link->peer_address, kSocksPort);
  if (!sink.ok() || (socks_peer && !socks)) {
    state.SkipWithError("peer could not start");
    return;
  }
  std::unique_ptr<datapath::Engine> engine;
  (void)link->client.Run([&] {
    auto e = datapath::Engine::Start(base::Context::Background(),
                                     socksConfig(link->peer_address, final));
    if (e) engine = std::move(*e);
  });
  if (!engine) {
    state.SkipWithError("engine could not start");
    return;
  }
  // The bare side is pinned to the veth: unpinned, the engine's policy rule would send it into
  // the TUN too.
  uint32_t veth = 0;
  (void)link->client.Run([&] { veth = netif::IndexByName("veth-c").value_or(0); });
  const base::IpAddress peer = link->peer_address;
  std::vector<pid_t> peer_pids;
  if (socks_peer) peer_pids.push_back(socks->pid());
  benchkit::Side bare{
      socks_peer ? "socks_client" : "bare",
      [&] { return transfer(link->client, peer, veth, socks_peer ? peer : base::IpAddress{}); },
      peer_pids};
  benchkit::Side through{socks_peer ? "tun_socks" : "tun_direct",
                         [&] { return transfer(link->client, peer, engine->TunIndex()); },
                         peer_pids};
  benchkit::RunPair(state, kTotal, bare, through);
  engine->CloseAndWait();
}
void BM_TunSocksVsSocksClient(benchmark::State& state) { tunPair(state, "proxy"); }
void BM_TunDirectVsBareVeth(benchmark::State& state) { tunPair(state, "direct"); }
constexpr uint16_t kEchoPort = 9001;
constexpr int kRoundTrips = 5000;

// Answers every byte of a connection with one byte.
void echo(socket::Conn& conn) {
  conn.SetNoDelay();
  uint8_t b;
  for (;;) {
    auto n = conn.Read(std::span<uint8_t>(&b, 1));
    if (!n || *n == 0 || conn.Write(std::span<const uint8_t>(&b, 1))) break;
  }
}

// The round-trip times in microseconds of kRoundTrips 1-byte exchanges with the echo from inside
// ns, the socket pinned to bind_index (after a few to warm up); empty on failure.
std::vector<double> pingPong(const peers::Netns& ns, const base::IpAddress& echo,
                             uint32_t bind_index) {
  std::vector<double> out;
  (void)ns.Run([&] {
    auto conn = socket::DialTcp(base::Context::Background(), echo, kEchoPort, bind_index);
    if (!conn) return;
    out = benchkit::PingPongMicros(*conn, kRoundTrips);
  });
  return out;
}

void BM_TunDirectPingPongAddedLatency(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  auto link = peers::MakeLink(8);
  if (!link) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  peers::ConnServer echo_server(link->peer, link->peer_address, kEchoPort, echo);
  if (!echo_server.ok()) {
    state.SkipWithError("echo could not start");
    return;
  }
  std::unique_ptr<datapath::Engine> engine;
  (void)link->client.Run([&] {
    auto e = datapath::Engine::Start(base::Context::Background(),
                                     socksConfig(link->peer_address, "direct"));
    if (e) engine = std::move(*e);
  });
  if (!engine) {
    state.SkipWithError("engine could not start");
    return;
  }
  uint32_t veth = 0;
  (void)link->client.Run([&] { veth = netif::IndexByName("veth-c").value_or(0); });
  std::vector<double> bare_all, tun_all;
  double bare_cpu = 0, tun_cpu = 0;
  for (auto _ : state) {
    double before = benchkit::CpuSeconds();
    std::vector<double> bare = pingPong(link->client, link->peer_address, veth);
    double middle = benchkit::CpuSeconds();
    std::vector<double> tun = pingPong(link->client, link->peer_address, engine->TunIndex());
    double after = benchkit::CpuSeconds();
    if (bare.empty() || tun.empty()) {
      state.SkipWithError("a ping-pong failed");
      break;
    }
    bare_cpu += middle - before;
    tun_cpu += after - middle;
    bare_all.insert(bare_all.end(), bare.begin(), bare.end());
    tun_all.insert(tun_all.end(), tun.begin(), tun.end());
    state.SetIterationTime(benchkit::Median(tun) * 1e-6);
  }
  engine->CloseAndWait();
  if (!bare_all.empty() && !tun_all.empty()) {
    double bare = benchkit::Median(bare_all), tun = benchkit::Median(tun_all);
    state.counters["bare_median_us"] = bare;
    state.counters["tun_direct_median_us"] = tun;
    state.counters["added_median_us"] = tun - bare;
    state.counters["ratio"] = tun / bare;
    // Each round trip includes the warm-up ones, which the CPU time covers too.
    const double trips = static_cast<double>(state.iterations()) * (kRoundTrips + 100);
    state.counters["bare_cpu_us_per_rt"] = bare_cpu / trips * 1e6;
    state.counters["tun_cpu_us_per_rt"] = tun_cpu / trips * 1e6;
    state.counters["cpu_ratio"] = bare_cpu > 0 ? tun_cpu / bare_cpu : 0;
  }
}

BENCHMARK(BM_TunSocksVsSocksClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunDirectVsBareVeth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunDirectPingPongAddedLatency)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
