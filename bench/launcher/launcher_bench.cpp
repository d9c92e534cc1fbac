// A launch through the launcher to the lease hand-off, beside the app started directly to a UI
// lease of its own, in one run.
//
// The installed system runs as in the end-to-end tests: the sandbox, the world, the filter
// daemon, the service manager and the service of this build's release. The principal has a
// desktop session of its own (session.h). Each iteration runs both ways as the principal, each
// program the leader of a session of its own as a desktop login starts it, the order swapped
// every iteration so that neither always runs on caches the other has just warmed:
//
//   through_quilo  the installation's Quilo.exe: from its start to its exit 0, which comes once
//                  the app it started has taken its lease over
//   direct         the release's QuiloApp.exe, started without a lease: from its start until it
//                  holds the lease the service granted to its own "register_ui"
//
// The direct app's lease is seen by the app's next step: right after the service grants the
// lease (every refusal before that ends the app with exit 1) it probes its temporary folder with
// a new "quilo-startup-*" file, and that folder is the session's, watched here. The service's
// "status" cannot tell: it names a lease only to the process that holds the parent lease.
// After each way the app is ended (SIGTERM, waited for, and every process of the principal but
// the session bus's) untimed. One untimed round of both comes first: the first starts read the
// programs and the web view's libraries from disk.
//
//   through_quilo_ms  median launch through the launcher to its exit
//   direct_ms         median direct start to the lease held
//   ratio             through_quilo_ms / direct_ms
//   within_goal       1 when the ratio is at most 1.5
//
// Needs root and an X server (Xvfb); without either it skips. The build tree is this
// benchmark's own (its signed programs and tools).
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "bench/benchkit/benchkit.h"
#include "bench/benchkit/sandbox_main.h"
#include "bench/launcher/session.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "testing/sandbox/system.h"

namespace quilo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using launcherbench::Desktop;

const sandbox::BuildTree kBuild{QUILO_BENCH_BUILD_DIR};
constexpr std::string_view kProbePrefix = "quilo-startup-";
constexpr auto kLaunchPatience = 60s;
constexpr auto kEndPatience = 30s;
constexpr double kGoal = 1.5;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The installation's programs and folders.
struct Installation {
  std::string launcher;  // <root>/Quilo.exe
  std::string release;   // the active release's folder
  std::string app;       // <release>/QuiloApp.exe
};

base::Result<Installation> findInstallation() {
  base::Result<windowsinstall::Layout> layout = windowsinstall::SystemLayout();
  if (!layout) return base::Fail(layout.error());
  base::Result<windowsinstall::Installation> record = windowsinstall::ReadInstallation(*layout);
  if (!record) return base::Fail(record.error());
  base::Result<std::string> release = layout->ReleasePath(record->active_release_id);
  if (!release) return base::Fail(release.error());
  return Installation{base::JoinPath(layout->root, windowsinstall::kLauncherImage), *release,
                      base::JoinPath(*release, windowsinstall::kAppImage)};
}

// Polls (briefly) until pred holds or patience runs out; whether it held.
bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// SIGTERM and a wait, then SIGKILL when it does not end in time; an error when even that fails.
base::Error endProcess(process::Process& p) {
  if (!p.valid() || !p.Alive()) return {};
  (void)p.Signal(SIGTERM);
  if (p.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kEndPatience))) return {};
  (void)p.Kill();
  if (base::Result<int> r = p.Wait(10s); !r) return r.error();
  return base::Error::New("pid " + std::to_string(p.Pid()) + " ignored its termination signal");
}

// The principal's session after one way: each running app ended, then every process of the
// principal outside the session bus's group (the web view's own) waited for.
base::Error settle(const Desktop& desktop, uint32_t uid, const std::string& app_image) {
  base::Error first;
  for (uint32_t pid : launcherbench::ProcessesRunning(uid, app_image)) {
    base::Result<process::Process> app = process::Process::Open(pid);
    if (!app) continue;  // ended meanwhile
    if (base::Error err = endProcess(*app); err && !first) first = err;
  }
  if (first) return first;
  if (!pollUntil(
          [&] { return launcherbench::ProcessesOutsideGroup(uid, desktop.BusGroup()).empty(); },
          std::chrono::duration_cast<std::chrono::milliseconds>(kEndPatience))) {
    return base::Error::New("the principal's processes did not end after the app");
  }
  return {};
}

// One launch through the launcher: the milliseconds to its exit 0.
base::Result<double> throughQuilo(const Desktop& desktop, const Installation& inst, uint32_t uid) {
  const std::string home = paths::MachinePaths::Default().user_run + "/" + std::to_string(uid);
  const auto start = Clock::now();
  base::Result<process::Process> launcher = desktop.Run(inst.launcher, {}, home);
  if (!launcher) return base::Fail(base::Wrap(launcher.error(), "start the launcher: %w"));
  base::Result<int> code =
      launcher->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kLaunchPatience));
  const double ms = msSince(start);
  if (!code) {
    (void)endProcess(*launcher);
    return base::Fail(base::Wrap(code.error(), "the launcher: %w"));
  }
  if (*code != 0) {
    return base::Fail(base::Error::New("the launcher exited with " + std::to_string(*code)));
  }
  const std::vector<uint32_t> apps = launcherbench::ProcessesRunning(uid, inst.app);
  if (apps.size() != 1) {
    return base::Fail(base::Error::New("the launcher exited 0 with " + std::to_string(apps.size()) +
                                       " apps running"));
  }
  return ms;
}

// One direct start of the app: the milliseconds until it holds its own lease.
base::Result<double> direct(const Desktop& desktop, const Installation& inst,
                            const std::string& temp) {
  base::Result<launcherbench::CreationWatch> watch =
      launcherbench::CreationWatch::Start(temp, std::string(kProbePrefix));
  if (!watch) return base::Fail(watch.error());
  const auto start = Clock::now();
  base::Result<process::Process> app = desktop.Run(inst.app, {}, inst.release);
  if (!app) return base::Fail(base::Wrap(app.error(), "start the app: %w"));
  base::Result<bool> held =
      watch->WaitFor(*app, std::chrono::duration_cast<std::chrono::milliseconds>(kLaunchPatience));
  const double ms = msSince(start);
  if (!held) {
    (void)endProcess(*app);
    return base::Fail(base::Wrap(held.error(), "the app: %w"));
  }
  if (!*held) {
    base::Result<int> code = app->Wait(10s);
    return base::Fail(base::Error::New("the app ended before it held a lease, exit " +
                                       (code ? std::to_string(*code) : "?")));
  }
  if (base::Error err = endProcess(*app)) return base::Fail(err);
  return ms;
}

void BM_LaunchThroughQuiloBesideDirect(benchmark::State& state) {
  sandbox::RunningSystem* const running = benchkit::SandboxSystemOrSkip(state);
  if (running == nullptr) return;
  const sandbox::TestUser& principal = running->users->principal;
  const std::string home =
      paths::MachinePaths::Default().user_run + "/" + std::to_string(principal.uid);
  const std::string temp = home + "/bench-temp";
  base::Result<Installation> inst = findInstallation();
  if (!inst) {
    state.SkipWithError(("the installation: " + inst.error().Text()).c_str());
    return;
  }
  base::Result<std::unique_ptr<Desktop>> desktop = Desktop::Start(
      {.name = principal.name, .uid = principal.uid, .gid = principal.gid, .home = home}, temp);
  if (!desktop) {
    state.SkipWithError(desktop.error().Text().c_str());
    return;
  }
  if (!launcherbench::ProcessesRunning(principal.uid, inst->app).empty()) {
    state.SkipWithError("an app of the principal runs already");
    return;
  }

  using Way = std::function<base::Result<double>()>;
  const Way through = [&] { return throughQuilo(**desktop, *inst, principal.uid); };
  const Way straight = [&] { return direct(**desktop, *inst, temp); };
  // One run of a way, the session settled after it; false (state skipped) on a failure.
  auto once = [&](const char* name, const Way& way, std::vector<double>* into) {
    base::Result<double> ms = way();
    base::Error settled = settle(**desktop, principal.uid, inst->app);
    if (!ms || settled) {
      const std::string why = !ms ? ms.error().Text() : settled.Text();
      state.SkipWithError((std::string(name) + ": " + why).c_str());
      return false;
    }
    if (into) into->push_back(*ms);
    return true;
  };

  // Untimed: the first start of each reads the programs and the web view's libraries from disk.
  if (!once("through_quilo", through, nullptr) || !once("direct", straight, nullptr)) return;
  std::vector<double> through_ms, direct_ms;
  bool swap = false;
  for (auto _ : state) {
    const bool ok =
        swap ? once("direct", straight, &direct_ms) && once("through_quilo", through, &through_ms)
             : once("through_quilo", through, &through_ms) && once("direct", straight, &direct_ms);
    if (!ok) break;
    state.SetIterationTime(through_ms.back() / 1000);
    swap = !swap;
  }
  (*desktop)->Stop();
  if (!through_ms.empty() && !direct_ms.empty()) {
    const double t = benchkit::Median(through_ms);
    const double d = benchkit::Median(direct_ms);
    state.counters["through_quilo_ms"] = t;
    state.counters["direct_ms"] = d;
    state.counters["ratio"] = t / d;
    state.counters["within_goal"] = t <= kGoal * d ? 1 : 0;
  }
}

BENCHMARK(BM_LaunchThroughQuiloBesideDirect)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

int main(int argc, char** argv) { return quilo::benchkit::RunInSandbox(argc, argv, quilo::kBuild); }
