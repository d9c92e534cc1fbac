// Cost of installing the guard's exception set: Replace of 64 candidate permits through the
// filtering model, with the nftables enforcer in a network namespace of its own (root needed)
// and with the model alone, and the nftables rules each permit shape costs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>

#include "bench/benchkit/benchkit.h"
#include "platform/wfp/nft_enforcer.h"
#include "platform/wfp/testing/fake_enforcer.h"
#include "service/trafficguard/backend.h"
#include "testing/netns/cgroup.h"
#include "testing/netns/netns.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::trafficguard {
namespace {

// 64 own-process permits (the candidate limit), their addresses shifted by `salt` so that each
// Replace installs a set that differs from the one in force.
std::vector<Permit> Permits(int salt) {
  std::vector<Permit> out;
  for (int i = 0; i < 64; ++i) {
    Permit p;
    p.own_process = true;
    p.endpoint = {base::IpAddress::V4({203, 0, uint8_t(113 + salt % 2), uint8_t(i + 1)}), 443};
    p.protocol = 6;
    out.push_back(p);
  }
  return out;
}

void runReplace(benchmark::State& state, std::shared_ptr<wfp::Enforcer> enforcer,
                const tempdir::TempDir& dir, const std::function<void()>& before_release = {}) {
  auto b = newWindowsBackend({{dir.File("state"), std::move(enforcer), nullptr}, ""});
  if (!b || (*b)->Block()) {
    state.SkipWithError("backend");
    return;
  }
  int salt = 0;
  for (auto _ : state) {
    if ((*b)->Replace(Permits(++salt))) {
      state.SkipWithError("replace failed");
      break;
    }
  }
  if (before_release) before_release();
  (void)(*b)->Release();
  (void)(*b)->Close();
}

void BM_Replace64_Nftables(benchmark::State& state) {
  auto own = benchkit::EnterOwnNamespace(state);
  if (!own) return;
  // The own-process permits count only for a program with a cgroup.
  auto cgroup = netns::TestCgroup::Create("bench");
  if (!cgroup) {
    state.SkipWithError("needs cgroup v2");
    return;
  }
  wfp::NftOptions o;
  o.netns_path = own->ns.path();
  o.apps = {{*wfp::AppIdOfRunningProgram(), cgroup->relative()}};
  auto enforcer = wfp::NftEnforcer::Create(o);
  if (!enforcer) {
    state.SkipWithError("enforcer");
    return;
  }
  tempdir::TempDir dir;
  runReplace(state, *enforcer, dir, [&] {
    state.counters["nft_filter_rules"] = double((*enforcer)->last_filter_rules());
  });
}
BENCHMARK(BM_Replace64_Nftables)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Replace64_ModelOnly(benchmark::State& state) {
  tempdir::TempDir dir;
  runReplace(state, std::make_shared<wfp::FakeEnforcer>(), dir);
}
BENCHMARK(BM_Replace64_ModelOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rules a policy of the block plus one permit shape compiles to, per permit.
void BM_CompileRulesPerPermit(benchmark::State& state) {
  tempdir::TempDir dir;
  auto fake = std::make_shared<wfp::FakeEnforcer>();
  auto b = newWindowsBackend({{dir.File("state"), fake, nullptr}, ""});
  if (!b || (*b)->Block()) {
    state.SkipWithError("backend");
    return;
  }
  tempdir::TempDir cgroups;
  std::filesystem::create_directories(cgroups.File("quilo/quilovpn"));
  wfp::NftOptions o;
  o.cgroup_root = cgroups.path();
  o.apps = {{(*b)->app_id(), "quilo/quilovpn"}};
  auto rules = [&](const std::vector<Permit>& set) {
    (void)(*b)->Replace(set);
    return wfp::CompileNft(fake->current(), o).filter_rules;
  };
  const size_t base = rules({});
  Permit loopback;
  loopback.loopback = true;
  Permit iface;
  iface.interface_luid = wfp::LuidOf(6, 7);
  const std::vector<Permit> own = Permits(0);
  const double per_own = double(rules(own) - base) / double(own.size());
  const double per_loopback = double(rules({loopback}) - base);
  const double per_interface = double(rules({iface}) - base);
  const wfp::Policy full = (rules(own), fake->current());
  for (auto _ : state) benchmark::DoNotOptimize(wfp::CompileNft(full, o));
  state.counters["block_rules"] = double(base);
  state.counters["rules_per_own_process_permit"] = per_own;
  state.counters["rules_per_loopback_permit"] = per_loopback;
  state.counters["rules_per_interface_permit"] = per_interface;
}
BENCHMARK(BM_CompileRulesPerPermit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilo::trafficguard

BENCHMARK_MAIN();
