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
#include <vector>

#include "app/application/controller.h"
#include "app/desktop/codes.h"
#include "app/desktop/startup.h"
#include "app/desktop/updates.h"
#include "app/desktop/view.h"
#include "app/preferences/preferences.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/task_group.h"
#include "core/account/client.h"
#include "core/management/protocol.h"

namespace quilo::desktop {

// The limit of one operation, of one refresh pass, and the pause between passes.
inline constexpr std::chrono::seconds kOperationLimit{30};
inline constexpr std::chrono::seconds kRefreshLimit{3};
inline constexpr std::chrono::seconds kRefreshPause{1};
// The limits of the account calls the page makes directly: the provider and origin lists and the
// e-mail code availability (20 s), and the registration availability (10 s).
inline constexpr std::chrono::seconds kDirectAccountLimit{20};
inline constexpr std::chrono::seconds kRegistrationLimit{10};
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
  // The launch-at-login registry's two calls; none: verifiedStartupLauncher and
  // writeLaunchAtLogin.
  std::function<base::Result<std::string>()> startup_launcher;
  std::function<base::Result<StartupRollback>(bool)> write_launch_at_login;
  // Makes a fresh account client for the calls made without the session (availability checks,
  // the password reset); none: account::NewClient.
  std::function<account::Client()> new_account_client;
  // The account-deletion page of a working origin; none: account::BrowserDeletionURL.
  std::function<base::Result<std::string>(const base::Context&, std::string_view account_id,
                                          std::string_view language)>
      deletion_url;
  // Opens an address in the user's browser; none: shellenv::OpenURL. Every address is checked
  // (shellenv::CheckURL) before it is handed over.
  std::function<base::Error(std::string_view url)> open_url;
  // The https origin of the legal pages; none: the account client's web origin.
  std::optional<std::string> web_origin;
  // The updates panel's management call, run under kUpdateCallLimit on the clock; none:
  // callUpdateManagement.
  std::function<base::Result<management::Response>(const base::Context&,
                                                   const management::Request&)>
      update_call;
  // Starts the launcher as owner bridge of an install's operation; none: startUpdateOwnerBridge.
  std::function<base::Error(const base::Context&, std::string_view operation_id)>
      start_owner_bridge;
};

// Devices' answer: the list, or the UI code of a refused or failed run (kNone: the list holds).
struct DeviceList {
  UICode code = UICode::kNone;
  std::vector<account::Device> devices;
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
  // Picks the country (or "" for the best) through the switch of country.h, saving the choice.
  UICode SwitchCountry(std::string_view country_code);

  // Password accounts, each followed by a catalogue sync. The passwords stay secrets.
  UICode SignIn(std::string_view email, const base::Secret& password);
  UICode CreateAccount(std::string_view email, const base::Secret& password);
  UICode Reauthenticate(std::string_view email, const base::Secret& password);
  UICode ResendVerification();
  // Asks a fresh account client (not the session) for a password-reset mail.
  UICode RequestPasswordReset(std::string_view email);
  // Registers this device, then syncs the catalogue; the sync alone; the country list alone.
  UICode RegisterDevice();
  UICode RefreshAccount();
  UICode LoadCountries();
  // The account's devices (an operation whose failure rejects), and the revocation of one.
  DeviceList Devices();
  UICode RevokeDevice(std::string_view device_id);
  // Retries what failed in the credential store: the stored session's read, else the save that
  // waits; then the catalogue sync when that left a stored session.
  UICode RetryStorage();
  // Opens the account-deletion page for the signed-in account in the browser ("ru" or "en").
  UICode OpenAccountDeletion(std::string_view language);

  // The e-mail code flow. Purposes "login", "link" and "reauth"; the code, the terms and the
  // recovery confirmation; the password proof and the new password (secrets); the device-key
  // proof; a new code; the lost answer's retry. Steps that can finish a sign-in sync the
  // catalogue when they do.
  UICode QuickEmail(std::string_view email, std::string_view purpose);
  UICode QuickComplete(std::string_view code, bool accept_terms, bool confirm_recovery);
  UICode QuickPassword(const base::Secret& password);
  UICode QuickSetupPassword(const base::Secret& password);
  UICode QuickDeviceProof();
  UICode QuickResend();
  UICode QuickRetry();
  // An account change ("unlink" of identity_id, or "password_setup") the user confirmed;
  // kUnavailable at once, nothing asked of the session, when not confirmed.
  UICode QuickMutation(std::string_view kind, std::string_view identity_id, bool confirmed);

  // Browser sign-in: a request at origin, without or through a provider ("google" or
  // "telegram"); one poll, which syncs the catalogue when it completed the sign-in.
  UICode LoginRequestStart(std::string_view origin);
  UICode LoginRequestProviderStart(std::string_view origin, std::string_view provider);
  UICode LoginRequestPoll();

  // ---- Direct calls the page makes ----
  // Opens the live login request's address in the browser, once per request.
  UICode OpenLoginRequestBrowser();
  // Opens a legal page ("offer", or "privacy" in the language) on the web origin.
  UICode OpenLegalURL(std::string_view page, std::string_view language);
  // The login request origins and the browser sign-in providers; none before start-up or on a
  // failure.
  std::optional<std::vector<std::string>> LoginRequestOrigins();
  std::optional<std::vector<session::BrowserProviderOption>> BrowserProviderOptions();
  // Whether e-mail codes can be used now (a fresh client picks an endpoint), and whether e-mail
  // registration is offered; both ask the account API with their own limits.
  bool QuickEmailAvailable();
  bool RegistrationAvailable();
  // Saves language and country, the other preferences kept.
  UICode SetPreferences(std::string_view language, std::string_view country_code);
  // Saves the close action ("", "keep_running" or "disconnect_and_quit") and the three flags;
  // a changed launch-at-login flag writes the registry first and undoes that write when the
  // save then fails.
  UICode SaveSettings(std::string_view close_action, bool launch_at_login, bool connect_at_launch,
                      bool map_origin);
  // The launch-at-login problem of this run: kNone, kAutostartFailed or kAutostartRollbackFailed.
  UICode StartupError() const;

  // ---- What the page reads ----
  // A fresh view; never fails, at any time. Raises the window once after a browser sign-in.
  desktop::View View();
  // The diagnostics block of one view in the language ("en", else Russian).
  std::string Diagnostics(std::string_view language);
  // This build's version, read once when the object was made.
  const std::string& AppVersion() const { return app_version_; }

  // ---- The updates panel (updates.h) ----
  // The update view the page polls; never fails (the fallback view stands in for any problem).
  UpdateView UpdateStatus();
  // Asks the service to check now: "status", then "check" with its epoch. kNone once the service
  // took it; kUpdateUnavailable when the status failed, kUpdateCheckFailed when the check did.
  UICode CheckForUpdates();
  // Asks the service to install its verified release release_id (the page's last view's id and
  // epoch), starts the launcher as owner bridge for the operation and quits. kUpdateBusy after the
  // quit mark, while an operation runs, for an empty id or epoch (no call made) or a refused
  // request; kUpdateBridgeFailed, the app kept running, when the bridge could not be started.
  UICode InstallUpdate(std::string_view release_id, std::string_view epoch);

  // ---- For the window and its close behaviour ----
  // What window raises call; set once before the start hook (none: a view raises nothing).
  void BindRaise(std::function<void()> raise);
  // What asks the window to quit once an install has been handed over; set once before the start
  // hook (none: nothing is asked).
  void BindQuit(std::function<void()> quit);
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
  // Brings the Run value in line with the saved preference, once, before the controller exists.
  void reconcileStartup();
  // The switch's persist step: the new country saved under the Desktop lock.
  base::Result<bool> persistCountry(const base::Context& ctx, const std::string& country);
  // The runner's answer for step, and for a step that can finish a quick sign-in.
  UICode run(Step step) { return execute(std::move(step), false).code; }
  UICode quickStep(std::function<base::Error(const base::Context&, session::Owner&)> step);
  // Checks url and hands it to the opener.
  base::Error openURL(std::string_view url) const;
  account::Client accountClient() const;
  base::Result<std::string> launcher() const;
  // One management call of the updates panel, limited to kUpdateCallLimit within the app context
  // (a background context before the start hook).
  base::Result<management::Response> updateCall(const management::Request& request);
  base::Result<StartupRollback> writeLaunch(bool enable) const;
  // The root launcher's check for the update view, made once a run (launcher_available_).
  bool launcherAvailable();
  // The controller and the preferences store, once the start hook has made them (they are never
  // replaced afterwards).
  application::Controller* controller() const;
  preferences::Store* preferencesStore() const;

  const Options options_;
  base::Clock& clock_;
  const std::string app_version_;

  // The fields the Desktop lock guards.
  UICode startup_error_ = UICode::kNone;
  // Whether this run's root launcher proved authentic, once the update view first asked: the
  // check hashes the whole release, too much for a poll every few seconds, and the release does
  // not change under a running app (an update or repair closes it first).
  std::optional<bool> launcher_available_;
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
  std::function<void()> quit_window_;

  // One protected resume at a time: the restore step and the refresh task may both find a
  // resume due, and the one that loses the race must see that it is no longer due instead of
  // failing. Taken before the session lock, never while the Desktop lock is held.
  std::mutex resume_mu_;

  // The restore and refresh tasks; last, so that they are joined before the fields they use go.
  base::TaskGroup tasks_;
};

}  // namespace quilo::desktop
