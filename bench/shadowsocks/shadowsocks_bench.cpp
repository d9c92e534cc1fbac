// TCP throughput through one shadowsocks server (ss-server, aes-128-gcm) from a client
// namespace, in the same run: once through the engine's TUN and its shadowsocks outbound, once
// through shadowsocks-libev's own client (ss-local, a local SOCKS5 proxy) in front of the same
// server. The ratio (ss-local's time over ours) is the figure to watch; the goal is at least 1.0.
//
// Needs root (network namespaces) and shadowsocks-libev (ss-server, ss-local).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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
constexpr uint16_t kSsPort = 8388;
constexpr uint16_t kLocalPort = 1081;
constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kPassword = "bench-s3cret";
constexpr const char* kTun = "qs0";

// Sends kTotal bytes to the sink from inside ns: through the TUN when tun_index is not 0, else
// through the SOCKS5 proxy at 127.0.0.1:kLocalPort. The seconds until the sink confirmed, or a
// negative number on failure.
double transfer(const peers::Netns& ns, const base::IpAddress& sink, uint32_t tun_index) {
  double seconds = -1;
  (void)ns.Run([&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage sa;
    socklen_t len;
    if (tun_index != 0) {
      if (netif::BindSocketToInterface(fd.get(), tun_index)) return;
      len = socket::ToSockaddr(sink, kSinkPort, &sa);
    } else {
      len = socket::ToSockaddr(*base::IpAddress::Parse("127.0.0.1"), kLocalPort, &sa);
    }
    auto start = std::chrono::steady_clock::now();
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    if (tun_index == 0) {
      uint8_t reply[10];
      const uint8_t hello[3] = {5, 1, 0};
      if (!benchkit::SendAll(fd.get(), hello, 3) || !benchkit::RecvAll(fd.get(), reply, 2) ||
          reply[1] != 0)
        return;
      uint8_t req[10] = {5, 1, 0, 1};
      std::memcpy(req + 4, sink.bytes().data(), 4);
      req[8] = kSinkPort >> 8;
      req[9] = kSinkPort & 0xFF;
      if (!benchkit::SendAll(fd.get(), req, 10) || !benchkit::RecvAll(fd.get(), reply, 10) ||
          reply[1] != 0)
        return;
    }
    if (!benchkit::SendToSink(fd.get(), kTotal)) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
}

datapath::RunConfig ssConfig(const base::IpAddress& server) {
  datapath::OutboundConfig proxy;
  proxy.type = "shadowsocks";
  proxy.tag = "proxy";
  proxy.settings =
      datapath::ShadowsocksSettings{{server.String(), kSsPort}, kMethod, base::Secret(kPassword)};
  return benchkit::TunConfig(kTun, "proxy", proxy);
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
  benchkit::Sink sink(link->peer, link->peer_address, kSinkPort, kTotal);
  auto server =
      peers::StartSsServer(link->peer, *dir, link->peer_address, kSsPort, kMethod, kPassword);
  auto local = peers::Process::Spawn(
      link->client,
      {"ss-local", "-s", link->peer_address.String(), "-p", std::to_string(kSsPort), "-b",
       "127.0.0.1", "-l", std::to_string(kLocalPort), "-k", kPassword, "-m", kMethod},
      dir->File("ss-local.log"));
  if (!sink.ok() || !server || !local ||
      peers::WaitForPort(link->client, *base::IpAddress::Parse("127.0.0.1"), kLocalPort)) {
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
  double local_total = 0, tun_total = 0;
  for (auto _ : state) {
    double by_local = transfer(link->client, link->peer_address, 0);
    double tun = transfer(link->client, link->peer_address, engine->TunIndex());
    if (by_local <= 0 || tun <= 0) {
      state.SkipWithError("a transfer failed");
      break;
    }
    local_total += by_local;
    tun_total += tun;
    state.SetIterationTime(tun);
  }
  engine->CloseAndWait();
  if (tun_total > 0 && local_total > 0) {
    double gib = static_cast<double>(state.iterations());
    state.counters["ss_local_GiB_per_s"] = gib / local_total;
    state.counters["tun_ss_GiB_per_s"] = gib / tun_total;
    state.counters["ratio"] = local_total / tun_total;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}
BENCHMARK(BM_TunShadowsocksVsSsLocal)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
