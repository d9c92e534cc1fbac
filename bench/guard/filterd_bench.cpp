// How fast a dead service's exceptions leave the kernel: from the moment its process is killed to
// the moment the filter daemon has deleted its session's permits and re-applied the table (the
// daemon tells it then), with the nftables enforcer in a network namespace of its own (root
// needed). Goal: under 50 ms.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench/benchkit/benchkit.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/nft_enforcer.h"
#include "service/trafficguard/backend.h"
#include "testing/netns/child.h"
#include "testing/netns/netns.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::trafficguard {
namespace {

using Clock = std::chrono::steady_clock;

// The permits of a running service: loopback, four resolver permits and a candidate.
std::vector<Permit> ServicePermits() {
  std::vector<Permit> out;
  Permit loopback;
  loopback.loopback = true;
  out.push_back(loopback);
  for (const char* a : {"1.1.1.1", "2606:4700:4700::1111", "203.0.113.7"}) {
    for (uint8_t proto : {6, 17}) {
      Permit p;
      p.own_process = true;
      p.endpoint = {*base::IpAddress::Parse(a), 443};
      p.protocol = proto;
      out.push_back(p);
    }
  }
  return out;
}

void BM_SessionDeathToKernel(benchmark::State& state) {
  auto own = benchkit::EnterOwnNamespace(state);
  if (!own) return;
  wfp::NftOptions nft;
  nft.netns_path = own->ns.path();
  auto enforcer = wfp::NftEnforcer::Create(nft);
  if (!enforcer) {
    state.SkipWithError("enforcer");
    return;
  }
  tempdir::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> ended;
  uint32_t watched = 0;
  wfp::DaemonOptions o;
  o.state_path = dir.File("state");
  o.socket_path = dir.File("run/filterd.sock");
  o.enforcer = *enforcer;
  o.on_session_end = [&](const wfp::SessionEnd& e) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    if (e.pid == watched && e.process_ended && e.name == kPermitSessionName) {
      ended = now;
      cv.notify_all();
    }
  };
  auto daemon = wfp::Daemon::Start(o);
  if (!daemon) {
    state.SkipWithError("daemon");
    return;
  }
  BackendConfig config;
  config.machine.filterd_socket = o.socket_path;
  {
    auto b = newWindowsBackend(config);
    if (!b || (*b)->Block() || (*b)->Close()) {
      state.SkipWithError("block");
      return;
    }
  }
  for (auto _ : state) {
    auto service = netns::Child::Start([&] {
      auto b = newWindowsBackend(config);
      return b && !(*b)->Replace(ServicePermits()) && b->release();
    });
    if (!service) {
      state.SkipWithError("service");
      break;
    }
    {
      std::lock_guard lock(mu);
      watched = static_cast<uint32_t>(service->pid());
      ended.reset();
    }
    const auto killed = Clock::now();
    ::kill(service->pid(), SIGKILL);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended.has_value(); })) {
      state.SkipWithError("the session did not end");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*ended - killed).count());
    lock.unlock();
    service->Kill();  // reaps it
  }
  (*daemon)->Shutdown();
}
BENCHMARK(BM_SessionDeathToKernel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace
}  // namespace quilo::trafficguard

BENCHMARK_MAIN();
