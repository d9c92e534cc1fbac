// The resident memory of the app with its window open (a development build under a test root,
// its page answered by the app) beside a bare web view window showing the same page, in one run:
// each is started as a process of a test user, and once its page has loaded (and, for the app,
// been answered twice) the resident sizes of it and of every process it started (the web view's
// own) are summed. Goal: the app within 1.2 times the bare window.
//
//   xvfb-run -a -s "-screen 0 1366x768x24 -ac" bench_window
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "base/stop_signals.h"
#include "platform/identity/identity.h"
#include "platform/namedobj/testing/user_folder.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/windowshell/gtk_shell.h"
#include "testing/tempdir/tempdir.h"

int RunBareWindow(const std::string& folder);

namespace {

using namespace quilo;

constexpr uint32_t kUser = 4271;
std::string self_path;

// The resident bytes of pid and of all its descendants.
uint64_t TreeResidentBytes(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, uint64_t> rss;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) parent[pid] = std::stoi(line.substr(5));
      if (line.starts_with("VmRSS:")) {
        std::istringstream in(line.substr(6));
        uint64_t kib = 0;
        in >> kib;
        rss[pid] = kib * 1024;
      }
    }
  }
  uint64_t total = 0;
  for (const auto& [pid, bytes] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += bytes;
        break;
      }
    }
  }
  return total;
}

// Starts this program in one of its window modes as the test user; the tree's resident size once
// the window is ready.
uint64_t MeasureWindow(const std::vector<std::string>& mode, int ready_lines) {
  std::vector<std::string> args = {"--uid", std::to_string(kUser)};
  args.insert(args.end(), mode.begin(), mode.end());
  pipe::testing::PeerProcess child(self_path, args);
  for (int i = 0; i < ready_lines; ++i) {
    if (child.ReadLine().empty()) return 0;
  }
  const uint64_t bytes = TreeResidentBytes(child.pid());
  child.Kill();
  child.Wait();
  return bytes;
}

void BM_AppBesideBareWindow(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no display: run it under xvfb-run");
    return;
  }
  if (identity::EffectiveUid() != 0) {
    state.SkipWithError("needs root (it runs the windows as a test user)");
    return;
  }
  pipe::testing::TempRoot root;
  tempdir::TempDir data("benchdata");
  tempdir::TempDir home("benchhome");
  (void)namedobj::testing::MakeUserRunFolder(paths::MachinePaths::UnderRoot(root.path()), kUser);
  for (const std::string& dir : {data.path(), home.path()}) {
    if (chown(dir.c_str(), kUser, kUser) != 0) state.SkipWithError("chown failed");
  }
  setenv("HOME", home.path().c_str(), 1);
  uint64_t app = 0, bare = 0;
  for (auto _ : state) {
    app = MeasureWindow({"--app", root.path(), data.path()}, 3);
    bare = MeasureWindow({"--bare", QUILO_FRONTEND_FOLDER}, 1);
  }
  state.counters["app_MiB"] = static_cast<double>(app) / (1 << 20);
  state.counters["bare_MiB"] = static_cast<double>(bare) / (1 << 20);
  state.counters["ratio"] = bare ? static_cast<double>(app) / static_cast<double>(bare) : 0;
  state.counters["goal_ratio"] = 1.2;
}
BENCHMARK(BM_AppBesideBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// The app as a development build under root, answering no service; prints "ready" after the
// page load and "view" after each View answered.
int RunApp(const std::string& root, const std::string& data) {
  shell::AppEnv env;
  env.startup.machine = paths::MachinePaths::UnderRoot(root);
  env.startup.info.channel = "development";
  env.startup.info.revision = "unpackaged";
  env.user_data_folder = data;
  env.marker_path = data + "/close-explained-v1";
  env.desktop.new_controller = []() -> base::Result<std::unique_ptr<application::Controller>> {
    return base::Fail(base::Error::New("no service"));
  };
  env.desktop.open_preferences = [] { return preferences::Store::NewIn(""); };
  env.on_page_ready = [] { std::cout << "ready" << std::endl; };
  struct Reporting : windowshell::Shell {
    std::unique_ptr<windowshell::Shell> inner = windowshell::NewGtkShell();
    base::Result<std::vector<windowshell::Screen>> Screens(const base::Context& c) override {
      return inner->Screens(c);
    }
    void SetMinSize(windowshell::Size s) override { inner->SetMinSize(s); }
    void SetSize(windowshell::Size s) override { inner->SetSize(s); }
    void Centre() override { inner->Centre(); }
    void Show() override { inner->Show(); }
    void Unminimise() override { inner->Unminimise(); }
    void Minimise() override { inner->Minimise(); }
    void Quit() override { inner->Quit(); }
    base::Error Run(const windowshell::Options& o, const windowshell::Hooks& h) override {
      windowshell::Options r = o;
      auto& view = r.bridge.methods["View"];
      view.call = [call = view.call](const base::Context& c, std::span<const json::Value> a) {
        auto out = call(c, a);
        std::cout << "view" << std::endl;
        return out;
      };
      return inner->Run(r, h);
    }
  };
  env.new_shell = [] { return std::make_unique<Reporting>(); };
  return shell::RunApp({}, std::move(env));
}

}  // namespace

int main(int argc, char** argv) {
  self_path = std::filesystem::canonical("/proc/self/exe");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--uid") {
    quilo::base::BlockStopSignals();
    if (!quilo::pipe::testing::ApplyIdentityOptions(args)) return 4;
    if (args.size() == 3 && args[0] == "--app") return RunApp(args[1], args[2]);
    if (args.size() == 2 && args[0] == "--bare") return RunBareWindow(args[1]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
