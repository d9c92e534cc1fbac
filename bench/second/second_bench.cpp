// The second engine's SOCKS inbound and freedom outbound against the installed microsocks, both
// in the client namespace on its loopback, both reaching a source in the peer namespace over the
// same veth: a 256 MiB download through each in the same run. The ratio engine / microsocks of
// the throughputs is the figure to watch; the goal is at least 0.8.
//
// And the round trip of a 1-byte TCP ping-pong through the engine's SOCKS inbound and freedom
// outbound against the same over the bare veth in the same run: the median the engine adds
// (reported).
//
// Needs root (network namespaces) and microsocks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchkit/benchkit.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/second/instance.h"
#include "testing/peers/peers.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{256} << 20;
constexpr uint16_t kSourcePort = 9000;
constexpr uint16_t kEchoPort = 9001;
constexpr uint16_t kEnginePort = 1080;
constexpr uint16_t kMicrosocksPort = 1081;
constexpr int kRoundTrips = 5000;

// Writes kTotal bytes to each connection, then ends it.
void source(socket::Conn& conn) {
  std::vector<uint8_t> buf(256 * 1024, 0x5A);
  size_t sent = 0;
  while (sent < kTotal) {
    size_t n = std::min(buf.size(), kTotal - sent);
    if (conn.Write(std::span<const uint8_t>(buf.data(), n))) return;
    sent += n;
  }
}

// Answers every byte of a connection with one byte.
void echo(socket::Conn& conn) {
  conn.SetNoDelay();
  uint8_t b;
  for (;;) {
    auto n = conn.Read(std::span<uint8_t>(&b, 1));
    if (!n || *n == 0 || conn.Write(std::span<const uint8_t>(&b, 1))) break;
  }
}

// A stream to to:port through the SOCKS5 proxy on the loopback port (or straight, for 0), made
// on the calling thread.
base::Result<std::unique_ptr<datapath::Stream>> open(uint16_t proxy_port, const base::IpAddress& to,
                                                     uint16_t port) {
  datapath::DialEnv env;
  env.dial = [](const base::Context& ctx,
                const datapath::Destination& d) -> base::Result<std::unique_ptr<datapath::Stream>> {
    auto conn = socket::DialTcp(ctx, d.ip, d.port);
    if (!conn) return base::Fail(conn.error());
    conn->SetNoDelay();
    return std::unique_ptr<datapath::Stream>(
        std::make_unique<datapath::SocketStream>(std::move(*conn)));
  };
  env.socket_options = [] { return datapath::SocketOptions{}; };
  datapath::Destination dest;
  dest.ip = to;
  dest.port = port;
  if (proxy_port == 0) return env.dial(base::Context::Background(), dest);
  datapath::SocksSettings s;
  s.server = {"127.0.0.1", proxy_port};
  auto socks = datapath::NewSocks("bench", s, env);
  if (!socks) return base::Fail(socks.error());
  return (*socks)->Dial(base::Context::Background(), dest);
}

// Seconds to download kTotal bytes from the source through the proxy; negative on failure.
double download(const peers::Netns& ns, uint16_t proxy_port, const base::IpAddress& peer) {
  double seconds = -1;
  (void)ns.Run([&] {
    auto start = std::chrono::steady_clock::now();
    auto s = open(proxy_port, peer, kSourcePort);
    if (!s) return;
    std::vector<uint8_t> buf(256 * 1024);
    size_t got = 0;
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != kTotal) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
}

// Round-trip times in microseconds of kRoundTrips 1-byte exchanges with the echo (after a few to
// warm up); empty on failure.
std::vector<double> pingPong(const peers::Netns& ns, uint16_t proxy_port,
                             const base::IpAddress& peer) {
  std::vector<double> out;
  (void)ns.Run([&] {
    auto s = open(proxy_port, peer, kEchoPort);
    if (!s) return;
    out = benchkit::PingPongMicros(**s, kRoundTrips);
  });
  return out;
}

// The engine with its SOCKS inbound on the client's loopback and a freedom outbound, started
// inside the client namespace.
std::unique_ptr<second::Instance> startEngine(const peers::Netns& client) {
  const std::string doc = R"({"inbounds":[{"listen":"127.0.0.1","port":)" +
                          std::to_string(kEnginePort) +
                          R"(,"protocol":"socks","settings":{"auth":"noauth"},"tag":"in"}],)"
                          R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})";
  std::unique_ptr<second::Instance> instance;
  (void)client.Run([&] {
    second::Retained r = second::StartInstanceRetained("json", doc);
    if (r.instance && r.err) (void)r.instance->CloseAndWait();
    if (!r.err) instance = std::move(r.instance);
  });
  return instance;
}

void BM_SocksToFreedomVsMicrosocks(benchmark::State& state) {
  if (geteuid() != 0 || !peers::HaveProgram("microsocks")) {
    state.SkipWithError("needs root and microsocks");
    return;
  }
  auto link = peers::MakeLink(9);
  auto dir = tempdir::TempDir::Make("quilo-bench-");
  if (!link || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  peers::ConnServer src(link->peer, link->peer_address, kSourcePort, source);
  auto microsocks = peers::StartMicrosocks(link->client, *dir, *base::IpAddress::Parse("127.0.0.1"),
                                           kMicrosocksPort);
  std::unique_ptr<second::Instance> engine = startEngine(link->client);
  if (!src.ok() || !microsocks || !engine) {
    state.SkipWithError("a peer or the engine could not start");
    return;
  }
  double theirs = 0, ours = 0;
  for (auto _ : state) {
    double m = download(link->client, kMicrosocksPort, link->peer_address);
    double e = download(link->client, kEnginePort, link->peer_address);
    if (m <= 0 || e <= 0) {
      state.SkipWithError("a download failed");
      break;
    }
    theirs += m;
    ours += e;
    state.SetIterationTime(e);
  }
  (void)engine->CloseAndWait();
  if (ours > 0 && theirs > 0) {
    const double gib = static_cast<double>(state.iterations()) * kTotal / (1 << 30);
    state.counters["microsocks_GiB_per_s"] = gib / theirs;
    state.counters["engine_GiB_per_s"] = gib / ours;
    state.counters["ratio"] = theirs / ours;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}

void BM_SocksToFreedomPingPongAddedLatency(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  auto link = peers::MakeLink(10);
  if (!link) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  peers::ConnServer echo_server(link->peer, link->peer_address, kEchoPort, echo);
  std::unique_ptr<second::Instance> engine = startEngine(link->client);
  if (!echo_server.ok() || !engine) {
    state.SkipWithError("the echo or the engine could not start");
    return;
  }
  std::vector<double> bare_all, engine_all;
  for (auto _ : state) {
    std::vector<double> bare = pingPong(link->client, 0, link->peer_address);
    std::vector<double> through = pingPong(link->client, kEnginePort, link->peer_address);
    if (bare.empty() || through.empty()) {
      state.SkipWithError("a ping-pong failed");
      break;
    }
    bare_all.insert(bare_all.end(), bare.begin(), bare.end());
    engine_all.insert(engine_all.end(), through.begin(), through.end());
    state.SetIterationTime(benchkit::Median(through) * 1e-6);
  }
  (void)engine->CloseAndWait();
  if (!bare_all.empty() && !engine_all.empty()) {
    const double bare = benchkit::Median(bare_all), through = benchkit::Median(engine_all);
    state.counters["bare_median_us"] = bare;
    state.counters["engine_median_us"] = through;
    state.counters["added_median_us"] = through - bare;
  }
}

BENCHMARK(BM_SocksToFreedomVsMicrosocks)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocksToFreedomPingPongAddedLatency)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
