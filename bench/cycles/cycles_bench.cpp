// The installed service's resident size (VmRSS) idle and over connection cycles.
//
// The system runs as in the end-to-end tests: the sandbox, the world beside it, the filter
// daemon, the service manager and the service of this build's release. One service process lives
// through every cycle (connect, the loss of every proxy peer and the way back to "protected",
// stop), so that whatever a cycle leaves behind adds up; the kill and the resume of the test's
// cycles are left out for that reason (each would start a fresh process). A cycle takes about
// 20 s: the service notices a peer loss at its next re-proof (every 10 s) once the proof has
// failed for its whole 8 s bound.
//
//   idle_rss_mib       the service idle, before any connect (with idle_pss_mib and
//                      idle_anon_mib: its proportional share and its anonymous memory)
//   peak_rss_mib       the highest resident size the process has had (its start-up included),
//                      read while idle; goal under twice idle_rss_mib
//   rss_1_mib, rss_10_mib, rss_100_mib
//                      idle again after the first, tenth and hundredth cycle (those that run)
//   first_rss_mib      idle again after the first cycle
//   last_rss_mib       idle again after the last cycle
//   growth_pct         (last - first) / first, in percent
//   within_goal        1 when the growth is within 10%, the idle size under 12 MiB and its
//                      anonymous memory under 4 MiB
//   cycles             the cycles run (--cycles=N, default 100)
//
// Needs root; the build tree is this benchmark's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "bench/benchkit/benchkit.h"
#include "bench/benchkit/sandbox_main.h"
#include "testing/sandbox/control.h"
#include "testing/sandbox/cycle.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/system.h"
#include "testing/sandbox/world.h"

namespace quilo {
namespace {

using namespace std::chrono_literals;

const sandbox::BuildTree kBuild{QUILO_BENCH_BUILD_DIR};
constexpr std::string_view kDeviceToken = "bench-device-token-0123456789";
int g_cycles = 100;

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void BM_ResidentSizeOverCycles(benchmark::State& state) {
  sandbox::RunningSystem* const running = benchkit::SandboxSystemOrSkip(state);
  if (running == nullptr) return;
  const sandbox::ControlClient control(kBuild, running->users->principal.uid);
  for (auto _ : state) {
    // Idle: the service has answered a snapshot and has nothing to do.
    base::Result<sandbox::ControlReply> idle = control.Snapshot();
    if (!idle || idle->phase != "idle") {
      state.SkipWithError(idle ? ("not idle: " + idle->text).c_str() : idle.error().Text().c_str());
      return;
    }
    const uint32_t pid = running->ServicePid();
    const uint64_t idle_rss = sandbox::ResidentBytes(pid);
    const benchkit::Memory idle_memory = benchkit::ProcessMemory(static_cast<pid_t>(pid));
    uint64_t first = 0;
    uint64_t last = 0;
    for (int i = 1; i <= g_cycles; ++i) {
      sandbox::CycleRecord record;
      if (base::Error err = sandbox::RunCycle(*running->world, control, *running->service,
                                              kDeviceToken, {.kill_service = false}, record)) {
        state.SkipWithError(("cycle " + std::to_string(i) + ": " + err.Text()).c_str());
        return;
      }
      if (running->ServicePid() != pid) {
        state.SkipWithError("the service process changed during the cycles");
        return;
      }
      last = sandbox::ResidentBytes(pid);
      if (i == 1) first = last;
      if (i == 1 || i == 10 || i == 100) {
        state.counters["rss_" + std::to_string(i) + "_mib"] = mib(last);
      }
    }
    state.counters["idle_rss_mib"] = mib(idle_rss);
    state.counters["peak_rss_mib"] = mib(idle_memory.peak_rss);
    state.counters["idle_pss_mib"] = mib(idle_memory.pss);
    state.counters["idle_anon_mib"] = mib(idle_memory.anonymous);
    state.counters["first_rss_mib"] = mib(first);
    state.counters["last_rss_mib"] = mib(last);
    const double growth = first ? 100.0 * (static_cast<double>(last) - static_cast<double>(first)) /
                                      static_cast<double>(first)
                                : 0;
    state.counters["growth_pct"] = growth;
    state.counters["within_goal"] =
        growth <= 10.0 && mib(idle_rss) < 12.0 && mib(idle_memory.anonymous) < 4.0 ? 1 : 0;
    state.counters["cycles"] = g_cycles;
  }
}

BENCHMARK(BM_ResidentSizeOverCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quilo

int main(int argc, char** argv) {
  // --cycles=N (ours) before the library's own flags.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cycles=", 9) == 0) {
      quilo::g_cycles = std::max(1, std::atoi(argv[i] + 9));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  return quilo::benchkit::RunInSandbox(argc, argv, quilo::kBuild);
}
