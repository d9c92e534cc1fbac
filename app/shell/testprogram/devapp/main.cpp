// The app's whole run as a development build under a test root, for the tests with a display:
// its own machine folders, user data folder and marker, no service (the view shows
// "service_unavailable") and no preferences. Prints "ready" after each page load and "view"
// after each View the page has been answered.
//
//   quilo_shell_devapp [--uid UID] [--no-window] ROOT USER_DATA [ARGS...]
//
// With --no-window the window shell fails to open.
#include <iostream>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "base/stop_signals.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/windowshell/gtk_shell.h"
#include "platform/windowshell/testing/fake_shell.h"

namespace {

using namespace quilo;

// The real shell, telling the test each time the page has been answered a View.
class ReportingShell : public windowshell::Shell {
 public:
  ReportingShell() : inner_(windowshell::NewGtkShell()) {}
  base::Result<std::vector<windowshell::Screen>> Screens(const base::Context& ctx) override {
    return inner_->Screens(ctx);
  }
  void SetMinSize(windowshell::Size size) override { inner_->SetMinSize(size); }
  void SetSize(windowshell::Size size) override { inner_->SetSize(size); }
  void Centre() override { inner_->Centre(); }
  void Show() override { inner_->Show(); }
  void Unminimise() override { inner_->Unminimise(); }
  void Minimise() override { inner_->Minimise(); }
  void Quit() override { inner_->Quit(); }
  base::Error Run(const windowshell::Options& options, const windowshell::Hooks& hooks) override {
    windowshell::Options reporting = options;
    auto& view = reporting.bridge.methods["View"];
    view.call = [inner = view.call](const base::Context& ctx, std::span<const json::Value> args) {
      auto result = inner(ctx, args);
      std::cout << "view" << std::endl;
      return result;
    };
    return inner_->Run(reporting, hooks);
  }

 private:
  std::unique_ptr<windowshell::Shell> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  quilo::base::BlockStopSignals();
  using namespace quilo;
  std::vector<std::string> all(argv + 1, argv + argc);
  if (!pipe::testing::ApplyIdentityOptions(all)) return 2;
  const bool no_window = !all.empty() && all[0] == "--no-window";
  if (no_window) all.erase(all.begin());
  if (all.size() < 2) return 2;
  shell::AppEnv env;
  env.startup.machine = paths::MachinePaths::UnderRoot(all[0]);
  env.startup.info.channel = "development";
  env.startup.info.revision = "unpackaged";
  env.user_data_folder = all[1];
  env.marker_path = all[1] + "/close-explained-v1";
  env.desktop.new_controller = []() -> base::Result<std::unique_ptr<application::Controller>> {
    return base::Fail(base::Error::New("no service in this test"));
  };
  env.desktop.open_preferences = [] { return preferences::Store::NewIn(""); };
  env.new_shell = [no_window]() -> std::unique_ptr<windowshell::Shell> {
    if (!no_window) return std::make_unique<ReportingShell>();
    auto shell = std::make_unique<windowshell::testing::FakeShell>();
    shell->FailRun(windowshell::ErrWindowUnavailable);
    return shell;
  };
  env.on_page_ready = [] { std::cout << "ready" << std::endl; };
  const std::vector<std::string> args(all.begin() + 2, all.end());
  int code = shell::RunApp(args, std::move(env));
  std::cout << "exit " << code << std::endl;
  return code;
}
