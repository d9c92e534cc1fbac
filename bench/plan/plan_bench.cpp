// BuildPlan over 50 recommended candidates (a plan holds at most six, so nine plans: eight of six
// and one of two), reported per candidate, beside one bare BuildConfig plus one CheckConfig of the
// same servers in the same run. The goal is that a candidate costs at most 1.5 times that pair:
// the share-link parse and the JSON round trip are all BuildPlan may add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "core/account/bootstrap.h"
#include "core/account/client.h"
#include "core/account/recommendations.h"
#include "service/engine/document.h"
#include "service/engineconfig/config.h"
#include "service/link/link.h"
#include "testing/fakeaccount/device.h"

namespace quilo {
namespace {

constexpr int kCandidates = 50;
constexpr int kPerPlan = 6;

struct Fixture {
  base::Time now;
  account::Bootstrap bootstrap;
  std::vector<account::Recommendations> plans;
  std::vector<server::Server> servers;  // the 50 candidates' servers, for the baseline
};

const Fixture& TheFixture() {
  static const Fixture f = [] {
    Fixture out;
    out.now = base::Time::FromSystemClock(base::RealClock().Now());
    fakeaccount::BootstrapFixture b = fakeaccount::BootstrapFixture::Premium(out.now);
    const auto kinds = fakeaccount::FixtureProfiles();
    b.profiles.clear();
    for (int i = 0; i < kCandidates; ++i) {
      fakeaccount::FixtureProfile p = kinds[static_cast<size_t>(i) % kinds.size()];
      char node[40];
      std::snprintf(node, sizeof node, "00000000-0000-4000-8000-%012d", i);
      p.id = "profile-" + std::to_string(i);
      p.node_id = node;
      b.profiles.push_back(p);
    }
    auto bootstrap = json::DecodeLenient<account::Bootstrap>(b.Json(), account::kMaxAnswer);
    if (!bootstrap) std::abort();
    out.bootstrap = *bootstrap;
    for (int first = 0; first < kCandidates; first += kPerPlan) {
      std::vector<std::string> ids;
      for (int i = first; i < first + kPerPlan && i < kCandidates; ++i) {
        ids.push_back("profile-" + std::to_string(i));
      }
      auto r = json::DecodeLenient<account::Recommendations>(
          fakeaccount::RecommendationsFixture::For(b, out.now, ids).Json(), account::kMaxAnswer);
      if (!r) std::abort();
      out.plans.push_back(*r);
    }
    for (const fakeaccount::FixtureProfile& p : b.profiles) {
      auto s = link::Parse(p.payload);
      if (!s) std::abort();
      out.servers.push_back(*s);
    }
    return out;
  }();
  return f;
}

void BM_BuildPlanPerCandidate(benchmark::State& state) {
  const Fixture& f = TheFixture();
  const std::vector<std::string> kinds = account::KnownProfileKinds();
  const autoconnect::Selection best{"best", ""};
  for (auto _ : state) {
    size_t documents = 0;
    for (const account::Recommendations& r : f.plans) {
      auto plan = engine::buildPlanAt(f.bootstrap, r, best, kinds, "windows", f.now);
      if (!plan) state.SkipWithError("plan rejected");
      documents += plan ? plan->size() : 0;
    }
    if (documents != kCandidates) state.SkipWithError("a candidate was skipped");
  }
  // Time per candidate: the iteration's time divided by the 50 candidates.
  state.counters["per_candidate"] = benchmark::Counter(
      kCandidates, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildPlanPerCandidate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One BuildConfig and one CheckConfig per iteration, through the same 50 servers in turn.
void BM_BuildConfigPlusCheckConfig(benchmark::State& state) {
  const Fixture& f = TheFixture();
  const engineconfig::Options options = engineconfig::DefaultOptions();
  size_t next = 0;
  for (auto _ : state) {
    auto config = engineconfig::BuildConfig(options, f.servers[next]);
    if (!config || engineconfig::CheckConfig(*config)) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(config);
    next = (next + 1) % f.servers.size();
  }
}
BENCHMARK(BM_BuildConfigPlusCheckConfig)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
