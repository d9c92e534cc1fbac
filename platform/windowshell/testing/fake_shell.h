// A headless window shell for tests: it records every action, answers Screens with what the test
// set, and runs a real event loop on the thread that calls Run, so the hooks run there as they
// would with a window. The test fires what a window would report (page ready, a close by the
// system, a second launch) and waits for what the app posted.
//
//   windowshell::testing::FakeShell shell;
//   std::jthread ui([&] { shell.Run(options, hooks); });
//   shell.WaitRunning();
//   shell.FirePageReady();
//   shell.WaitFor(windowshell::Action::kShow);
//
// Quit and SystemClose while the loop runs each ask the before-close hook once (its answers are
// kept in order); a false answer ends the loop, after which the app context ends, the shutdown
// hook runs and Run returns. Quit before Run has begun or after the loop has ended is only
// recorded, as a real window ignores it; from the start hook on it is handled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/windowshell/windowshell.h"

namespace quilo::windowshell::testing {

// One recorded action; size is set for kSetSize and kSetMinSize.
struct Posted {
  Action action;
  Size size;
  bool operator==(const Posted&) const = default;
};

class FakeShell : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  // Window and Shell.
  base::Result<std::vector<Screen>> Screens(const base::Context& ctx) override;
  void SetMinSize(Size size) override;
  void SetSize(Size size) override;
  void Centre() override;
  void Show() override;
  void Unminimise() override;
  void Minimise() override;
  void Quit() override;
  base::Error Run(const Options& options, const Hooks& hooks) override;

  // What Screens answers from now on (at first: ErrScreensUnavailable).
  void SetScreens(base::Result<std::vector<Screen>> screens);
  // Makes the next Run fail with err at once, running no hook.
  void FailRun(base::Error err);

  // Events of the window, handled by the running loop in the order fired (kept until a loop runs).
  void FirePageReady();
  void SystemClose();
  void FireSecondLaunch();

  // Every action so far, in order, and the same without sizes.
  std::vector<Posted> Recorded() const;
  std::vector<Action> Actions() const;
  void ClearRecorded();
  // The before-close hook's answers, in order (an empty hook counts as false).
  std::vector<bool> CloseAnswers() const;
  // The options of the last Run.
  Options LastOptions() const;
  // Whether the loop runs (the start hook has returned and the loop has not ended).
  bool Running() const;
  // How many times Run has returned.
  int Runs() const;

  // Each waits until its condition holds.
  void WaitFor(Action action, size_t count = 1) const;
  void WaitRunning() const;
  void WaitCloseAnswers(size_t count) const;
  void WaitRuns(int count) const;

 private:
  enum class Event { kPageReady, kClose, kSecondLaunch };
  void record(Action action, Size size = {});

  // mu_ guards every member below; hooks are called with it released.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Posted> recorded_;
  std::vector<bool> answers_;
  std::deque<Event> events_;
  base::Result<std::vector<Screen>> screens_;
  std::optional<base::Error> run_error_;
  Options options_;
  bool open_ = false;     // from just before the start hook until the loop ends
  bool running_ = false;  // from just after the start hook until the loop ends
  int runs_ = 0;
};

}  // namespace quilo::windowshell::testing
