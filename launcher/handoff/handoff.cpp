/*
 * Starts the app for the ordinary user and stays until the app has taken over from the launcher at
 * the management service. LaunchUI takes the launch gate, reads the installation record, proves
 * the release and the launcher, registers a lease, starts the app with that lease's id and then
 * polls until the service reports a different one. Meanwhile a waiter thread watches the app and
 * wakes the poll if it exits. LaunchFromRoot is a separate entry that authenticates the root's
 * launcher and runs it to its end.
 */
#include "launcher/handoff/handoff.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"
#include "core/update/trust.h"
#include "core/windowsinstall/images.h"
#include "core/winidentity/winidentity.h"
#include "platform/process/process.h"

namespace quilo::handoff {

using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;

namespace {

// The first status goes out with neither value, the registration with the epoch alone, and the
// hand-off polls with both.
management::Request request(management::Command command, std::string epoch = "",
                            std::string lease = "") {
  return management::Request{
      .version = 1, .command = command, .epoch = std::move(epoch), .lease_id = std::move(lease)};
}

// A call that failed and a reply with another code count the same.
bool ok(const base::Result<management::Response>& reply) {
  return reply && reply->code == management::ReplyCode::kOK;
}

// The launcher's own process may start the app only as the ordinary user: its SID, or
// "installation_layout" for LocalSystem or a privileged token.
base::Result<std::string> ordinaryUser(uint32_t pid) {
  base::Result<winidentity::IdentityRef> self =
      winidentity::Open(pid != 0 ? pid : process::CurrentPid());
  if (!self) return base::Fail(self.error());
  // Read before the identity is closed; the refusal itself waits until after the close, so both
  // outcomes release it.
  const bool refused = (*self)->system || (*self)->Privileged();
  std::string sid = (*self)->sid;
  (*self)->Close();
  if (refused) return base::Fail(ErrInstallationLayout);
  return sid;
}

// "status" must come from a service of the installation's own release, and "register_ui" grant
// a lease: the status epoch and the lease, or "installation_recovery_required".
base::Result<std::pair<std::string, std::string>> leaseFor(
    const base::Context& ctx, const ManagementCall& call, const windowsinstall::Installation& rec) {
  base::Result<management::Response> status =
      call(ctx, rec.owner_sid, request(management::Command::kStatus));
  // The service's info must equal the record's before a lease is asked for.
  if (!ok(status) || status->info != rec.info) return base::Fail(ErrInstallationRecoveryRequired);
  // The epoch just reported goes back with the registration, and later with each poll.
  base::Result<management::Response> lease =
      call(ctx, rec.owner_sid, request(management::Command::kRegisterUI, status->epoch));
  // An empty id is refused even in a good reply, since the poll could not compare against it.
  if (!ok(lease) || lease->lease_id.empty()) return base::Fail(ErrInstallationRecoveryRequired);
  return std::pair(status->epoch, lease->lease_id);
}

// The started app and the task that waits for its exit. The task posts the outcome once and
// wakes the hand-off poll; it is stopped and joined when the value goes away.
class AppWaiter {
 public:
  // Two contexts with separate jobs: stop_ ends the thread's wait, exited_ tells the poll that the
  // wait is over. The thread starts in the body, when the mutex and outcome it uses already exist.
  AppWaiter(const base::Context& ctx, process::Process app)
      : app_(std::move(app)), stop_(base::WithCancel(ctx)), exited_(base::WithCancel(ctx)) {
    thread_ = std::thread([this] {
      base::Result<int> code = app_.Wait(stop_.ctx);
      // A cancelled wait is not an exit: nothing is posted, and the poll reports the context's
      // error instead.
      if (!code && stop_.ctx.Done()) return;
      {
        std::lock_guard lock(mu_);
        // Exit code 0 stores an empty error, which still fills the optional, so "ended well"
        // differs from "still running". Code 3 would store ExitErr(3).
        outcome_ = !code ? code.error() : *code == 0 ? base::Error() : process::ExitErr(*code);
      }
      // Raised only after the outcome is stored, so a poll woken by it finds the outcome there.
      exited_.cancel();
    });
  }
  ~AppWaiter() {
    // Without this the join would last as long as the app runs, which after a good hand-off is
    // long after the launcher should be gone.
    stop_.cancel();
    thread_.join();
    exited_.cancel();
  }
  AppWaiter(const AppWaiter&) = delete;
  AppWaiter& operator=(const AppWaiter&) = delete;

  // Ends when the app has exited (or the launch's context ended).
  const base::Context& exited() const { return exited_.ctx; }
  std::optional<base::Error> outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  process::Process app_;
  base::WithCancelResult stop_;
  base::WithCancelResult exited_;
  mutable std::mutex mu_;  // over outcome_
  std::optional<base::Error> outcome_;
  std::thread thread_;
};

// Polls "status" with the launcher's lease every kHandoffPoll until another lease has taken it
// over (success), the app has exited (its outcome) or ctx ends (its error). Failed polls and other
// replies only mean another poll.
base::Error awaitHandoff(const base::Context& ctx, const AppWaiter& app, const ManagementCall& call,
                         const std::string& owner, const std::string& epoch,
                         const std::string& lease, base::Clock& clock) {
  while (true) {
    (void)clock.Sleep(app.exited(), kHandoffPoll);
    // The sleep's result is dropped because these two checks tell why it ended. The outcome comes
    // first, so an app that exits with 0 before any take-over still ends the launch as a success.
    if (std::optional<base::Error> outcome = app.outcome()) return *outcome;
    if (ctx.Done()) return ctx.Err();
    base::Result<management::Response> status =
        call(ctx, owner, request(management::Command::kStatus, epoch, lease));
    // With the launcher's lease "a", a reply naming "a" or no lease means another round, and "b"
    // means the app has registered its own.
    if (ok(status) && !status->lease_id.empty() && status->lease_id != lease) return {};
  }
}

// Opens the app as the active release's authentic "QuiloApp.exe" and starts it from that very
// descriptor with the lease, in its own folder.
base::Result<process::Process> startApp(const std::string& image, const std::string& folder,
                                        const std::string& lease,
                                        const windowsinstall::Layout& layout,
                                        const update::TrustPolicy& policy) {
  base::Result<base::UniqueFd> fd =
      windowsinstall::OpenAuthenticatedImage(image, windowsinstall::kAppImage, "", layout, policy);
  if (!fd) return base::Fail(fd.error());
  process::SpawnOptions spawn;
  // The path is only the app's argument zero; the program comes from the descriptor.
  spawn.args = {image, std::string(kLeaseOption), lease};
  spawn.working_dir = folder;
  return process::Spawn(fd->get(), spawn);
}

}  // namespace

// Lets go in the reverse of the order taken. It also runs when only the admission was obtained.
void LaunchGate::Close() {
  (void)ui.Close();
  (void)admission.Close();
}

base::Result<management::Response> managementCall(const base::Context& ctx,
                                                  std::string_view owner_sid,
                                                  const management::Request& request,
                                                  const management::DialOptions& dial) {
  base::Result<management::Client> client = management::Dial(ctx, owner_sid, dial);
  if (!client) return base::Fail(client.error());
  // Each call has its own connection, closed before the reply is returned, whether the call worked
  // or not.
  base::Result<management::Response> reply = client->Call(ctx, request);
  (void)client->Close();
  return reply;
}

base::Result<LaunchGate> waitLaunchGate(const base::Context& ctx,
                                        const windowsinstall::Layout& layout, base::Clock& clock) {
  while (true) {
    LaunchGate gate;
    // Admission always comes before the UI gate. Its errors end the wait at once, even the
    // recovery error that is retried for the UI gate.
    base::Result<windowsinstall::GateHandle> admission =
        windowsinstall::AcquireUIAdmission(ctx, layout, clock);
    if (!admission) return base::Fail(admission.error());
    gate.admission = std::move(*admission);
    base::Result<windowsinstall::GateHandle> ui = windowsinstall::AcquireUI(ctx, layout, clock);
    if (ui) {
      gate.ui = std::move(*ui);
      return gate;
    }
    // The admission is given back before the pause, so it is not held while nothing can proceed,
    // and the next round takes both anew.
    gate.Close();
    // Only a pending transaction is worth another try. The number of tries has no limit; ctx is
    // what ends them.
    if (ui.error() != ErrInstallationRecoveryRequired) return base::Fail(ui.error());
    // A transaction is pending: maintenance runs or must recover first.
    if (base::Error err = clock.Sleep(ctx, kLaunchGateRetry)) return base::Fail(err);
  }
}

base::Result<std::string> activeUIPath(std::string_view user_sid,
                                       const windowsinstall::Layout& layout,
                                       const windowsinstall::Installation& record) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  // An invalid record and a user who is not the owner give the same error.
  if (record.Validate() || record.owner_sid != user_sid) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> release = layout.ReleasePath(record.active_release_id);
  if (!release) return base::Fail(release.error());
  return base::JoinPath(*release, windowsinstall::kAppImage);
}

base::Error LaunchUI(const base::Context& ctx, const windowsinstall::Layout& layout,
                     const Options& options) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  // Chosen once, so the lease and the later polls go through the same call.
  const ManagementCall call =
      options.call
          ? options.call
          : ManagementCall([dial = options.dial](const base::Context& c, std::string_view owner,
                                                 const management::Request& r) {
              return managementCall(c, owner, r, dial);
            });
  // Comes before the gate, so a privileged launcher is turned away without holding anything.
  base::Result<std::string> user = ordinaryUser(options.pid);
  if (!user) return user.error();
  base::Result<LaunchGate> gate = waitLaunchGate(ctx, layout, clock);
  if (!gate) return gate.error();
  // Read only once the gate is held, and the gate lives until this function returns, so it spans
  // the proof, the start and the hand-off.
  base::Result<windowsinstall::Installation> record = windowsinstall::ReadInstallation(layout);
  if (!record) return record.error();
  base::Result<std::string> app = activeUIPath(*user, layout, *record);
  if (!app) return app.error();
  base::Result<update::TrustPolicy> policy = options.trust ? options.trust() : update::BuildTrust();
  if (!policy) return policy.error();
  // Only the success of this load matters here; the release it returns is not used further.
  base::Result<update::StagedRelease> release =
      windowsinstall::LoadRecordedRelease(ctx, record->active_release_id, layout, *policy);
  if (!release) return release.error();
  if (base::Error err = windowsinstall::AuthenticateImage(
          base::JoinPath(layout.root, windowsinstall::kLauncherImage),
          windowsinstall::kLauncherImage, "", layout, *policy)) {
    return err;
  }
  // Asked for after every other proof but the app's own, so a failed check leaves no lease behind
  // at the service.
  base::Result<std::pair<std::string, std::string>> lease = leaseFor(ctx, call, *record);
  if (!lease) return lease.error();
  base::Result<std::string> folder = layout.ReleasePath(record->active_release_id);
  if (!folder) return folder.error();
  base::Result<process::Process> started = startApp(*app, *folder, lease->second, layout, *policy);
  if (!started) return started.error();
  // Destroyed on return, which stops the watching and joins the thread before the gate is let go.
  AppWaiter waiter(ctx, std::move(*started));
  return awaitHandoff(ctx, waiter, call, record->owner_sid, lease->first, lease->second, clock);
}

base::Error LaunchFromRoot(const base::Context& ctx, const windowsinstall::Layout& layout,
                           const Options& options) {
  base::Result<update::TrustPolicy> policy = options.trust ? options.trust() : update::BuildTrust();
  if (!policy) return policy.error();
  const std::string launcher = base::JoinPath(layout.root, windowsinstall::kLauncherImage);
  base::Result<base::UniqueFd> image = windowsinstall::OpenAuthenticatedImage(
      launcher, windowsinstall::kLauncherImage, "", layout, *policy);
  if (!image) return image.error();
  // The started launcher gets its path and no options, and runs from the descriptor that was
  // authenticated.
  return process::RunToExit(ctx, image->get(), {.args = {launcher}});
}

}  // namespace quilo::handoff
