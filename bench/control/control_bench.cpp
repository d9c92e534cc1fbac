// "snapshot" round trips through the real control pipe: dial, one request frame, one reply frame,
// as the desktop app polls the service. The goal is at least 10,000 round trips per second on one
// core; the process pins itself to the CPU it starts on, so the client, the accept loop and the
// handlers share that core, and "trips_per_cpu_second" reports the rate from the CPU time the
// whole process spent (on a busy machine the wall-clock rate also counts other processes' turns).
// Needs root (the server listens as the service does); the principal is the service's own user, so
// the client runs in this process.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/controlproto/protocol.h"
#include "platform/identity/sid.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"
#include "service/runtime/server.h"
#include "service/runtime/testing/fakes.h"

namespace quilo::runtime {
namespace {

constexpr std::string_view kSnapshotRequest = R"({"version":1,"command":"snapshot"})";

void pinToOneCore() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// CPU time of the whole process (client, accept loop and handlers), in microseconds.
double processCPUMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void BM_SnapshotRoundTrip(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root: the control server listens as the service");
    return;
  }
  pinToOneCore();
  pipe::testing::TempRoot root;
  ServerOptions options;
  options.paths = paths::MachinePaths::UnderRoot(root.path());
  options.runtime = testing::FakeRuntimeOptions(std::make_shared<testing::FakeGuard>());
  auto server = Start(identity::kLocalSystemSid, std::move(options));
  if (!server) {
    state.SkipWithError(("server did not start: " + server.error().Text()).c_str());
    return;
  }
  const auto paths = paths::MachinePaths::UnderRoot(root.path());
  const std::string name = (*server)->Address();
  size_t bytes = 0;
  const double cpu_start = processCPUMicros();
  for (auto _ : state) {
    auto conn = pipe::Dial(paths, name);
    if (!conn) {
      state.SkipWithError(("dial: " + conn.error().Text()).c_str());
      break;
    }
    pipe::ConnectionStream stream(*conn);
    if (controlproto::WriteFrame(stream, kSnapshotRequest)) {
      state.SkipWithError("request not written");
      break;
    }
    base::Result<std::string> reply = controlproto::ReadFrame(stream);
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    bytes += reply->size();
    benchmark::DoNotOptimize(reply->data());
  }
  const double cpu_per_trip =
      (processCPUMicros() - cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  // What one dedicated core could do: on a shared machine the wall-clock rate also carries the
  // waits for other processes on the same core.
  state.counters["cpu_us_per_trip"] = cpu_per_trip;
  state.counters["trips_per_cpu_second"] = 1e6 / cpu_per_trip;
  state.counters["reply_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  (*server)->Shutdown(base::Context::Background());
}
BENCHMARK(BM_SnapshotRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quilo::runtime

BENCHMARK_MAIN();
