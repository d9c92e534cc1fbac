// TCP throughput through one trojan server (Debian's trojan, TLS with the test CA's certificate)
// from a client namespace, in pairs run alternately in the same process (benchkit::RunPair): once
// through Debian's trojan client (run as a local SOCKS5 proxy) in front of the server, once
// through the engine's TUN and its trojan outbound to the same server. The server's address is a
// route exclusion of the engine, and the benchmark checks that the client's connection left the
// TUN alone (else the engine would carry both sides). Each side reports its throughput and its
// CPU seconds per GiB (this process with the engine and the sink, plus the trojan programs); the
// goal is a ratio (ours over the trojan client's throughput) of at least 1.0.
//
// Needs root (network namespaces) and trojan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "bench/benchkit/benchkit.h"
#include "proxyengine/datapath/engine.h"
#include "testing/peers/peers.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kTrojanPort = 4443;
constexpr uint16_t kLocalPort = 1082;
constexpr const char* kPassword = "bench-tr0jan";
constexpr const char* kServerName = "bench.example";
constexpr const char* kTun = "qj0";

datapath::RunConfig trojanConfig(const base::IpAddress& server) {
  datapath::OutboundConfig proxy;
  proxy.type = "trojan";
  proxy.tag = "proxy";
  datapath::TrojanSettings s;
  s.server = {server.String(), kTrojanPort};
  s.password = base::Secret(kPassword);
  s.tls.enabled = true;
  s.tls.server_name = kServerName;
  proxy.settings = s;
  datapath::RunConfig c = benchkit::TunConfig(kTun, "proxy", proxy);
  // The anchor (the trojan client) reaches the server past the TUN.
  c.tun->route_exclude.push_back(*base::IpPrefix::Make(server, 32));
  return c;
}

// Debian's trojan as a local SOCKS5 client of the server, listening on 127.0.0.1:kLocalPort
// inside ns and checking the server's certificate against the test CA.
base::Result<peers::Process> startClient(const peers::Netns& ns, const peers::TempDir& dir,
                                         const base::IpAddress& server,
                                         const peers::Certificates& certs) {
  const std::string conf = dir.File("trojan-client.json");
  std::ofstream(conf) << R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )"
                      << kLocalPort << R"(, "remote_addr": ")" << server.String()
                      << R"(", "remote_port": )" << kTrojanPort << R"(, "password": [")"
                      << kPassword << R"("], "log_level": 3, "ssl": {"verify": true,)"
                      << R"( "verify_hostname": true, "cert": ")" << certs.ca_file
                      << R"(", "sni": ")" << kServerName
                      << R"(", "alpn": ["http/1.1"], "reuse_session": true,)"
                      << R"( "session_ticket": false, "curves": ""},)"
                      << R"( "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false,)"
                      << R"( "fast_open": false, "fast_open_qlen": 20}})";
  auto p = peers::Process::Spawn(ns, {"trojan", "-c", conf}, dir.File("trojan-client.log"));
  if (!p) return p;
  if (base::Error err = peers::WaitForPort(ns, *base::IpAddress::Parse("127.0.0.1"), kLocalPort)) {
    return base::Fail(err);
  }
  return p;
}

void BM_TunTrojanVsTrojanClient(benchmark::State& state) {
  if (geteuid() != 0 || !peers::HaveProgram("trojan")) {
    state.SkipWithError("needs root and trojan");
    return;
  }
  auto link = peers::MakeLink(9);
  auto dir = tempdir::TempDir::Make("quilo-peers-");
  if (!link || !dir) {
    state.SkipWithError("namespaces could not be made");
    return;
  }
  const base::IpAddress peer = link->peer_address;
  auto certs = peers::Certificates::Make(*dir, {peer}, kServerName);
  if (!certs) {
    state.SkipWithError("certificates could not be made");
    return;
  }
  auto roots = std::make_shared<base::RootPool>();
  if (roots->AddPem(certs->ca_pem)) {
    state.SkipWithError("the test CA could not be read");
    return;
  }
  benchkit::Sink sink(link->peer, peer, kSinkPort, kTotal);
  auto server = peers::StartTrojan(link->peer, *dir, peer, kTrojanPort, kPassword, *certs);
  auto client = server ? startClient(link->client, *dir, peer, *certs)
                       : base::Result<peers::Process>(base::Fail(server.error()));
  if (!sink.ok() || !server || !client) {
    state.SkipWithError("peer could not start");
    return;
  }
  std::unique_ptr<datapath::Engine> engine;
  (void)link->client.Run([&] {
    datapath::Environment env;
    env.roots = roots;
    auto e = datapath::Engine::Start(base::Context::Background(), trojanConfig(peer), env);
    if (e) engine = std::move(*e);
  });
  if (!engine) {
    state.SkipWithError("engine could not start");
    return;
  }
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  benchkit::Side anchor{"trojan_client",
                        [&] {
                          return benchkit::Transfer(link->client, peer, kSinkPort, kTotal, 0,
                                                    loopback, kLocalPort);
                        },
                        {client->pid(), server->pid()}};
  benchkit::Side ours{
      "tun_trojan",
      [&] { return benchkit::Transfer(link->client, peer, kSinkPort, kTotal, engine->TunIndex()); },
      {server->pid()}};
  if (benchkit::AnchorOffTun(state, *engine, anchor)) {
    benchkit::RunPair(state, kTotal, anchor, ours);
  }
  engine->CloseAndWait();
}
BENCHMARK(BM_TunTrojanVsTrojanClient)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
