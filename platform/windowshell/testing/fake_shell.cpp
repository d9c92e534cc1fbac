/*
 * Turns calls made on any thread into state behind one mutex and replays it on the thread that
 * calls Run. Actions go into a list of records and window events into a queue; Run takes events
 * off the front and calls the matching hook or callback with the mutex released. The Wait methods
 * sleep on the shared condition variable, so a change they look for is made under the mutex and
 * followed by a notify.
 */
#include "platform/windowshell/testing/fake_shell.h"

#include <algorithm>
#include <utility>

namespace quilo::windowshell::testing {

FakeShell::FakeShell() : screens_(base::Fail(ErrScreensUnavailable)) {}
FakeShell::~FakeShell() = default;

void FakeShell::record(Action action, Size size) {
  {
    std::lock_guard lock(mu_);
    recorded_.push_back({action, size});
  }
  changed_.notify_all();
}

base::Result<std::vector<Screen>> FakeShell::Screens(const base::Context& ctx) {
  // Recorded before the context is checked, so a call with an ended context still shows among the
  // actions.
  record(Action::kScreens);
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  return screens_;
}
void FakeShell::SetMinSize(Size size) { record(Action::kSetMinSize, size); }
void FakeShell::SetSize(Size size) { record(Action::kSetSize, size); }
void FakeShell::Centre() { record(Action::kCentre); }
void FakeShell::Show() { record(Action::kShow); }
void FakeShell::Unminimise() { record(Action::kUnminimise); }
void FakeShell::Minimise() { record(Action::kMinimise); }

void FakeShell::Quit() {
  {
    std::lock_guard lock(mu_);
    recorded_.push_back({Action::kQuit, {}});
    // Checked under the same lock that ends the loop, so a Quit either reaches this loop or is
    // dropped; it cannot linger and close a later Run.
    if (open_) events_.push_back(Event::kClose);
  }
  changed_.notify_all();
}

base::Error FakeShell::Run(const Options& options, const Hooks& hooks) {
  {
    std::lock_guard lock(mu_);
    options_ = options;
    if (run_error_) {
      // The exchange empties run_error_, so one FailRun fails one Run and the next opens normally.
      base::Error err = *std::exchange(run_error_, std::nullopt);
      ++runs_;
      changed_.notify_all();
      return err;
    }
  }
  auto [app, end_app] = base::WithCancel(base::Context::Background());
  // The window exists from here on: a Quit posted by the start hook, or by another thread while
  // it runs, is handled by the loop.
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  if (hooks.start) hooks.start(app);
  {
    // Set only after the start hook returns, so a start hook that called WaitRunning would block
    // its own thread for good.
    std::lock_guard lock(mu_);
    running_ = true;
  }
  changed_.notify_all();

  for (;;) {
    Event event;
    {
      std::unique_lock lock(mu_);
      // The predicate is tested before sleeping, so events queued before the loop began are taken
      // without a new notify.
      changed_.wait(lock, [&] { return !events_.empty(); });
      event = events_.front();
      events_.pop_front();
    }
    if (event == Event::kPageReady) {
      if (hooks.page_ready) hooks.page_ready(app);
    } else if (event == Event::kSecondLaunch) {
      if (options.on_second_launch) options.on_second_launch();
    } else {
      bool keep = hooks.before_close ? hooks.before_close(app) : false;
      {
        // The answer and the end of the loop change together. With a close and then a page-ready
        // queued, a false answer discards the page-ready; a true one leaves it for the next turn.
        std::lock_guard lock(mu_);
        answers_.push_back(keep);
        if (!keep) {
          open_ = false;
          running_ = false;
          events_.clear();
        }
      }
      changed_.notify_all();
      if (!keep) break;
    }
  }

  end_app();
  if (hooks.shutdown) hooks.shutdown(app);
  {
    std::lock_guard lock(mu_);
    // Counted after the shutdown hook, so WaitRuns(1) returning means that hook has finished,
    // which a false Running() does not.
    ++runs_;
  }
  changed_.notify_all();
  return {};
}

void FakeShell::SetScreens(base::Result<std::vector<Screen>> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}
void FakeShell::FailRun(base::Error err) {
  std::lock_guard lock(mu_);
  run_error_ = std::move(err);
}

void FakeShell::FirePageReady() {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event::kPageReady);
  }
  changed_.notify_all();
}
void FakeShell::SystemClose() {
  {
    std::lock_guard lock(mu_);
    // Queued whether or not a window is open, and not recorded as an action.
    events_.push_back(Event::kClose);
  }
  changed_.notify_all();
}
void FakeShell::FireSecondLaunch() {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event::kSecondLaunch);
  }
  changed_.notify_all();
}

std::vector<Posted> FakeShell::Recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}
std::vector<Action> FakeShell::Actions() const {
  std::lock_guard lock(mu_);
  std::vector<Action> out;
  for (const Posted& p : recorded_) out.push_back(p.action);
  return out;
}
void FakeShell::ClearRecorded() {
  std::lock_guard lock(mu_);
  recorded_.clear();
}
std::vector<bool> FakeShell::CloseAnswers() const {
  std::lock_guard lock(mu_);
  return answers_;
}
Options FakeShell::LastOptions() const {
  std::lock_guard lock(mu_);
  return options_;
}
bool FakeShell::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}
int FakeShell::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void FakeShell::WaitFor(Action action, size_t count) const {
  std::unique_lock lock(mu_);
  // Counts the whole list since the last ClearRecorded, not just new entries: with two kShow
  // recorded, a count of 2 returns at once.
  changed_.wait(lock, [&] {
    return static_cast<size_t>(std::ranges::count_if(
               recorded_, [&](const Posted& p) { return p.action == action; })) >= count;
  });
}
void FakeShell::WaitRunning() const {
  std::unique_lock lock(mu_);
  // A Run failed through FailRun never sets running_; WaitRuns is the wait that sees it.
  changed_.wait(lock, [&] { return running_; });
}
void FakeShell::WaitCloseAnswers(size_t count) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return answers_.size() >= count; });
}
void FakeShell::WaitRuns(int count) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return runs_ >= count; });
}

}  // namespace quilo::windowshell::testing
