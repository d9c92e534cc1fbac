/*
 * Brings the account session and the connection up in the background and lets user operations
 * through one at a time. An operation takes the runner under the Desktop lock, gets a serial
 * number and a time-limited context, runs its step without the lock, and hands its result back
 * through finish. The serial decides whose result counts: an operation that was taken over, or
 * overtaken by the quit mark, can no longer touch the shared state. The restore step goes through
 * the same runner, while the refresh loop works beside it and writes the shown code only when none
 * is set.
 */
#include "app/desktop/desktop.h"

#include <utility>

#include "app/desktop/country.h"
#include "core/releaseinfo/releaseinfo.h"

namespace quilo::desktop {
namespace {

base::Clock& clockOf(const Options& o) { return o.clock ? *o.clock : base::RealClock(); }

}  // namespace

// The initializers read options_ rather than the moved-from parameter, which relies on options_
// being declared before clock_ and app_version_. Only a reference to the clock is kept, so a clock
// passed in must outlive this object.
Desktop::Desktop(Options options)
    : options_(std::move(options)),
      clock_(clockOf(options_)),
      app_version_(options_.app_version ? *options_.app_version : releaseinfo::Current().version) {}

Desktop::~Desktop() {
  // Must come before the wait: the refresh loop ends only with the app context, so waiting first
  // would never return.
  shutdown();
  (void)tasks_.Wait();
}

// ---- Lifecycle ----

void Desktop::startup(const base::Context& shell_ctx) {
  {
    std::lock_guard lock(mu_);
    // Checked and set under one lock, so two start hooks cannot both go on. It stays set when the
    // controller cannot be made, so a later call does not try again.
    if (started_) return;
    started_ = true;
    auto [ctx, cancel] = base::WithCancel(shell_ctx);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  std::unique_ptr<preferences::Store> store =
      options_.open_preferences ? options_.open_preferences() : preferences::Store::New();
  {
    std::lock_guard lock(mu_);
    preferences_ = std::move(store);
  }
  reconcileStartup();
  base::Result<std::unique_ptr<application::Controller>> made =
      options_.new_controller ? options_.new_controller()
                              : application::Controller::New({}, clock_);
  Begun restore;
  {
    std::lock_guard lock(mu_);
    if (!made || !*made) {
      message_ = UICode::kServiceUnavailable;
      return;
    }
    controller_ = std::move(*made);
    message_ = UICode::kNone;
    // The restore step takes the runner here, under the same lock that publishes the
    // controller, so that no page operation can slip in first and have the restore refused.
    restore = beginLocked();
  }
  tasks_.Go([this, restore] { restoreTask(restore); });
  const preferences::Store::View saved = preferencesStore()->Snapshot();
  // Preferences that could not be read count as the flag being off, so the withdrawal is requested
  // in that case too.
  if (!saved.ready || !saved.values.coarse_map_origin) controller()->RequestOriginWithdrawal();
  tasks_.Go([this] { refreshTask(); });
}

void Desktop::shutdown() {
  std::lock_guard lock(mu_);
  if (ctx_) cancel_();
}

// ---- The runner ----

Desktop::Begun Desktop::beginLocked() {
  // The caller holds mu_ and the start hook has set ctx_, which is dereferenced here. execute
  // ensures this by requiring a controller, which is published only after ctx_.
  Begun b;
  b.serial = ++serial_;
  running_ = true;
  message_ = UICode::kNone;
  auto [ctx, cancel] = base::WithTimeout(*ctx_, clock_, kOperationLimit);
  b.ctx = ctx;
  b.cancel = cancel;
  b.controller = controller_.get();
  operation_cancel_ = cancel;
  return b;
}

Desktop::Outcome Desktop::finish(const Begun& begun, const base::Error& err) {
  std::unique_lock lock(mu_);
  // If operation 4 is running and a stop takes over as 5, the finish of 4 finds serial 5 here. The
  // running flag, the cancel function and the shown code then belong to 5 and are left alone.
  if (serial_ != begun.serial) {
    lock.unlock();
    begun.cancel();
    return {UICode::kNone, Ending::kSuperseded};
  }
  operation_cancel_.reset();
  running_ = false;
  if (err) message_ = CodeFor(err);
  const UICode answer = message_;
  lock.unlock();
  begun.cancel();
  return {answer, Ending::kFinished, static_cast<bool>(err)};
}

Desktop::Outcome Desktop::execute(Step step, bool preempt) {
  Begun begun;
  {
    std::lock_guard lock(mu_);
    if (quit_ || (running_ && !preempt) || !controller_) {
      return {UICode::kUnavailable, Ending::kRefused};
    }
    // This only signals the running step and does not wait for it, so the old step may overlap the
    // new one until it notices its ended context.
    if (preempt && operation_cancel_) (*operation_cancel_)();
    begun = beginLocked();
  }
  const base::Error err = step(begun.ctx, *begun.controller);
  return finish(begun, err);
}

void Desktop::clearRecoveredAccountError() {
  std::lock_guard lock(mu_);
  if (message_ == UICode::kOperationFailed || message_ == UICode::kSessionRejected) {
    message_ = UICode::kNone;
  }
}

// ---- Start-up tasks ----

base::Error Desktop::restoreStep(const base::Context& ctx, application::Controller& c) {
  if (base::Error err = c.Account().Restore(ctx)) return err;
  if (c.Account().Snapshot().phase != session::Phase::kSessionStored) return {};
  // An error from the refresh is not reported; the step goes on to the catalogue sync instead.
  // When a resume is due, its result ends the step and no sync follows.
  if (!c.RefreshConnection(ctx) && c.Snapshot().connection.state.resume_required) {
    return resumeProtected(ctx, c);
  }
  return c.Account().SyncCatalog(ctx, account::DesktopPlatform::kWindows, kClientLabel);
}

void Desktop::restoreTask(Begun begun) {
  (void)finish(begun, restoreStep(begun.ctx, *begun.controller));
  base::Context app;
  {
    std::lock_guard lock(mu_);
    app = *ctx_;
  }
  // Runs after finish has given the runner back, so operations are not refused while maintenance
  // goes on. It needs the app context because the operation's own context has been cancelled by
  // then.
  begun.controller->Account().Maintain(app, {[this] { clearRecoveredAccountError(); }});
}

void Desktop::refreshTask() {
  base::Context app;
  application::Controller* c = nullptr;
  {
    std::lock_guard lock(mu_);
    app = *ctx_;
    c = controller_.get();
  }
  while (!app.Done()) {
    auto [pass, cancel] = base::WithTimeout(app, clock_, kRefreshLimit);
    const base::Error err = c->RefreshConnection(pass);
    if (!err) {
      (void)resumeProtected(pass, *c);
    } else if (base::Is(err, application::ErrOriginWithdrawal)) {
      // A code already shown is kept, so this repeating pass cannot overwrite the failure of an
      // operation.
      std::lock_guard lock(mu_);
      if (message_ == UICode::kNone) message_ = UICode::kServiceOutdated;
    }
    cancel();
    if (clock_.Sleep(app, kRefreshPause)) return;
  }
}

base::Error Desktop::resumeProtected(const base::Context& ctx, application::Controller& c) {
  preferences::Store* store = preferencesStore();
  // Without a store or readable preferences there is no country to resume with, so this succeeds
  // without doing anything.
  if (!store) return {};
  const preferences::Store::View saved = store->Snapshot();
  if (!saved.ready) return {};
  std::lock_guard lock(resume_mu_);
  return c.ResumeProtectedConnection(ctx, SelectionFor(saved.values.country));
}

application::Controller* Desktop::controller() const {
  std::lock_guard lock(mu_);
  return controller_.get();
}

preferences::Store* Desktop::preferencesStore() const {
  std::lock_guard lock(mu_);
  return preferences_.get();
}

// ---- Operations ----

UICode Desktop::Connect(std::string_view country_code) {
  const std::string wanted(country_code);
  return execute(
             [this, wanted](const base::Context& ctx, application::Controller& c) -> base::Error {
               preferences::Store* store = preferencesStore();
               if (!store) return ErrPreferencesUnavailable;
               const preferences::Store::View saved = store->Snapshot();
               if (!saved.ready || saved.values.country != wanted) return ErrSelectionNotSaved;
               const bool map_origin = saved.values.coarse_map_origin;
               base::Error err = c.Connect(ctx, SelectionFor(wanted), map_origin);
               // Only a connect that carried the map-origin flag has this error turned into an
               // outdated service; without the flag it is returned unchanged.
               if (map_origin && base::Is(err, application::ErrStateUnconfirmed)) {
                 return ErrServiceOutdated;
               }
               return err;
             },
             false)
      .code;
}

Desktop::Outcome Desktop::disconnect() {
  return execute(
      [](const base::Context& ctx, application::Controller& c) { return c.Disconnect(ctx); },
      false);
}

UICode Desktop::Disconnect() { return disconnect().code; }

UICode Desktop::StopConnection() {
  return execute(
             [](const base::Context& ctx, application::Controller& c) { return c.Disconnect(ctx); },
             true)
      .code;
}

UICode Desktop::Logout() {
  return execute([](const base::Context& ctx,
                    application::Controller& c) { return c.Account().Logout(ctx); },
                 true)
      .code;
}

UICode Desktop::QuickCancel() {
  return execute([](const base::Context& ctx,
                    application::Controller& c) { return c.Account().QuickCancel(ctx); },
                 true)
      .code;
}

UICode Desktop::LoginRequestCancel() {
  return execute([](const base::Context& ctx,
                    application::Controller& c) { return c.Account().CancelLoginRequest(ctx); },
                 true)
      .code;
}

// ---- For the window ----

void Desktop::BindRaise(std::function<void()> raise) {
  std::lock_guard lock(mu_);
  raise_ = std::move(raise);
}

std::optional<base::Context> Desktop::AppContext() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

bool Desktop::SetQuitMark() {
  std::optional<base::CancelFunc> running;
  {
    std::lock_guard lock(mu_);
    if (quit_) return false;
    quit_ = true;
    // Makes the running operation's serial stale, so its finish answers kNone as superseded and
    // leaves the state set here alone.
    ++serial_;
    running = std::exchange(operation_cancel_, std::nullopt);
    running_ = false;
  }
  if (running) (*running)();
  return true;
}

void Desktop::decideUnderLock(const std::function<void(CloseState&)>& decide) {
  std::lock_guard lock(mu_);
  // The preferences pointer is null until the start hook has opened the store, so decide must
  // allow for that.
  CloseState state{quit_, preferences_.get(), message_};
  decide(state);
  message_ = state.message;
}

bool Desktop::ClearCode(std::initializer_list<UICode> codes) {
  std::lock_guard lock(mu_);
  for (UICode c : codes) {
    if (message_ == c) {
      message_ = UICode::kNone;
      return true;
    }
  }
  return false;
}

bool Desktop::ShowCodeIfNone(UICode code) {
  std::lock_guard lock(mu_);
  // kStarting counts as a shown code, so nothing can be shown this way before the start hook has
  // replaced it.
  if (message_ != UICode::kNone) return false;
  message_ = code;
  return true;
}

}  // namespace quilo::desktop
