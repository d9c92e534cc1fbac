// Parsing a TCP-sized DNS answer built to make name reading slow: one record's data is a chain of
// compression pointers and every further record's owner name leads through it. A chain over the
// hop cap is refused at the first such owner; the longest chain within the cap is the most work
// an accepted answer of this size can ask for. A plain answer of the same size is the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/dnsclient/message.h"

namespace quilo::dnsclient {
namespace {

std::string Pointer(size_t to) { return {char(0xC0 | to >> 8), char(to & 0xFF)}; }

// An answer for a.test of up to 64 KiB: a TXT record holding a chain of pointers to the question's
// name, then A records whose owner points at the chain's end (or, with chain 0, at the question).
std::string Answer(int chain) {
  std::string m = EncodeQuery(0x1234, "a.test", kTypeA);
  m[2] = char(0x81);
  m[3] = char(0x80);
  const size_t chain_at = m.size() + 12;
  std::string data;
  for (int i = 0; i < chain; ++i) data += Pointer(i == 0 ? 12 : chain_at + 2 * size_t(i - 1));
  m += Pointer(12) + std::string("\x00\x10\x00\x01\x00\x00\x00\x3C", 8);
  m += char(data.size() >> 8);
  m += char(data.size() & 0xFF);
  m += data;
  const std::string record =
      Pointer(chain == 0 ? 12 : chain_at + data.size() - 2) +
      std::string("\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC6\x12\x00\x01", 14);
  uint16_t count = 1;
  while (m.size() + record.size() <= 65535) {
    m += record;
    ++count;
  }
  m[6] = char(count >> 8);
  m[7] = char(count & 0xFF);
  return m;
}

void BM_ParseChainAnswer(benchmark::State& state) {
  const std::string msg = Answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ParseResponse(msg, 0x1234, "a.test", kTypeA);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ParseChainAnswer)
    ->ArgName("chain")
    ->Arg(0)
    ->Arg(kMaxPointerHops - 1)
    ->Arg(8000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo::dnsclient

BENCHMARK_MAIN();
