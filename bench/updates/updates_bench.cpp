// The updates panel's status poll (Desktop::UpdateStatus, which the page calls every 3 s) beside
// one signature check of the launcher file alone, in one run. The goal is that the poll stays
// within 1.5 times the bare check.
//
// The poll runs for real over an installed release: the installation record, the process's
// identity and the launcher's authentication as the active release's "Quilo.exe" (its receipt,
// recorded descriptor, file hash and code signature). The service's "status" answers in process,
// so what is compared is the app's own work per poll. The launcher is this benchmark's own
// program, signed as the release's launcher, so that both sides hash a file of a realistic size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/desktop.h"
#include "app/desktop/startup.h"
#include "app/desktop/updates.h"
#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "core/winidentity/winidentity.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "testing/testos/testos.h"

namespace quilo {
namespace {

namespace wi = windowsinstall;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNobody = 65534;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_updates: %s\n", what.c_str());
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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An installation owned by nobody whose launcher is this program signed by the release's
// publisher, the launcher in place at the root, and one of nobody's processes to judge.
struct World {
  World() : fx(must(wi::testing::InstallFixture::Make(), "install fixture")), user(kNobody) {
    if (!user.running()) die("no process of nobody (run as root)");
    owner = must(identity::SidForUid(kNobody), "nobody's SID");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string self = must(base::ReadFileCapped(exe, 1 << 30), "read self");
    launcher = must(authenticode::Sign(self, fx.publisher()), "sign the launcher");
    std::map<std::string, std::string> files = fx.Files(1);
    files[std::string(wi::kLauncherImage)] = launcher;
    const update::Release release = fx.ReleaseFor(1, files);
    const std::string folder = must(fx.layout().ReleasePath(release.release_id), "release path");
    const std::string desc = must(fx.WriteRelease(folder, release, files), "write the release");
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    const update::VerifiedRelease verified =
        must(update::Verify(desc, fx.signer().Sign(desc), now, fx.policy(), 0), "verify");
    must(wi::RecordReceipt(now, fx.layout(), verified), "receipt");
    must(wi::WriteInstallation(fx.layout(), fx.InstallationFor(1, owner)), "record");
    path = fx.layout().root + "/" + std::string(wi::kLauncherImage);
    must(base::AtomicWrite(path, launcher, 0755), "root launcher");
  }

  desktop::LaunchAtLoginEnv Env() const {
    return desktop::LaunchAtLoginEnv{
        .layout = [this] { return base::Result<wi::Layout>(fx.layout()); },
        .identity = [this] { return winidentity::Open(user.pid()); },
        .trust = [this] { return base::Result<update::TrustPolicy>(fx.policy()); },
        .hive = []() -> base::Result<registry::Hive> {
          return base::Fail(base::Error::New("none"));
        },
    };
  }

  wi::testing::InstallFixture fx;
  testos::ProcessAsUser user;
  std::string owner;
  std::string launcher;
  std::string path;
};

management::Response ReadyReply() {
  update::Snapshot s{.state = update::UpdateState::kReady,
                     .installed_version = "0.1.0",
                     .available_version = "0.1.1",
                     .release_id = "rel-0.1.1",
                     .downloaded_bytes = 1024,
                     .total_bytes = 1024,
                     .ready = true};
  management::Response r;
  r.epoch = "0123456789abcdef0123456789abcdef";
  r.update = must(json::ToValue(s), "status record");
  return r;
}

void BM_UpdateStatusBesideLauncherSignatureCheck(benchmark::State& state) {
  World w;
  desktop::Options o;
  o.app_version = "0.1.0";
  o.startup_launcher = [&w] { return desktop::verifiedStartupLauncher(w.Env()); };
  const management::Response reply = ReadyReply();
  o.update_call = [&reply](const base::Context&,
                           const management::Request&) -> base::Result<management::Response> {
    return reply;
  };
  desktop::Desktop app(std::move(o));
  const base::RootPool& roots = *w.fx.policy().code_signing_roots;

  double poll = 0, check = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const desktop::UpdateView v = app.UpdateStatus();
    const double poll_s = seconds(Clock::now() - start);
    if (!v.launch_at_login_available || v.status.state != update::UpdateState::kReady) {
      die("the poll did not authenticate the launcher");
    }
    start = Clock::now();
    base::UniqueFd fd = must(base::OpenForReading(w.path), "open the launcher");
    (void)must(authenticode::VerifyFd(fd.get(), roots), "launcher signature");
    const double check_s = seconds(Clock::now() - start);
    state.SetIterationTime(poll_s);
    poll += poll_s;
    check += check_s;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["update_status_ms"] = 1000 * poll / n;
  state.counters["signature_check_ms"] = 1000 * check / n;
  state.counters["ratio"] = poll / check;
  state.counters["launcher_bytes"] = static_cast<double>(w.launcher.size());
}
BENCHMARK(BM_UpdateStatusBesideLauncherSignatureCheck)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

BENCHMARK_MAIN();
