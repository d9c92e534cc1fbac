// 1 GiB from a client namespace to a sink in a peer namespace, once over the bare veth and once
// through the engine's TUN and a SOCKS5 outbound to a peer (Dante) in the same run. The
// ratio of the two throughputs is the figure to watch; the goal is at least 0.5.
//
// Needs root (network namespaces) and Dante's SOCKS server (dante-server).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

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

// Accepts connections and reads kTotal bytes from each, then answers one byte.
class Sink {
 public:
  explicit Sink(const peers::Netns& ns, const base::IpAddress& address) {
    (void)ns.Run([&] {
      if (auto l = socket::Listener::Listen(address, kSinkPort)) listener_ = std::move(*l);
    });
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(1 << 20);
      for (;;) {
        auto accepted = listener_.Accept();
        if (!accepted) return;
        socket::Conn& conn = accepted->conn;
        size_t got = 0;
        while (got < kTotal) {
          auto n = conn.Read(buf);
          if (!n || *n == 0) break;
          got += *n;
        }
        const uint8_t ack = 'k';
        if (got == kTotal) (void)conn.Write(std::span<const uint8_t>(&ack, 1));
      }
    });
  }
  ~Sink() {
    listener_.Shutdown();
    thread_.join();
  }
  bool ok() const { return listener_.valid(); }

 private:
  socket::Listener listener_;
  std::thread thread_;
};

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
    std::vector<uint8_t> buf(256 * 1024, 0x5A);
    size_t sent = 0;
    while (sent < kTotal) {
      ssize_t n = send(fd.get(), buf.data(), std::min(buf.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    char ack;
    if (recv(fd.get(), &ack, 1, 0) != 1) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
}

datapath::RunConfig socksConfig(const base::IpAddress& peer, const std::string& final) {
  datapath::RunConfig c;
  datapath::TunConfig t;
  t.name = kTun;
  t.addresses = {{*base::IpAddress::Parse("172.19.0.1"), 30},
                 {*base::IpAddress::Parse("fdfe:dcba:9876::1"), 126}};
  t.mtu = 9000;
  t.auto_route = true;
  c.tun = t;
  c.final_outbound = final;
  c.auto_detect_interface = true;
  datapath::OutboundConfig proxy;
  proxy.type = "socks";
  proxy.tag = "proxy";
  datapath::SocksSettings s;
  s.server = {peer.String(), kSocksPort};
  proxy.settings = s;
  datapath::OutboundConfig direct;
  direct.type = "direct";
  direct.tag = "direct";
  c.outbounds = {proxy, direct};
  return c;
}

// final: "proxy" for the SOCKS peer, "direct" for the engine alone.
void tunVsBareVeth(benchmark::State& state, const std::string& final) {
  if (geteuid() != 0 || !peers::HaveProgram("danted")) {
    state.SkipWithError("needs root and danted (dante-server)");
    return;
  }
  auto link = peers::MakeLink(7);
  auto dir = tempdir::TempDir::Make("quilo-peers-");
  if (!link || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  Sink sink(link->peer, link->peer_address);
  // Dante rather than microsocks: microsocks copies through a 1 KiB buffer and would be the
  // figure measured.
  auto socks = peers::StartDante(link->peer, *dir, link->peer_address, kSocksPort);
  if (!sink.ok() || !socks) {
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
    state.counters["tun_socks_GiB_per_s"] = gib / tun_total;
    state.counters["ratio"] = bare_total / tun_total;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}
void BM_TunSocksVsBareVeth(benchmark::State& state) { tunVsBareVeth(state, "proxy"); }
void BM_TunDirectVsBareVeth(benchmark::State& state) { tunVsBareVeth(state, "direct"); }
BENCHMARK(BM_TunSocksVsBareVeth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunDirectVsBareVeth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
