#include "app/shell/app.h"

#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

#include "app/desktop/dispatch.h"
#include "app/shell/frontend_files.h"
#include "app/shell/instance.h"
#include "app/shell/tray.h"
#include "app/shell/window.h"
#include "base/scope_guard.h"
#include "core/releaseinfo/releaseinfo.h"
#include "platform/tray/appindicator.h"
#include "platform/windowshell/gtk_shell.h"

namespace quilo::shell {

namespace {

using windowshell::ArgType;
using Args = std::span<const json::Value>;
using MethodResult = base::Result<json::Value>;

// The app the exit requests reach: set while the window may run, cleared before the objects go,
// so that a signal arriving afterwards finds no window and ends the process.
struct QuitTarget {
  std::mutex mu;
  desktop::Desktop* desktop = nullptr;
  windowshell::Shell* shell = nullptr;
};
QuitTarget& quitTarget() {
  static auto* target = new QuitTarget();  // used by the signal task until the process ends
  return *target;
}

// Sets the quit mark and asks the window to quit; false when no window runs.
bool quitWindow() {
  QuitTarget& t = quitTarget();
  std::lock_guard lock(t.mu);
  if (!t.desktop) return false;
  t.desktop->SetQuitMark();
  std::optional<base::Context> app = t.desktop->AppContext();
  if (!app || app->Done()) return false;
  t.shell->Quit();
  return true;
}

void quitOnRequest() { TerminateFromSignal(quitWindow); }

int probe(const std::string& option, const windowshell::AssetTree& tree) {
  if (option == "--health-check") return checkEmbeddedResources(tree) ? 1 : 0;
  std::string out;
  if (releaseinfo::WriteBuildInfo(releaseinfo::Current(), out) != 0) return 1;
  std::cout << out << std::flush;
  return std::cout ? 0 : 1;
}

windowshell::Options windowOptions(std::shared_ptr<const windowshell::AssetTree> tree,
                                   Window& window) {
  windowshell::Options options;
  options.title = "Quilo VPN";
  options.size = kDefaultSize;
  options.min_size = kMinimumBound;
  options.frameless = true;
  options.start_hidden = true;
  options.background = {0x19, 0x1C, 0x20, 0xFF};
  options.user_agent = std::string(kPageUserAgent);
  options.assets = std::move(tree);
  options.unique_id = std::string(kApplicationId);
  options.on_second_launch = [&window] { window.raise(); };
  return options;
}

}  // namespace

windowshell::Bridge DesktopBridge(desktop::Desktop& desktop, Window& window) {
  desktop::WindowActions actions{
      .acknowledge_open_settings = [&window] { window.AcknowledgeOpenSettings(); },
      .cancel_exit = [&window] { window.CancelExit(); },
      .leave_running = [&window] { window.LeaveRunning(); },
      .minimise = [&window] { window.MinimiseWindow(); },
      .open_settings = [&window] { window.OpenSettings(); },
      .request_close = [&window] { window.RequestWindowClose(); },
      .stop_and_exit = [&window] { return window.StopAndExit(); },
  };
  auto dispatcher = std::make_shared<desktop::Dispatcher>(desktop, std::move(actions));
  windowshell::Bridge bridge;
  bridge.global = std::string(kBridgeGlobal);
  for (const desktop::MethodInfo& info : desktop::PageMethods()) {
    // The dispatcher checks the argument types itself, so that a wrong one is answered as the
    // method's refusal rather than the bridge's.
    windowshell::Method m;
    m.args.assign(info.args.size(), ArgType::kAny);
    m.call = [dispatcher, name = std::string(info.name)](const base::Context&,
                                                         Args args) -> MethodResult {
      json::Value copy = json::Value::MakeArray();
      for (const json::Value& a : args) copy.Push(a);
      desktop::Answer answer = dispatcher->Dispatch(name, copy);
      if (answer.rejection) return base::Fail(base::Error::New(*answer.rejection));
      return std::move(answer.value);
    };
    bridge.methods[std::string(info.name)] = std::move(m);
  }
  return bridge;
}

int RunApp(std::span<const std::string> args, AppEnv env) {
  // 1. The front end.
  auto sub = windowshell::EmbeddedTree(FrontendFiles()).Sub("frontend");
  if (!sub) return 1;
  auto tree = std::make_shared<const windowshell::EmbeddedTree>(std::move(*sub));
  // 2. The probe options, recognised only alone.
  if (args.size() == 1 && (args[0] == "--health-check" || args[0] == "--build-info")) {
    return probe(args[0], *tree);
  }
  const base::Context ctx = base::Context::Background();
  const bool development = DevelopmentBuild(env.startup.info);
  // 3 to 5. Admission, registration, the temporary folder.
  auto admission = registerUIStartup(ctx, env.startup);
  if (!admission) return 1;
  auto ui =
      registerInstalledUI(ctx, env.startup, development ? std::span<const std::string>() : args);
  if (!ui) return 1;
  if (prepareRuntime()) return 1;

  // 6. The desktop object, and the window it is shown in.
  desktop::Desktop desktop(env.desktop);
  std::unique_ptr<windowshell::Shell> shell =
      env.new_shell ? env.new_shell() : windowshell::NewGtkShell();
  Window window(desktop, *shell,
                env.marker_path ? CloseExplanation(*env.marker_path) : CloseExplanation::ForUser());

  // 7. The per-user instance.
  auto claim = ClaimInstance(ctx, env.startup.machine, [&window] { window.raise(); });
  if (!claim) {
    std::cerr << kInstanceMessage << std::endl;
    return 1;
  }
  if (!claim->first()) {
    (void)(*ui)->Close();
    (void)(*admission)->Close();
    return 0;
  }
  // 8 to 10. The exit listeners; the admission goes once the instance is held.
  struct Target {
    Target(desktop::Desktop& d, windowshell::Shell& s) { set(&d, &s); }
    ~Target() { set(nullptr, nullptr); }
    void set(desktop::Desktop* d, windowshell::Shell* s) {
      QuitTarget& t = quitTarget();
      std::lock_guard lock(t.mu);
      t.desktop = d;
      t.shell = s;
    }
  } target(desktop, *shell);
  auto exit_listener = RegisterMaintenanceExit(env.startup.machine, quitOnRequest);
  if (!exit_listener) return 1;
  if ((*admission)->Close()) return 1;
  ListenForTermination(quitOnRequest);

  // 11. The notification-area icon, on the window's loop once it runs.
  std::unique_ptr<tray::Tray> icon =
      env.new_tray ? env.new_tray()
                   : tray::NewAppIndicatorTray({.user_run = env.startup.machine.user_run});
  std::function<void()> stop_tray =
      startTray(*icon, desktop, window, env.desktop.clock ? *env.desktop.clock : base::RealClock());
  // A refusal from here on still ends the tray's tasks (the stop acts once).
  base::ScopeGuard tray_guard([&] { stop_tray(); });

  // 12. The window's options.
  windowshell::Options options = windowOptions(tree, window);
  options.bridge = DesktopBridge(desktop, window);
  options.developer_tools = development;
  base::Error platform = env.user_data_folder.empty()
                             ? configurePlatformOptions(options)
                             : configurePlatformOptionsIn(env.user_data_folder, options);
  if (platform) return 1;
  windowshell::Hooks hooks = window.Hooks();
  if (env.on_page_ready) {
    hooks.page_ready = [inner = hooks.page_ready,
                        extra = env.on_page_ready](const base::Context& app) {
      if (inner) inner(app);
      extra();
    };
  }

  // 13. The window, until it has closed.
  base::Error run = shell->Run(options, hooks);
  if (run) std::cerr << kWindowMessage << std::endl;

  // 14. The releases, in reverse order.
  stop_tray();
  target.set(nullptr, nullptr);
  (*exit_listener)->Stop();
  claim->instance->Release();
  (void)(*ui)->Close();
  (void)(*admission)->Close();
  // A window that never opened is a failed start: the launcher and the health checks judge the
  // app by its exit code.
  return run ? 1 : 0;
}

}  // namespace quilo::shell
