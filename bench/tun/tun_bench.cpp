// 1 GiB from a client namespace to a sink in a peer namespace, once over the bare veth and once
// through the engine's TUN and a SOCKS5 outbound to a peer (Dante), or the direct outbound, in
// the same run. The ratio of the two throughputs is the figure to watch; the goal is at least
// 0.5 through SOCKS and 0.8 direct.
//
// And the round trip of a 1-byte TCP ping-pong, over the bare veth and through the TUN and the
// direct outbound in the same run: the median that the engine adds (goal: under 100 us).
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

// Sends kTotal bytes to the sink from inside ns, the socket pinned to bind_index when not 0;
// the seconds it took until the sink confirmed, or a negative number on failure.
double transfer(const peers::Netns& ns, const base::IpAddress& sink, uint32_t bind_index) {
  double seconds = -1;
  (void)ns.Run([&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind_index != 0 && netif::BindSocketToInterface(fd.get(), bind_index)) return;
    sockaddr_storage sa;
    socklen_t len = socket::ToSockaddr(sink, kSinkPort, &sa);
    auto start = std::chrono::steady_clock::now();
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    if (!benchkit::SendToSink(fd.get(), kTotal)) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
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
void tunVsBareVeth(benchmark::State& state, const std::string& final) {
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
  // The bare transfer is pinned to the veth: unpinned, the engine's policy rule would send it
  // into the TUN too.
  uint32_t veth = 0;
  (void)link->client.Run([&] { veth = netif::IndexByName("veth-c").value_or(0); });
  double bare_total = 0, tun_total = 0;
  for (auto _ : state) {
    double bare = transfer(link->client, link->peer_address, veth);
    double tun = transfer(link->client, link->peer_address, engine->TunIndex());
    if (bare <= 0 || tun <= 0) {
      state.SkipWithError("a transfer failed");
      break;
    }
    bare_total += bare;
    tun_total += tun;
    state.SetIterationTime(tun);
  }
  engine->CloseAndWait();
  if (tun_total > 0 && bare_total > 0) {
    double gib = static_cast<double>(state.iterations());
    state.counters["bare_GiB_per_s"] = gib / bare_total;
    state.counters[socks_peer ? "tun_socks_GiB_per_s" : "tun_direct_GiB_per_s"] = gib / tun_total;
    state.counters["ratio"] = bare_total / tun_total;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}
void BM_TunSocksVsBareVeth(benchmark::State& state) { tunVsBareVeth(state, "proxy"); }
void BM_TunDirectVsBareVeth(benchmark::State& state) { tunVsBareVeth(state, "direct"); }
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
  for (auto _ : state) {
    std::vector<double> bare = pingPong(link->client, link->peer_address, veth);
    std::vector<double> tun = pingPong(link->client, link->peer_address, engine->TunIndex());
    if (bare.empty() || tun.empty()) {
      state.SkipWithError("a ping-pong failed");
      break;
    }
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
  }
}

BENCHMARK(BM_TunSocksVsBareVeth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunDirectVsBareVeth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunDirectPingPongAddedLatency)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
