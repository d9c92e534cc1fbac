/*
 * Builds the update view the page polls and carries out "check" and "install", sending every
 * management request through Desktop::updateCall, which picks the injected call or the real pipe
 * client. A status poll starts from the fallback view and replaces its status only once the
 * reply's code, record and validation have passed, so each early return is already a complete
 * answer. A check first fetches the epoch it must send; an install takes its epoch from the
 * caller, then starts the bridge, sets the quit mark and closes the window, in that order. mu_ is
 * not held during a management call.
 */
#include "app/desktop/updates.h"

#include <functional>
#include <optional>
#include <utility>

#include "app/desktop/bridge_process.h"
#include "app/desktop/desktop.h"
#include "core/management/client.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"

namespace quilo::desktop {

namespace {

using update::Snapshot;
using update::UpdateState;

// A status record field at the top level of the view.
template <class M>
json::FieldDef<UpdateView> statusField(std::string name, M Snapshot::*member) {
  // The explicit const M& makes the reader hand out a reference into the view; a deduced return
  // type would copy the field.
  return json::Accessor<UpdateView>(
      std::move(name), [member](const UpdateView& v) -> const M& { return v.status.*member; },
      [member](UpdateView& v, M value) { v.status.*member = std::move(value); });
}

// Flag and state must agree: kApplying with ready set is refused, and so is kReady without the
// flag.
bool readyState(const Snapshot& s) {
  return s.ready && (s.state == UpdateState::kReady || s.state == UpdateState::kWaitingForIdle);
}

// True also means that the caller may dereference reply.
bool okReply(const base::Result<management::Response>& reply) {
  return reply && reply->code == management::ReplyCode::kOK;
}

}  // namespace

const json::Table<UpdateView>& JsonFields(json::Tag<UpdateView>) {
  using V = UpdateView;
  // Keys are written in this order, so moving an entry changes the text the page gets.
  static const json::Table<V> table{
      statusField("state", &Snapshot::state),
      statusField("installed_version", &Snapshot::installed_version),
      statusField("available_version", &Snapshot::available_version),
      statusField("release_id", &Snapshot::release_id),
      statusField("error_code", &Snapshot::error_code),
      statusField("notes_ru", &Snapshot::notes_ru),
      statusField("notes_en", &Snapshot::notes_en),
      statusField("downloaded_bytes", &Snapshot::downloaded_bytes),
      statusField("total_bytes", &Snapshot::total_bytes),
      statusField("ready", &Snapshot::ready),
      json::Field("epoch", &V::epoch),
      json::Field("canInstall", &V::can_install),
      json::Field("launchAtLoginAvailable", &V::launch_at_login_available),
      json::Field("startupError", &V::startup_error),
  };
  return table;
}

UpdateView FallbackUpdateView(std::string_view app_version) {
  UpdateView v;
  v.status.state = UpdateState::kFailed;
  v.status.installed_version = std::string(app_version);
  v.status.error_code = std::string(json::EnumName(UICode::kUpdateUnavailable));
  return v;
}

// The empty check is not redundant: before any epoch is known both sides can be "", and those
// would compare equal.
bool CanInstall(const Snapshot& status, std::string_view reply_epoch, const View& view) {
  return readyState(status) && !reply_epoch.empty() && reply_epoch == view.epoch &&
         view.confirmed && !view.busy && !view.connection_busy && !view.cleanup_failed &&
         !view.recovery && (view.connection == "idle" || view.connection == "failed");
}

management::Request UpdateRequest(management::Command command, std::string epoch,
                                  std::string release_id) {
  return management::Request{.version = 1,
                             .command = command,
                             .epoch = std::move(epoch),
                             .release_id = std::move(release_id)};
}

// Nothing is kept between calls, so a record with a new owner takes effect at the next one.
base::Result<management::Response> callUpdateManagement(const base::Context& ctx,
                                                        const management::Request& request) {
  base::Result<windowsinstall::Layout> layout = windowsinstall::SystemLayout();
  if (!layout) return base::Fail(layout.error());
  base::Result<windowsinstall::Installation> record = windowsinstall::ReadInstallation(*layout);
  if (!record) return base::Fail(record.error());
  base::Result<management::Client> client = management::Dial(ctx, record->owner_sid);
  if (!client) return base::Fail(client.error());
  // The outcome is settled before the connection closes, so a failing Close does not change it.
  base::Result<management::Response> reply = client->Call(ctx, request);
  (void)client->Close();
  return reply;
}

// Deriving from the app context lets the app's end cut a call short; without one, only the limit
// applies.
base::Result<management::Response> Desktop::updateCall(const management::Request& request) {
  std::optional<base::Context> app = AppContext();
  auto [ctx, release] =
      base::WithTimeout(app ? *app : base::Context::Background(), clock_, kUpdateCallLimit);
  base::Result<management::Response> reply = options_.update_call
                                                 ? options_.update_call(ctx, request)
                                                 : callUpdateManagement(ctx, request);
  release();
  return reply;
}

// The first answer is kept, and a kept false returns early too, because the test is whether the
// optional is filled.
bool Desktop::launcherAvailable() {
  {
    std::lock_guard lock(mu_);
    if (launcher_available_) return *launcher_available_;
  }
  // Checked outside the lock: two first polls may both check, and agree.
  const bool available = launcher().has_value();
  std::lock_guard lock(mu_);
  launcher_available_ = available;
  return available;
}

UpdateView Desktop::UpdateStatus() {
  UpdateView out = FallbackUpdateView(app_version_);
  // Filled in before the call, so that the fallback view carries both launch-at-login fields as
  // well.
  out.launch_at_login_available = launcherAvailable();
  out.startup_error = StartupError();
  base::Result<management::Response> reply =
      updateCall(UpdateRequest(management::Command::kStatus));
  if (!okReply(reply)) return out;
  // A reply whose record does not read as a status record, or does not validate, is no reply.
  base::Result<Snapshot> status = json::FromValue<Snapshot>(reply->update, json::Mode::kStrict);
  // Validate returns an error, so a true value here means the record was refused.
  if (!status || update::Validate(*status)) return out;
  out.status = std::move(*status);
  // Copied only after validation: a bad record leaves the epoch empty, and InstallUpdate refuses
  // an empty one.
  out.epoch = reply->epoch;
  // A valid record may leave this empty, and the move above has already overwritten the fallback's
  // version.
  if (out.status.installed_version.empty()) out.status.installed_version = app_version_;
  // View() is read after the reply, so the offer is judged on the app's state now, not before the
  // wait.
  out.can_install = CanInstall(out.status, out.epoch, View());
  return out;
}

// Two calls, each under its own limit of 5 s, so the answer can take about 10 s.
UICode Desktop::CheckForUpdates() {
  base::Result<management::Response> status =
      updateCall(UpdateRequest(management::Command::kStatus));
  if (!okReply(status) || status->epoch.empty()) return UICode::kUpdateUnavailable;
  base::Result<management::Response> check =
      updateCall(UpdateRequest(management::Command::kCheck, status->epoch));
  return okReply(check) ? UICode::kNone : UICode::kUpdateCheckFailed;
}

UICode Desktop::InstallUpdate(std::string_view release_id, std::string_view epoch) {
  {
    std::lock_guard lock(mu_);
    // Once an install has gone through, quit_ also turns away a second one.
    if (quit_ || running_) return UICode::kUpdateBusy;
  }
  if (release_id.empty() || epoch.empty()) return UICode::kUpdateBusy;
  base::Result<management::Response> reply = updateCall(UpdateRequest(
      management::Command::kInstallVerifiedRelease, std::string(epoch), std::string(release_id)));
  // Without an operation id there is nothing to start the bridge with, so such a reply counts as a
  // refusal.
  if (!okReply(reply) || reply->operation_id.empty()) return UICode::kUpdateBusy;
  // Neither the app context nor the call limit: the bridge must come up even while the app is
  // on its way out.
  const base::Context background = base::Context::Background();
  base::Error bridge = options_.start_owner_bridge
                           ? options_.start_owner_bridge(background, reply->operation_id)
                           : startUpdateOwnerBridge(background, reply->operation_id);
  // Returning before the quit mark is set keeps the app usable and lets the install be tried
  // again.
  if (bridge) return UICode::kUpdateBridgeFailed;
  // The app's one quit mark (an operation begun meanwhile is ended with it), then the window.
  (void)SetQuitMark();
  std::optional<base::Context> app;
  std::function<void()> quit;
  {
    // Copied out so that quit runs without mu_; a callback that enters a locking method would
    // otherwise deadlock.
    std::lock_guard lock(mu_);
    app = ctx_;
    quit = quit_window_;
  }
  if (app && quit) quit();
  return UICode::kNone;
}

void Desktop::BindQuit(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_window_ = std::move(quit);
}

}  // namespace quilo::desktop
