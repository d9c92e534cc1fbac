// The app's one Desktop object: all shell state, the start and shutdown hooks that bring the
// account session and the connection mirror up and down, and the operation runner.
//
// The runner lets at most one user-visible account or connection operation run at a time, each
// with a 30 s limit; cancel-type operations (sign-out, stop, giving up a sign-in flow) take over
// from a running one instead of being refused. Every failure ends as a UI code (codes.h), which
// the call answers and the view shows. Nothing here fails outward: before the start hook, after
// the quit mark or without a controller, operations answer kUnavailable.
//
//   desktop::Desktop app;              // shows "starting" until the start hook
//   app.startup(window_ctx);           // preferences, controller, restore and refresh tasks
//   desktop::UICode code = app.Connect("DE");
//   desktop::View v = app.View();      // what the page paints
//   app.shutdown();                    // ends the tasks and any running operation's context
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/application/controller.h"
#include "app/desktop/codes.h"
#include "app/desktop/view.h"
#include "app/preferences/preferences.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace quilo::desktop {

// The limit of one operation, of one refresh pass, and the pause between passes.
inline constexpr std::chrono::seconds kOperationLimit{30};
inline constexpr std::chrono::seconds kRefreshLimit{3};
inline constexpr std::chrono::seconds kRefreshPause{1};
// The client label the session is given for catalogue syncs and device registrations.
inline constexpr std::string_view kClientLabel = "Quilo Desktop";

// A connect found no preferences store, or preferences that do not hold the country the page
// asked for (the page saves the choice first).
inline const base::Error ErrPreferencesUnavailable = base::Error::New("preferences unavailable");
inline const base::Error ErrSelectionNotSaved = base::Error::New("selection not saved");

struct Options {
  // Makes the controller in the start hook; none: application::Controller::New on the clock.
  std::function<base::Result<std::unique_ptr<application::Controller>>()> new_controller;
  // Opens the preferences store in the start hook; none: preferences::Store::New.
  std::function<std::unique_ptr<preferences::Store>()> open_preferences;
  base::Clock* clock = nullptr;  // none: the real clock
  // This build's version as AppVersion answers it; none: the release identity's.
  std::optional<std::string> app_version;
};

// Lock order in the app: the session lock, then the Desktop lock, then the connection lock, then
// the view lock. The Desktop lock is taken before the preferences store's lock and the
// connection mirror's, and never while a session or connection lock is held.
class Desktop {
 public:
  explicit Desktop(Options options = {});
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  // Cancels the app context and waits for the restore and refresh tasks.
  ~Desktop();

  // ---- Lifecycle ----
  // The start hook, once, with the window shell's context: opens the preferences, makes the
  // controller ("service_unavailable" shown and nothing started when that fails), then starts
  // the restore task (the stored session, then the session's maintenance) and the refresh task.
  void startup(const base::Context& shell_ctx);
  // The shutdown hook: cancels the app context, which ends both tasks and a running operation's
  // context.
  void shutdown();

  // ---- The operation runner ----
  // How a run ended: the step ran and its result was taken, the runner refused it, or another
  // operation (or the quit path) took over while it ran; a superseded run answers kNone but did
  // not necessarily do its work.
  enum class Ending { kFinished, kRefused, kSuperseded };
  struct Outcome {
    UICode code = UICode::kNone;
    Ending ending = Ending::kFinished;
    bool failed = false;  // kFinished with a failure of the step itself
  };
  using Step = std::function<base::Error(const base::Context&, application::Controller&)>;
  // Runs step with a fresh operation context (the app context with kOperationLimit) and the
  // controller, without the lock. Refused (kUnavailable, the shown code untouched) after the quit
  // mark, without a controller, or while another operation runs unless preempt is set, which
  // cancels the running one. Clears the shown code when it starts; a failure's code is shown and
  // answered; success answers the code shown at the end (kNone unless another writer set one).
  Outcome execute(Step step, bool preempt);
  // Clears a shown "operation_failed" or "session_rejected"; the session's maintenance loop
  // calls it after a renewal that made the account's access available.
  void clearRecoveredAccountError();

  // ---- Operations the page calls ----
  // Connects with the saved country, which must be country_code ("" for best).
  UICode Connect(std::string_view country_code);
  // Stops the VPN and waits for the service to report it down.
  UICode Disconnect();
  // The same stop, taking over from a running operation.
  UICode StopConnection();
  // Signs out (stopping the VPN first), taking over from a running operation.
  UICode Logout();
  // Gives up the e-mail code flow, taking over from a running operation.
  UICode QuickCancel();
  // Gives up the browser sign-in request, taking over from a running operation.
  UICode LoginRequestCancel();
  // Disconnect's run with its ending, for the close path, which must tell a stop that really
  // finished from one that was superseded.
  Outcome disconnect();

  // ---- What the page reads ----
  // A fresh view; never fails, at any time. Raises the window once after a browser sign-in.
  desktop::View View();
  // The diagnostics block of one view in the language ("en", else Russian).
  std::string Diagnostics(std::string_view language);
  // This build's version, read once when the object was made.
  const std::string& AppVersion() const { return app_version_; }

  // ---- For the window and its close behaviour ----
  // What window raises call; set once before the start hook (none: a view raises nothing).
  void BindRaise(std::function<void()> raise);
  // The app context (none before the start hook); it may have ended.
  std::optional<base::Context> AppContext() const;
  // Sets the quit mark (operations are refused from now on) and ends a running operation, whose
  // call then answers kNone. False, with nothing done, when the mark was already set.
  bool SetQuitMark();
  // The state the close decision reads and the code it shows, under the Desktop lock.
  struct CloseState {
    bool quit = false;
    const preferences::Store* preferences = nullptr;
    UICode message = UICode::kNone;  // the shown code; what decide leaves here is shown
  };
  // Runs decide under the Desktop lock, which it must not take again or wait on.
  void decideUnderLock(const std::function<void(CloseState&)>& decide);
  // Clears the shown code when it is one of codes; true when it did.
  bool ClearCode(std::initializer_list<UICode> codes);
  // Shows code when no code is shown; true when it did.
  bool ShowCodeIfNone(UICode code);

 private:
  // An operation that has taken the runner: its number, context and cancel function.
  struct Begun {
    uint64_t serial = 0;
    base::Context ctx;
    base::CancelFunc cancel;
    application::Controller* controller = nullptr;
  };
  Begun beginLocked();
  Outcome finish(const Begun& begun, const base::Error& err);

  base::Error restoreStep(const base::Context& ctx, application::Controller& c);
  void restoreTask(Begun begun);
  void refreshTask();
  base::Error resumeProtected(const base::Context& ctx, application::Controller& c);
  // The controller and the preferences store, once the start hook has made them (they are never
  // replaced afterwards).
  application::Controller* controller() const;
  preferences::Store* preferencesStore() const;

  const Options options_;
  base::Clock& clock_;
  const std::string app_version_;

  // The fields the Desktop lock guards.
  std::optional<base::CancelFunc> operation_cancel_;
  std::unique_ptr<preferences::Store> preferences_;
  mutable std::mutex mu_;  // the Desktop lock (see the lock order above)
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<application::Controller> controller_;
  UICode message_ = UICode::kStarting;
  bool running_ = false;
  uint64_t serial_ = 0;
  bool quit_ = false;
  bool started_ = false;
  std::function<void()> raise_;

  // One protected resume at a time: the restore step and the refresh task may both find a
  // resume due, and the one that loses the race must see that it is no longer due instead of
  // failing. Taken before the session lock, never while the Desktop lock is held.
  std::mutex resume_mu_;

  // The restore and refresh tasks; last, so that they are joined before the fields they use go.
  base::TaskGroup tasks_;
};

}  // namespace quilo::desktop
