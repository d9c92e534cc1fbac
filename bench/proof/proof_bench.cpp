// The traffic proof's own time through the engine's TUN and its direct outbound, beside a plain
// HTTPS GET (libcurl, a fresh connection each time) over the bare veth to the same server, in the
// same run. The goal: the proof's median within twice the GET's plus the tunnel's round trip
// (the median of a 1-byte TCP ping-pong through the TUN), reported as "within_goal"; the same
// ping-pong over the bare veth ("veth_rtt_ms") shows what the tunnel adds to it.
//
// The proof resolves the name itself (A and AAAA at once to 1.1.1.1, which here is a DNS server
// in the peer namespace) where the GET is given the address; "proof_veth_ms" is the proof over the
// bare veth, for the engine's share alone. Needs root (network namespaces).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/benchkit/benchkit.h"
#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/engine.h"
#include "service/engine/proof.h"
#include "testing/fakedns/fake_dns.h"
#include "testing/peers/peers.h"

namespace quilo {
namespace {

constexpr const char* kTun = "qb1";
constexpr const char* kHost = "check.test";
constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kEchoPort = 9002;
constexpr int kRoundTrips = 500;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One GET with a new connection, pinned to the veth; its time in ms, negative unless 204.
double plainGet(const peers::Netns& ns, const std::string& url, const std::string& resolve,
                const std::string& ca_file) {
  double ms = -1;
  (void)ns.Run([&] {
    CURL* c = curl_easy_init();
    if (c == nullptr) return;
    curl_slist* pin = curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, pin);
    curl_easy_setopt(c, CURLOPT_INTERFACE, "if!veth-c");
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    auto start = Clock::now();
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK &&
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 204) {
      ms = msSince(start);
    }
    curl_easy_cleanup(c);
    curl_slist_free_all(pin);
  });
  return ms;
}

// One proof over (name, index); its time in ms, negative when it failed.
double proof(const peers::Netns& ns, const std::string& name, uint32_t index,
             const engine::ProofOptions& options) {
  double ms = -1;
  (void)ns.Run([&] {
    auto start = Clock::now();
    if (!engine::ProveBoundInterface(base::Context::Background(), name, index, options)) {
      ms = msSince(start);
    }
  });
  return ms;
}

// The median round trip in ms of 1-byte exchanges through the pinned interface.
double roundTrip(const peers::Netns& ns, const base::IpAddress& echo, uint32_t index) {
  std::vector<double> rtt;
  (void)ns.Run([&] {
    auto conn = socket::DialTcp(base::Context::Background(), echo, kEchoPort, index);
    if (!conn) return;
    uint8_t b = 'p';
    for (int i = 0; i < kRoundTrips; ++i) {
      auto start = Clock::now();
      if (conn->Write(std::span<const uint8_t>(&b, 1))) return;
      auto n = conn->Read(std::span<uint8_t>(&b, 1));
      if (!n || *n != 1) return;
      rtt.push_back(msSince(start));
    }
  });
  return rtt.size() == kRoundTrips ? median(rtt) : -1;
}

void echo(socket::Conn& conn) {
  conn.SetNoDelay();
  uint8_t b;
  for (;;) {
    auto n = conn.Read(std::span<uint8_t>(&b, 1));
    if (!n || *n == 0 || conn.Write(std::span<const uint8_t>(&b, 1))) break;
  }
}

datapath::RunConfig tunnelConfig() {
  datapath::OutboundConfig spare;
  spare.type = "direct";
  spare.tag = "spare";
  return benchkit::TunConfig(kTun, "direct", spare);
}

void BM_ProofOverTunnelVsPlainGet(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  auto link = peers::MakeLink(9);
  auto dir = tempdir::TempDir::Make("quilo-proof-bench-");
  if (!link || !dir || !peers::Sh(link->peer, "ip addr add 1.1.1.1/32 dev lo")) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  std::unique_ptr<fakedns::Server> dns;
  (void)link->peer.Run([&] {
    auto d = fakedns::Server::Start(base::IpAddress::V4({1, 1, 1, 1}), 53);
    if (d) dns = std::move(*d);
  });
  auto certs = peers::Certificates::Make(*dir, {link->peer_address}, kHost);
  if (!dns || !certs) {
    state.SkipWithError("peer could not start");
    return;
  }
  dns->Add(kHost, link->peer_address);
  peers::HttpsServer::Options so;
  so.address = link->peer_address;
  so.port = kHttpsPort;
  so.cert_file = certs->cert_file;
  so.key_file = certs->key_file;
  so.no_content = true;
  auto server = peers::HttpsServer::Start(link->peer, so);
  peers::ConnServer echo_server(link->peer, link->peer_address, kEchoPort, echo);
  if (!server || !echo_server.ok()) {
    state.SkipWithError("peer could not start");
    return;
  }
  std::unique_ptr<datapath::Engine> engine;
  (void)link->client.Run([&] {
    auto e = datapath::Engine::Start(base::Context::Background(), tunnelConfig());
    if (e) engine = std::move(*e);
  });
  if (!engine) {
    state.SkipWithError("engine could not start");
    return;
  }
  uint32_t veth = 0;
  (void)link->client.Run([&] { veth = netif::IndexByName("veth-c").value_or(0); });

  const std::string url =
      "https://" + std::string(kHost) + std::string(engine::kConnectivityCheckPath);
  const std::string resolve = std::string(kHost) + ":443:" + link->peer_address.String();
  engine::ProofOptions options;
  options.url = url;
  options.ca_file = certs->ca_file;
  std::vector<double> tun_ms, veth_ms, get_ms;
  for (auto _ : state) {
    double t = proof(link->client, kTun, engine->TunIndex(), options);
    double v = proof(link->client, "veth-c", veth, options);
    double g = plainGet(link->client, url, resolve, certs->ca_file);
    if (t < 0 || v < 0 || g < 0) {
      state.SkipWithError("a proof or the GET failed");
      break;
    }
    tun_ms.push_back(t);
    veth_ms.push_back(v);
    get_ms.push_back(g);
    state.SetIterationTime(t / 1000);
  }
  const double rtt = roundTrip(link->client, link->peer_address, engine->TunIndex());
  const double veth_rtt = roundTrip(link->client, link->peer_address, veth);
  engine->CloseAndWait();
  if (!tun_ms.empty() && rtt > 0 && veth_rtt > 0) {
    const double tun = median(tun_ms), get = median(get_ms);
    state.counters["proof_tunnel_ms"] = tun;
    state.counters["proof_veth_ms"] = median(veth_ms);
    state.counters["plain_get_veth_ms"] = get;
    state.counters["tunnel_rtt_ms"] = rtt;
    state.counters["veth_rtt_ms"] = veth_rtt;
    state.counters["ratio"] = tun / get;
    state.counters["within_goal"] = tun <= 2 * get + rtt ? 1 : 0;
  }
}

BENCHMARK(BM_ProofOverTunnelVsPlainGet)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
