// An update transaction over a release of about 100 MiB (its checks, its copy, its records and one
// service restart) beside copying the same staged files with cp plus the same service restart, in
// one run. The goal is that the transaction stays within 2 times the plain copy and restart.
//
// The service is a real process (sleep) that both sides stop (killed and waited for) and start
// again through the same code; the machine's other operations answer at once, so the difference
// is the transaction's own work: re-verifying the staged and the installed release, copying and
// re-verifying the new folder, and the journal, receipt, record and terminal record writes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/random.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/transactions/manager.h"
#include "maintenance/transactions/testing/fake_machine.h"
#include "platform/process/process.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using Clock = std::chrono::steady_clock;

constexpr size_t kLibrarySize = size_t{100} << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_maintenance: %s\n", what.c_str());
  std::abort();
}

template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

void must(const base::Error& err, const char* what) {
  if (err) die(std::string(what) + ": " + err.Text());
}

// A stand-in service: a process that runs until it is stopped.
class Service {
 public:
  void Start() {
    base::UniqueFd image = must(base::OpenForReading("/usr/bin/sleep"), "open sleep");
    process_ = must(process::Spawn(image.get(), {.args = {"sleep", "3600"}, .null_stdio = true}),
                    "start the service");
  }
  void Stop() {
    if (!process_.valid()) return;
    must(process_.Kill(), "stop the service");
    (void)must(process_.Wait(), "wait for the service");
    process_.Close();
  }
  void Restart() {
    Stop();
    Start();
  }

 private:
  process::Process process_;
};

// The fake machine, but stopping and starting the stand-in service for real.
class RestartingMachine : public transactions::testing::FakeMachine {
 public:
  explicit RestartingMachine(Service& service) : service_(service) {}
  base::Error StopAndJoin(const base::Context& ctx) override {
    service_.Stop();
    return FakeMachine::StopAndJoin(ctx);
  }
  base::Error StartMaintenance(const base::Context& ctx, std::string_view op) override {
    service_.Start();
    return FakeMachine::StartMaintenance(ctx, op);
  }

 private:
  Service& service_;
};

struct World {
  std::optional<wi::testing::InstallFixture> fx;
  Service service;
  std::shared_ptr<RestartingMachine> machine;
  transactions::Manager manager;
  std::string library;  // the large file every release carries
  uint64_t seq = 1;
  int op = 0;
  // When each checkpoint of the running transaction passed.
  std::map<std::string, Clock::time_point, std::less<>> passed;
};

// Release seq's files: small signed programs and the large library.
std::map<std::string, std::string> releaseFiles(World& w, uint64_t seq) {
  std::map<std::string, std::string> files = w.fx->Files(seq);
  files["libcronet.dll"] = w.library;
  files["libcronet.dll"][0] = static_cast<char>(seq);
  return files;
}

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    w->fx.emplace(must(wi::testing::InstallFixture::Make(), "fixture"));
    w->library = must(base::RandomBytes(kLibrarySize), "random bytes");
    const wi::Layout& layout = w->fx->layout();
    // Release 1 installed as an install leaves it.
    const auto files = releaseFiles(*w, 1);
    const update::Release r = w->fx->ReleaseFor(1, files);
    const std::string folder = must(layout.ReleasePath(r.release_id), "release path");
    const std::string desc = must(w->fx->WriteRelease(folder, r, files), "release");
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    const auto verified =
        must(update::Verify(desc, w->fx->signer().Sign(desc), now, w->fx->policy(), 0), "verify");
    must(wi::RecordReceipt(now, layout, verified), "receipt");
    must(wi::WriteInstallation(layout, w->fx->InstallationFor(1)), "record");
    must(wi::AtomicWrite(layout.root + "/Quilo.exe", files.at("Quilo.exe"), 0755), "launcher");

    w->machine = std::make_shared<RestartingMachine>(w->service);
    wi::SCMConfig config = transactions::ServiceTemplate();
    config.binary_path_name = wi::ServiceCommandLine(layout, r.release_id, wi::testing::kOwner);
    config.restart_on_crash = true;
    w->machine->SetConfig(config);
    w->service.Start();

    w->manager.policy = w->fx->policy();
    w->manager.ops = w->machine;
    w->manager.lock_hook = [](const base::Context&, const wi::Layout&, std::string_view) {
      return base::Result<transactions::ReleaseFunc>(transactions::ReleaseFunc([] {}));
    };
    w->manager.checkpoint_hook = [w](std::string_view name) {
      w->passed[std::string(name)] = Clock::now();
      return base::Error{};
    };
    w->manager.probe = [w](const base::Context&, const std::string&) {
      return base::Result<releaseinfo::Info>(w->fx->InfoFor(w->seq + 1));
    };
    return w;
  }();
  return *w;
}

// The next release staged for a new operation, as the update code leaves it.
update::StagedRelease stageNext(World& w, const std::string& op) {
  const auto files = releaseFiles(w, w.seq + 1);
  const update::Release r = w.fx->ReleaseFor(w.seq + 1, files);
  const std::string folder = w.fx->layout().staging + "/" + op;
  const std::string desc = must(w.fx->WriteRelease(folder, r, files), "stage");
  const auto verified =
      must(update::Verify(desc, w.fx->signer().Sign(desc),
                          base::Time::FromSystemClock(std::chrono::system_clock::now()),
                          w.fx->policy(), 0),
           "verify stage");
  return update::StagedRelease(verified, folder);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Copies the staged folder with cp, then restarts the service: the plain way to do the same.
double copyAndRestart(World& w, const std::string& from, const std::string& to) {
  const auto start = Clock::now();
  base::UniqueFd cp = must(base::OpenForReading("/usr/bin/cp"), "open cp");
  process::Process run =
      must(process::Spawn(cp.get(), {.args = {"cp", "-r", from, to}}), "start cp");
  if (must(run.Wait(), "wait for cp") != 0) die("cp failed");
  w.service.Restart();
  return seconds(Clock::now() - start);
}

void BM_UpdateBesideCopyAndRestart(benchmark::State& state) {
  World& w = TheWorld();
  const wi::Layout& layout = w.fx->layout();
  double transaction = 0, plain = 0, checks = 0, copy = 0, commit = 0;
  for (auto _ : state) {
    const std::string op = "op" + std::to_string(++w.op);
    const update::StagedRelease staged = stageNext(w, op);
    const std::string old_folder =
        *layout.ReleasePath(w.fx->InstallationFor(w.seq).active_release_id);

    const double cp_s = copyAndRestart(w, staged.Directory(), w.fx->dir() + "/plain-copy");
    const auto start = Clock::now();
    const transactions::Outcome out =
        w.manager.Apply(base::Context::Background(), op, false, layout, staged);
    const double tx_s = seconds(Clock::now() - start);
    if (out.error || out.result.state != "committed") die("update failed: " + out.error.Text());
    state.SetIterationTime(tx_s);
    transaction += tx_s;
    plain += cp_s;
    // Where the time went: the checks before the journal, the release copy and its verification,
    // the receipt and record writes.
    checks += seconds(w.passed["before_stop"] - start);
    copy += seconds(w.passed["after_copy"] - w.passed["before_copy"]);
    commit += seconds(w.passed["after_commit"] - w.passed["before_commit"]);

    // Not measured: the folders the next round no longer needs.
    ++w.seq;
    fs::remove_all(old_folder);
    fs::remove_all(staged.Directory());
    fs::remove_all(w.fx->dir() + "/plain-copy");
    fs::remove_all(layout.root + "/.maintenance");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["transaction_s"] = transaction / n;
  state.counters["cp_restart_s"] = plain / n;
  state.counters["ratio"] = transaction / plain;
  state.counters["checks_s"] = checks / n;
  state.counters["copy_s"] = copy / n;
  state.counters["commit_s"] = commit / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kLibrarySize));
}
BENCHMARK(BM_UpdateBesideCopyAndRestart)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
