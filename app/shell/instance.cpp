/*
 * Decides by a named mutex whether this process is the user's first app, and runs the background
 * tasks that wait for outside requests to raise or end it. A start that finds the mutex taken sets
 * the holder's raise event and gets an empty claim. The holder's task and the exit listener both
 * poll their event in short slices, and both shut down by setting a stop flag, waking the task,
 * joining it and only then closing the handle. Termination signals are awaited on a detached
 * thread instead.
 */
#include "app/shell/instance.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/stop_signals.h"
#include "platform/identity/identity.h"

namespace quilo::shell {

namespace {

using namespace std::chrono_literals;

// How long one wait of a listener lasts before it looks at its stop signal again.
constexpr auto kListenSlice = 200ms;
// A later start retries opening the raise event while the first instance is still making it.
constexpr auto kRaiseRetry = 20ms;
// Tested only after a failed open. If the opens take no time, tries fall at 0, 20, ... 1000 ms: 51
// opens and 50 sleeps before the error is returned.
constexpr auto kRaiseDeadline = 1s;

// Both values derive from one token query, so the names and the access rights belong to the same
// SID.
struct UserObjects {
  desktopinstance::Names names;
  std::string sddl;
};

// The names and descriptor of this process's token user.
base::Result<UserObjects> CurrentUserObjects() {
  auto token = identity::Token::OfCurrentProcess();
  if (!token) return base::Fail(token.error());
  auto info = token->Query();
  if (!info) return base::Fail(info.error());
  auto names = desktopinstance::NamesFor(info->user_sid);
  if (!names) return base::Fail(names.error());
  return UserObjects{std::move(*names), desktopinstance::ObjectDescriptor(info->user_sid)};
}

// A later start: the running instance may still be making its raise event, so a missing event
// is retried for a while; then it is set.
base::Error RaiseRunningInstance(const base::Context& ctx, const paths::MachinePaths& paths,
                                 const std::string& name, base::Clock& clock) {
  const base::MonoTime first = clock.Monotonic();
  while (true) {
    auto event = namedobj::Event::Open(paths, name, namedobj::Scope::Own());
    if (event) {
      base::Error err = event->Set();
      event->Close();
      return err;
    }
    // Only a missing event is worth waiting for; another error ends the retries at once.
    if (!base::Is(event.error(), namedobj::ErrNotFound) ||
        clock.Monotonic() - first >= kRaiseDeadline) {
      return event.error();
    }
    if (auto err = clock.Sleep(ctx, kRaiseRetry)) return err;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Instance

Instance::Instance(namedobj::Mutex owner, namedobj::Event raise, std::function<void()> on_raise)
    : owner_(std::move(owner)), raise_(std::move(raise)), on_raise_(std::move(on_raise)) {
  // Started in the body, once the members the task reads are initialised. The task keeps this
  // pointer, so the object must stay at one address.
  task_ = std::thread([this] { listen(); });
}

Instance::~Instance() { Release(); }

void Instance::listen() {
  while (true) {
    auto seen = raise_.Wait(kListenSlice);
    // The stop signal comes first, so the release's own wake-up never raises the window.
    if (stop_ || !seen) return;
    // Runs on the task itself, so the callback must not call Release, which would join its own
    // thread.
    if (*seen && on_raise_) on_raise_();
  }
}

void Instance::Release() {
  // The flag is set before the event, so the woken task sees it. A second caller returns at once,
  // even while the first is still joining.
  if (stop_.exchange(true)) return;
  (void)raise_.Set();
  if (task_.joinable()) task_.join();
  // Closed after the join because the task waits on it, and before the mutex: a new start that won
  // the mutex first could find the raise name still taken and fail.
  raise_.Close();
  (void)owner_.Close();
}

base::Result<Claim> ClaimNamedInstance(const base::Context& ctx, const paths::MachinePaths& paths,
                                       const desktopinstance::Names& names, std::string_view sddl,
                                       std::function<void()> on_raise, base::Clock& clock) {
  auto owner = namedobj::Mutex::Create(paths, names.owner, sddl);
  if (!owner) {
    if (!base::Is(owner.error(), namedobj::ErrAlreadyExists)) return base::Fail(owner.error());
    if (auto err = RaiseRunningInstance(ctx, paths, names.raise, clock)) return base::Fail(err);
    return Claim{};
  }
  // Made only once the mutex is held; a later start's retries cover this gap. A name already taken
  // here is an error, not a sign of a running instance.
  auto raise = namedobj::Event::Create(paths, names.raise, sddl);
  if (!raise) return base::Fail(raise.error());  // the mutex closes with its handle
  return Claim{
      std::make_unique<Instance>(std::move(*owner), std::move(*raise), std::move(on_raise))};
}

base::Result<Claim> ClaimInstance(const base::Context& ctx, const paths::MachinePaths& paths,
                                  std::function<void()> on_raise) {
  auto objects = CurrentUserObjects();
  if (!objects) return base::Fail(objects.error());
  return ClaimNamedInstance(ctx, paths, objects->names, objects->sddl, std::move(on_raise),
                            base::RealClock());
}

// ---------------------------------------------------------------------------------------------
// ExitListener

ExitListener::ExitListener(namedobj::Event event, std::function<void()> on_exit)
    : event_(std::move(event)), on_exit_(std::move(on_exit)) {
  task_ = std::thread([this] { listen(); });
}

ExitListener::~ExitListener() { Stop(); }

void ExitListener::listen() {
  while (true) {
    auto seen = event_.Wait(kListenSlice);
    if (stop_ || !seen) return;
    // After the callback the event stays open, and its name taken, until Stop.
    if (*seen) {
      on_exit_();  // at most once: the task ends here
      return;
    }
  }
}

void ExitListener::Stop() {
  if (stop_.exchange(true)) return;
  (void)event_.Set();
  if (task_.joinable()) task_.join();
  event_.Close();
}

base::Result<std::unique_ptr<ExitListener>> ListenExitEvent(const paths::MachinePaths& paths,
                                                            std::string_view name,
                                                            std::string_view sddl,
                                                            std::function<void()> on_exit) {
  if (!on_exit) return base::Fail(ErrExitCallbackMissing);
  auto event = namedobj::Event::Create(paths, name, sddl);
  if (!event) return base::Fail(event.error());
  return std::make_unique<ExitListener>(std::move(*event), std::move(on_exit));
}

base::Result<std::unique_ptr<ExitListener>> RegisterMaintenanceExit(
    const paths::MachinePaths& paths, std::function<void()> on_exit) {
  // Checked before the user is read, so a missing callback is reported even for a user who gets no
  // names.
  if (!on_exit) return base::Fail(ErrExitCallbackMissing);
  auto objects = CurrentUserObjects();
  if (!objects) return base::Fail(objects.error());
  return ListenExitEvent(paths, objects->names.maintenance_exit, objects->sddl, std::move(on_exit));
}

// ---------------------------------------------------------------------------------------------
// Signals

void ListenForTermination(std::function<void()> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    base::WaitForStopSignal();
    if (on_signal) on_signal();
  }).detach();
}

void TerminateFromSignal(const std::function<bool()>& quit_window) {
  if (quit_window && quit_window()) return;
  // Skips static destructors and exit handlers, which could otherwise run while the main thread is
  // still using those objects.
  std::_Exit(0);
}

}  // namespace quilo::shell
