// The tunnel protocol's costs without any I/O: sealing and opening transport packets in place
// (1 GiB of 1420-byte packets per direction, the data path's share of a bulk transfer), and
// one full handshake (initiation, response, both keypairs).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/crypto_wg.h"
#include "proxyengine/wireguard/noise.h"

namespace quilo::wireguard {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kPayload = 1420;

LocalIdentity newIdentity() {
  return LocalIdentity::FromPrivateKey(base::X25519GeneratePrivateKey().value()).value();
}

struct Session {
  std::unique_ptr<Keypair> initiator, responder;
};

Session handshake(const LocalIdentity& b, Handshake& a_to_b, Handshake& b_to_a) {
  const base::MonoTime now = base::RealClock().Monotonic();
  auto init = a_to_b.CreateInitiation(1, base::RealClock().Now()).value();
  (void)b_to_a.AcceptInitiation(ConsumeInitiation(b, init).value(), now);
  auto response = b_to_a.CreateResponse(2, now).value();
  auto keypair = a_to_b.ConsumeResponse(response.message, now).value();
  return {std::move(keypair), std::move(response.keypair)};
}

// Seals and opens 1 GiB in 1420-byte packets, in one buffer, the way the device does.
void BM_SealOpen1GiB(benchmark::State& state) {
  const LocalIdentity a = newIdentity(), b = newIdentity();
  auto a_to_b = Handshake::Create(a, b.public_key).value();
  auto b_to_a = Handshake::Create(b, a.public_key).value();
  Session s = handshake(b, *a_to_b, *b_to_a);
  std::vector<uint8_t> buffer(kTransportHeaderSize + kPayload + 16 + kTagSize, 0x5a);
  const size_t padded = PaddedSize(kPayload, 1420);
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += kPayload) {
      const size_t size = s.initiator->Seal(buffer, kPayload, padded).value();
      auto plain = s.responder->Open(std::span(buffer).first(size));
      if (!plain) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(plain);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_SealOpen1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Handshake(benchmark::State& state) {
  const LocalIdentity a = newIdentity(), b = newIdentity();
  auto a_to_b = Handshake::Create(a, b.public_key).value();
  auto b_to_a = Handshake::Create(b, a.public_key).value();
  base::MonoTime now = base::RealClock().Monotonic();
  for (auto _ : state) {
    // The responder's flood guard wants initiations 20 ms apart: step its clock instead.
    now += kMinInitiationInterval;
    auto init = a_to_b->CreateInitiation(1, base::RealClock().Now()).value();
    if (b_to_a->AcceptInitiation(ConsumeInitiation(b, init).value(), now)) {
      state.SkipWithError("initiation refused");
      break;
    }
    auto response = b_to_a->CreateResponse(2, now).value();
    benchmark::DoNotOptimize(a_to_b->ConsumeResponse(response.message, now));
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo::wireguard

BENCHMARK_MAIN();
