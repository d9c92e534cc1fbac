// A 100 MiB HTTP/2 download over TLS on loopback from the scripted peer (testing/httppeer),
// through our HTTP/2 client (proxyengine/httpwire) and through `curl --http2` in the same run,
// each with a fresh connection per download. The ratio ours / curl of the times is the figure
// to watch; the goal is at most 1.3.
//
// Needs curl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "platform/socket/socket.h"
#include "proxyengine/httpwire/h2.h"
#include "testing/httppeer/httppeer.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testca/testca.h"

namespace quilo {
namespace {

// Both the size of the served body and the count a download must reach, 104857600 bytes, so a
// truncated transfer counts as a failure and not as a fast run.
constexpr size_t kTotal = size_t{100} << 20;
const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One download through our client; its time, or a negative value when it failed.
double ours(uint16_t port, const std::shared_ptr<base::RootPool>& roots) {
  // The clock starts before the client exists, so connecting and the TLS handshake are part of the
  // time, as they are for curl.
  const auto start = Clock::now();
  datapath::TlsSettings tls;
  tls.server_name = "peer.test";
  tls.roots = roots;
  httpwire::H2Options o;
  o.dial = httpwire::TlsDial(
      [port](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
        // Dials loopback directly, so "peer.test" needs no name lookup; it serves only as the TLS
        // server name and the request's authority.
        auto conn = socket::DialTcp(ctx, kLoopback, port);
        if (!conn) return base::Fail(conn.error());
        return std::make_unique<datapath::SocketStream>(std::move(*conn));
      },
      tls);
  httpwire::H2Client client(o);
  httpwire::Request r;
  r.authority = "peer.test";
  r.path = "/big";
  auto response = client.RoundTrip(base::Context::Background(), std::move(r));
  if (!response || response->status != 200) return -1;
  std::vector<uint8_t> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = response->body->Read(buf);
    if (!n) return -1;
    // A read of zero bytes ends the body; the bytes are only counted, much as curl discards its
    // own to /dev/null.
    if (*n == 0) break;
    total += *n;
  }
  (void)response->body->Close();
  (void)client.CloseAndWait();
  // The clock is read here, after both closes, so tearing the connection down is timed too.
  return total == kTotal ? seconds(start) : -1;
}

// One download through curl, to /dev/null.
double curls(uint16_t port, const std::string& ca_file) {
  const std::string p = std::to_string(port);
  const std::string cmd = "curl --http2 -sf --cacert '" + ca_file + "' --resolve peer.test:" + p +
                          ":127.0.0.1 -o /dev/null https://peer.test:" + p + "/big";
  const auto start = Clock::now();
  // Waits for the shell and curl to end, so process start-up is part of curl's time.
  if (std::system(cmd.c_str()) != 0) return -1;
  return seconds(start);
}

void BM_H2DownloadVsCurl(benchmark::State& state) {
  if (!peers::HaveProgram("curl")) {
    state.SkipWithError("needs curl");
    return;
  }
  auto ca = testca::TestCA::Make();
  if (!ca) {
    state.SkipWithError("the test CA failed");
    return;
  }
  auto leaf = ca->IssueServer({"peer.test"});
  tempdir::TempDir dir("quilo-bench-h2-");
  const std::string ca_file = dir.path() + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(ca_file) << ca->cert_pem();
  auto roots = std::make_shared<base::RootPool>();
  if (!leaf || roots->AddPem(ca->cert_pem())) {
    state.SkipWithError("the test certificate failed");
    return;
  }
  // The script below captures this by reference, so it must be declared before the peer, which is
  // then destroyed first.
  const std::string body(kTotal, 'q');
  httppeer::Peer::Options o;
  o.address = kLoopback;
  o.cert_pem = leaf->cert_pem;
  o.key_pem = leaf->key_pem;
  o.script = [&body](const httppeer::Request&) { return httppeer::Answer{.body = body}; };
  auto peer = httppeer::Peer::Start(std::move(o));
  if (!peer) {
    state.SkipWithError("the peer could not start");
    return;
  }
  double theirs = 0, mine = 0;
  for (auto _ : state) {
    double c = curls((*peer)->port(), ca_file);
    double m = ours((*peer)->port(), roots);
    if (c <= 0 || m <= 0) {
      state.SkipWithError("a download failed");
      break;
    }
    theirs += c;
    mine += m;
    // Only our time is reported as the iteration's; curl's shows up in the counters alone.
    state.SetIterationTime(m);
  }
  if (mine > 0 && theirs > 0) {
    // Five iterations make 500 MiB; with 2.5 s for ours and 2 s for curl, that gives 200 and 250
    // MiB/s and a ratio of 1.25.
    const double mib = static_cast<double>(state.iterations()) * kTotal / (1 << 20);
    state.counters["curl_MiB_per_s"] = mib / theirs;
    state.counters["ours_MiB_per_s"] = mib / mine;
    state.counters["ratio"] = mine / theirs;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}
BENCHMARK(BM_H2DownloadVsCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
