// TCP throughput through one shadowsocks server (ss-server, aes-128-gcm) from a client
// namespace, in the same run: once through the engine's TUN and its shadowsocks outbound, once
// through shadowsocks-libev's own client (ss-local, a local SOCKS5 proxy) in front of the same
// server. The ratio (ss-local's time over ours) is the figure to watch; the goal is at least 1.0.
//
// Needs root (network namespaces) and shadowsocks-libev (ss-server, ss-local).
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
constexpr uint16_t kSsPort = 8388;
constexpr uint16_t kLocalPort = 1081;
constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kPassword = "bench-s3cret";
constexpr const char* kTun = "qs0";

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

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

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
      if (!sendAll(fd.get(), hello, 3) || !recvAll(fd.get(), reply, 2) || reply[1] != 0) return;
      uint8_t req[10] = {5, 1, 0, 1};
      std::memcpy(req + 4, sink.bytes().data(), 4);
      req[8] = kSinkPort >> 8;
      req[9] = kSinkPort & 0xFF;
      if (!sendAll(fd.get(), req, 10) || !recvAll(fd.get(), reply, 10) || reply[1] != 0) return;
    }
    std::vector<uint8_t> buf(256 * 1024, 0x5A);
    size_t sent = 0;
    while (sent < kTotal) {
      size_t n = std::min(buf.size(), kTotal - sent);
      if (!sendAll(fd.get(), buf.data(), n)) return;
      sent += n;
    }
    uint8_t ack;
    if (recv(fd.get(), &ack, 1, 0) != 1) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
}

datapath::RunConfig ssConfig(const base::IpAddress& server) {
  datapath::RunConfig c;
  datapath::TunConfig t;
  t.name = kTun;
  t.addresses = {{*base::IpAddress::Parse("172.19.0.1"), 30},
                 {*base::IpAddress::Parse("fdfe:dcba:9876::1"), 126}};
  t.mtu = 9000;
  t.auto_route = true;
  c.tun = t;
  c.final_outbound = "proxy";
  c.auto_detect_interface = true;
  datapath::OutboundConfig proxy;
  proxy.type = "shadowsocks";
  proxy.tag = "proxy";
  proxy.settings = datapath::ShadowsocksSettings{{server.String(), kSsPort}, kMethod,
                                                 base::Secret(kPassword)};
  datapath::OutboundConfig direct;
  direct.type = "direct";
  direct.tag = "direct";
  c.outbounds = {proxy, direct};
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
  Sink sink(link->peer, link->peer_address);
  auto server = peers::StartSsServer(link->peer, *dir, link->peer_address, kSsPort, kMethod,
                                     kPassword);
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
BENCHMARK(BM_TunShadowsocksVsSsLocal)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
