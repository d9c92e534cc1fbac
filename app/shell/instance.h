// The desktop app's single instance per user, and the requests from outside that raise or end it.
//
// One app window runs per user, whichever session it was started from. The first start holds the
// user's ".owner" mutex and serves the ".raise" event; a later start finds the mutex taken, sets
// ".raise" (the running app brings its window to the front) and ends. The ".maintenance_exit"
// event, set by the launcher before an uninstall, and the interrupt and termination signals make
// the app quit: the VPN is left as it is and the app releases everything in its normal order.
//
// The objects get a descriptor that grants the user alone, and live where only that user (and
// the system) can make or reach them, so another user can neither squat on the names nor raise or
// end this user's app. A user whose SID cannot own an installation gets no names: the claim fails
// and the app does not start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/desktopinstance/desktopinstance.h"
#include "platform/namedobj/namedobj.h"
#include "platform/paths/paths.h"

namespace quilo::shell {

inline const base::Error ErrExitCallbackMissing =
    base::Error::New("maintenance exit callback missing");

// The first instance's hold on the user's objects: the mutex, the raise event and the task that
// raises the window each time a later start sets the event.
class Instance {
 public:
  Instance(namedobj::Mutex owner, namedobj::Event raise, std::function<void()> on_raise);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  // Stops the raise task (which never raises the window on its way out), then closes the event
  // and the mutex, in that order. Later calls do nothing.
  void Release();

 private:
  void listen();

  namedobj::Mutex owner_;
  namedobj::Event raise_;
  std::function<void()> on_raise_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// What a claim found: this process is the user's instance, or another one runs and has been asked
// to raise its window (instance empty; this process should end).
struct Claim {
  std::unique_ptr<Instance> instance;
  bool first() const { return instance != nullptr; }
};

// Claims the instance of this process's user (its token user), with on_raise as the window raise
// (called on the raise task). winidentity::ErrWindowsIdentity for a user who cannot own an
// installation; the error of reading the user or of making the objects; for a later start, the
// error of reaching or setting the running instance's raise event (given up after 1 s).
base::Result<Claim> ClaimInstance(const base::Context& ctx, const paths::MachinePaths& paths,
                                  std::function<void()> on_raise);
// The claim under the given names and descriptor, clock pacing a later start's retries.
base::Result<Claim> ClaimNamedInstance(const base::Context& ctx, const paths::MachinePaths& paths,
                                       const desktopinstance::Names& names, std::string_view sddl,
                                       std::function<void()> on_raise, base::Clock& clock);

// The listener of the maintenance exit event: the event and a task that calls the exit callback
// once when it is set.
class ExitListener {
 public:
  ExitListener(namedobj::Event event, std::function<void()> on_exit);
  ExitListener(const ExitListener&) = delete;
  ExitListener& operator=(const ExitListener&) = delete;
  ~ExitListener();

  // Stops the task (waiting for a callback it is running) and closes the event. The callback
  // must not call it. Later calls do nothing.
  void Stop();

 private:
  void listen();

  namedobj::Event event_;
  std::function<void()> on_exit_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// Creates this user's ".maintenance_exit" event and starts its listener. ErrExitCallbackMissing
// without a callback; the errors of ClaimInstance's first steps; the event's own (an existing
// event included).
base::Result<std::unique_ptr<ExitListener>> RegisterMaintenanceExit(
    const paths::MachinePaths& paths, std::function<void()> on_exit);
// The same for an event of the given name and descriptor.
base::Result<std::unique_ptr<ExitListener>> ListenExitEvent(const paths::MachinePaths& paths,
                                                            std::string_view name,
                                                            std::string_view sddl,
                                                            std::function<void()> on_exit);

// Starts the task that waits for the first interrupt or termination signal and then calls
// on_signal; it is never stopped and reads no later signal, so what on_signal uses must stay
// until the process ends. main must have blocked the signals (base::BlockStopSignals) before
// starting any thread.
void ListenForTermination(std::function<void()> on_signal);

// The exit action of the listeners. quit_window sets the app's quit mark and asks the window to
// quit, answering false when no window runs (not started yet, or already shutting down); then the
// process ends at once with exit code 0, since nothing would end it otherwise.
void TerminateFromSignal(const std::function<bool()>& quit_window);

}  // namespace quilo::shell
