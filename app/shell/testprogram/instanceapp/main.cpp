// A stand-in for the app's start-up around its single instance, for tests with real processes:
// claims the user's instance, starts the exit listeners, runs a headless window until it is asked
// to quit and releases everything in the app's order. Reports each step on standard output.
//
//   quilo_shell_instanceapp [--uid UID] ROOT [hold]
//
// With "hold" it waits for standard input to close before the window runs, so that a test can
// send a signal while no window exists yet.
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/instance.h"
#include "base/context.h"
#include "base/stop_signals.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/windowshell/testing/fake_shell.h"

namespace {

using namespace quilo;

void Say(const std::string& line) { std::cout << line << std::endl; }

// The part of the app's state that exit requests touch: the quit mark and the app context.
class App {
 public:
  explicit App(windowshell::Shell& shell) : shell_(shell) {}

  void Started(const base::Context& app) {
    std::lock_guard lock(mu_);
    app_ = app;
  }
  bool BeforeClose() {
    std::lock_guard lock(mu_);
    return !quit_;
  }
  // Sets the quit mark; asks the window to quit when it runs.
  bool QuitWindow() {
    std::lock_guard lock(mu_);
    quit_ = true;
    if (!app_ || app_->Done()) return false;
    shell_.Quit();
    return true;
  }
  void Raise() {
    std::lock_guard lock(mu_);
    if (!app_ || app_->Done()) return;
    shell_.Show();
    shell_.Unminimise();
    Say("raised");
  }

 private:
  windowshell::Shell& shell_;
  std::mutex mu_;
  bool quit_ = false;
  std::optional<base::Context> app_;
};

void WaitForStdinClose() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int Run(const paths::MachinePaths& paths, bool hold) {
  // The signal task may use them until the process ends, so they are never destroyed.
  static auto& shell = *new windowshell::testing::FakeShell();
  static auto& app = *new App(shell);
  auto claim = shell::ClaimInstance(base::Context::Background(), paths, [&] { app.Raise(); });
  if (!claim) {
    std::cerr << "Quilo could not reach or claim its desktop instance.\n";
    Say("claim-error " + claim.error().Text());
    return 1;
  }
  if (!claim->first()) {
    Say("raised-running");
    return 0;
  }
  auto exit_on_request = [&] { shell::TerminateFromSignal([&] { return app.QuitWindow(); }); };
  auto exit_listener = shell::RegisterMaintenanceExit(paths, exit_on_request);
  if (!exit_listener) {
    Say("exit-listener-error " + exit_listener.error().Text());
    return 1;
  }
  shell::ListenForTermination(exit_on_request);
  Say("listening");
  if (hold) WaitForStdinClose();

  windowshell::Hooks hooks;
  hooks.start = [&](const base::Context& ctx) {
    app.Started(ctx);
    Say("window");
  };
  hooks.before_close = [&](const base::Context&) { return app.BeforeClose(); };
  if (auto err = shell.Run({.title = "Quilo VPN"}, hooks)) {
    std::cerr << "Quilo could not open its window.\n";
  }
  Say("closed");
  (*exit_listener)->Stop();
  claim->instance->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal task takes them.
  quilo::base::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!quilo::pipe::testing::ApplyIdentityOptions(args)) {
    Say("become-failed");
    return 4;
  }
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "hold")) return 2;
  return Run(quilo::paths::MachinePaths::UnderRoot(args[0]), args.size() == 2);
}
