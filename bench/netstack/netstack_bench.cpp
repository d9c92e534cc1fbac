// A TCP stream between two user-space stacks wired back to back through their packet devices
// (a pump thread each way, as two tunnel ends): the bytes per second one stream carries, at the
// stack's usual MTU and at a large one. The stacks' own cost, without a tunnel's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "proxyengine/netstack/netstack.h"
#include "proxyengine/netstack/testing/listener.h"

namespace quilo::netstack {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 8 << 20;

void pump(tun::Device& from, tun::Device& to) {
  std::vector<uint8_t> packet(65535);
  for (auto n = from.Read(packet); n; n = from.Read(packet)) {
    to.Write(std::span<const uint8_t>(packet.data(), *n));
  }
}

void BM_StreamBetweenStacks(benchmark::State& state) {
  const auto mtu = static_cast<uint32_t>(state.range(0));
  auto a = Stack::Create({{*base::IpAddress::Parse("10.0.0.1")}, mtu});
  auto b = Stack::Create({{*base::IpAddress::Parse("10.0.0.2")}, mtu});
  if (!a || !b) {
    state.SkipWithError("stack");
    return;
  }
  std::jthread ab([&] { pump(*(*a)->Device(), *(*b)->Device()); });
  std::jthread ba([&] { pump(*(*b)->Device(), *(*a)->Device()); });
  auto listener = testing::TcpListener::Listen(**b, 9);
  auto client = (*a)->DialTcp(base::Context::Background(), "10.0.0.2:9");
  auto server = listener ? (*listener)->Accept(base::Context::Background())
                         : base::Result<std::shared_ptr<TcpConn>>(base::Fail(ErrStackClosed));
  if (!client || !server) {
    state.SkipWithError("stream");
    (*a)->Close();
    (*b)->Close();
    return;
  }
  // The sink reads everything until the end of the stream.
  std::jthread sink([conn = *server] {
    std::vector<uint8_t> buf(kChunk);
    for (auto n = conn->Read(buf); n && *n > 0; n = conn->Read(buf)) {
    }
  });
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
      if ((*client)->Write(chunk)) {
        state.SkipWithError("write");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  (*client)->CloseWrite();
  sink.join();
  (*a)->Close();
  (*b)->Close();
}
BENCHMARK(BM_StreamBetweenStacks)
    ->Arg(1408)
    ->Arg(9000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quilo::netstack

BENCHMARK_MAIN();
