// "connect" to "protected" against the local world, beside the time of the traffic proof alone.
//
// The installed system runs as in the end-to-end tests: the sandbox (its own mount and network
// namespaces, entered before any thread starts), the world beside it with the fake account API
// and the proxy peers, the filter daemon, the service manager and the service of this build's
// release. Each iteration sends "connect" over the control pipe as the principal and takes
// snapshots until "protected" (its time is the iteration's), then runs the proof alone through
// the live tunnel from this process, then "stop" and waits for "idle" (untimed).
//
//   connect_ms   median "connect" reply to the first "protected" snapshot
//   proof_ms     median of the proof alone (the production proof over the tunnel interface)
//   snapshot_ms  median of one snapshot exchange: the resolution of connect_ms
//   within_goal  1 when connect_ms is under 1 s
//
// Needs root; the build tree is this benchmark's own (its signed programs and tools).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench/benchkit/benchkit.h"
#include "bench/benchkit/sandbox_main.h"
#include "platform/netif/netif.h"
#include "service/engine/proof.h"
#include "testing/sandbox/control.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/system.h"
#include "testing/sandbox/world.h"

namespace quilo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const sandbox::BuildTree kBuild{QUILO_BENCH_BUILD_DIR};
constexpr std::string_view kDeviceToken = "bench-device-token-0123456789";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The tunnel's interface: the one the sandbox has beside loopback and the veth.
std::string tunnelInterface() {
  for (const std::string& name : sandbox::NetworkInterfaces()) {
    if (name != "lo" && name != sandbox::kSandboxLink) return name;
  }
  return "";
}

void BM_ConnectToProtected(benchmark::State& state) {
  sandbox::RunningSystem* const running = benchkit::SandboxSystemOrSkip(state);
  if (running == nullptr) return;
  const sandbox::ControlClient control(kBuild, running->users->principal.uid);
  auto isProtected = [](const sandbox::ControlReply& r) {
    return r.phase == "protected" || r.phase == "failed";
  };
  auto isIdle = [](const sandbox::ControlReply& r) { return r.phase == "idle" && !r.busy; };
  std::vector<double> connect_ms, proof_ms, snapshot_ms;
  for (auto _ : state) {
    const auto s0 = Clock::now();
    base::Result<sandbox::ControlReply> idle = control.Snapshot();
    snapshot_ms.push_back(msSince(s0));
    if (!idle || idle->phase != "idle") {
      state.SkipWithError(idle ? ("not idle: " + idle->text).c_str() : idle.error().Text().c_str());
      break;
    }
    const auto start = Clock::now();
    base::Result<sandbox::ControlReply> sent =
        control.Send(sandbox::ConnectRequest(*idle, kDeviceToken));
    base::Result<sandbox::ControlReply> up =
        sent && sent->code == "ok" ? control.WaitFor(isProtected, 60s) : sent;
    const double ms = msSince(start);
    if (!up || up->phase != "protected") {
      state.SkipWithError(up ? ("not protected: " + up->text).c_str() : up.error().Text().c_str());
      break;
    }
    connect_ms.push_back(ms);
    state.SetIterationTime(ms / 1000);

    // The proof alone, through the tunnel that is up now.
    const std::string tun = tunnelInterface();
    base::Result<uint32_t> index = netif::IndexByName(tun);
    const auto p0 = Clock::now();
    base::Error proved =
        index ? engine::ProveNativeInterface(base::Context::Background(), tun, *index)
              : index.error();
    const double pms = msSince(p0);
    if (proved) {
      state.SkipWithError(("the proof alone: " + proved.Text()).c_str());
      break;
    }
    proof_ms.push_back(pms);

    base::Result<sandbox::ControlReply> now = control.Snapshot();
    base::Result<sandbox::ControlReply> stopped =
        now ? control.Send(sandbox::StopRequest(*now)) : now;
    base::Result<sandbox::ControlReply> down = stopped ? control.WaitFor(isIdle, 60s) : stopped;
    if (!down || !isIdle(*down)) {
      state.SkipWithError(down ? ("not idle: " + down->text).c_str() : down.error().Text().c_str());
      break;
    }
  }
  if (!connect_ms.empty() && !proof_ms.empty()) {
    const double connect = benchkit::Median(connect_ms);
    state.counters["connect_ms"] = connect;
    state.counters["proof_ms"] = benchkit::Median(proof_ms);
    state.counters["snapshot_ms"] = benchkit::Median(snapshot_ms);
    state.counters["within_goal"] = connect < 1000 ? 1 : 0;
  }
}

BENCHMARK(BM_ConnectToProtected)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

int main(int argc, char** argv) { return quilo::benchkit::RunInSandbox(argc, argv, quilo::kBuild); }
