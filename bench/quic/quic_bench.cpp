// Bulk throughput of one QUIC stream over loopback: the client writes 5 MiB on a new
// bidirectional stream, the server reads it to the FIN and answers with one byte. One
// connection for the whole run, each congestion controller in turn; bytes per second is the
// figure to watch.
#include <benchmark/benchmark.h>

#include <thread>

#include "proxyengine/quic/testing/pair.h"

namespace quilo::quic {
namespace {

constexpr size_t kTransfer = size_t{5} << 20;

void BM_QuicBulkLoopback(benchmark::State& state) {
  testing::PairOptions o;
  o.congestion = static_cast<Congestion>(state.range(0));
  auto pair = testing::QuicPair::Make("127.0.0.1", o);
  if (!pair) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  std::jthread sink([c = (*pair)->server] {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto s = c->AcceptBidi(base::Context::Background());
      if (!s) return;
      for (;;) {
        auto n = (*s)->Read(buf);
        if (!n || *n == 0) break;
      }
      const uint8_t done = 1;
      (void)(*s)->Write(std::span(&done, 1));
      (*s)->CloseWrite();
    }
  });
  const std::vector<uint8_t> data(kTransfer, 0x5a);
  for (auto _ : state) {
    auto s = (*pair)->client->OpenBidi(base::Context::Background());
    if (!s || (*s)->Write(data)) {
      state.SkipWithError("the transfer failed");
      break;
    }
    (*s)->CloseWrite();
    uint8_t answer = 0;
    if ((*s)->ReadFull(std::span(&answer, 1))) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  (*pair)->client->Close();
  (*pair)->server->Close();
}
BENCHMARK(BM_QuicBulkLoopback)
    ->Arg(static_cast<int>(Congestion::kCubic))
    ->Arg(static_cast<int>(Congestion::kNewReno))
    ->Arg(static_cast<int>(Congestion::kBbr))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quilo::quic

BENCHMARK_MAIN();
