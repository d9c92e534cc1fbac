/*
 * Starts the elevated steps of repair and uninstall for the launcher, and runs the maintenance
 * program's uninstall once the launcher itself is privileged. Repair and the uninstall manager
 * share one chain of proof: installation record, trust policy, launcher image, then the active
 * release's maintenance image, whose open descriptor is what gets started. Starting the
 * uninstaller relies on the check in OpenProgramFile instead. waitRun serves both the blocking
 * repair and the watcher thread of UninstallerRun, whose Exited context is of the kind
 * WaitOwnerBridgeOrExit waits on.
 */
#include "launcher/elevation/elevation.h"

#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/uninstall_options.h"
#include "core/winidentity/winidentity.h"
#include "platform/process/process.h"

namespace quilo::elevation {

namespace wi = windowsinstall;

namespace {

// The active release's folder and its authentic maintenance program, open.
struct Maintenance {
  std::string folder;
  // Kept open so that the file started is the one that was authenticated, even if the path is
  // replaced in between.
  base::UniqueFd image;
};

base::Result<Maintenance> authenticMaintenance(const wi::Installation& inst,
                                               const wi::Layout& layout,
                                               const update::TrustPolicy& policy) {
  base::Result<std::string> folder = layout.ReleasePath(inst.active_release_id);
  if (!folder) return base::Fail(folder.error());
  const std::string path = base::JoinPath(*folder, wi::kMaintenanceImage);
  base::Result<base::UniqueFd> image =
      wi::OpenAuthenticatedImage(path, wi::kMaintenanceImage, "", layout, policy);
  if (!image) return base::Fail(image.error());
  return Maintenance{*folder, std::move(*image)};
}

// The installation, its trust and the launcher's own image proven; then the maintenance program.
base::Result<Maintenance> provenMaintenance(const wi::Layout& layout, const Environment& env,
                                            const Self& self) {
  // All of this happens before a program is started, so a failed proof costs the user no consent
  // prompt.
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  if (!inst) return base::Fail(inst.error());
  base::Result<update::TrustPolicy> policy = env.trust();
  if (!policy) return base::Fail(policy.error());
  // The running image is checked under the launcher's name, so a process started from any other
  // file of the release fails here.
  if (base::Error err =
          wi::AuthenticateImage(self.image_path, wi::kLauncherImage, "", layout, *policy)) {
    return base::Fail(err);
  }
  return authenticMaintenance(*inst, layout, *policy);
}

// Waits for an elevated run in steps, looking at ctx between them: its exit code.
base::Result<int> waitRun(const base::Context& ctx, shellenv::AdminRun& run) {
  while (true) {
    base::Result<int> code = run.Wait(kWaitStep);
    // A timeout only means another look at ctx. The result is tested first, so a run that ended
    // within the step reports its own end even if ctx ended too.
    if (code || !base::Is(code.error(), process::ErrWaitTimeout)) return code;
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
}

}  // namespace

Environment SystemEnvironment(shellenv::Elevation& elevation) {
  Environment env;
  env.trust = [] { return update::BuildTrust(); };
  env.self = []() -> base::Result<Self> {
    base::Result<winidentity::IdentityRef> id = winidentity::Open(process::CurrentPid());
    if (!id) return base::Fail(id.error());
    // The values are copied out before the identity is closed.
    Self self{(*id)->sid, (*id)->image_path, (*id)->Privileged()};
    (*id)->Close();
    return self;
  };
  // Borrowed, so the elevation must outlive the Environment.
  env.elevation = &elevation;
  return env;
}

base::Error ElevateRepair(const base::Context& ctx, std::string_view operation_id,
                          const wi::Layout& layout, const Environment& env) {
  if (!base::IsFileSafeId(operation_id)) return wi::ErrInstallationLayout;
  base::Result<Self> self = env.self();
  if (!self) return self.error();
  base::Result<Maintenance> maintenance = provenMaintenance(layout, env, *self);
  if (!maintenance) return maintenance.error();
  // The command takes the bare descriptor; maintenance keeps owning it until the wait below is
  // over.
  shellenv::AdminCommand command{maintenance->image.get(),
                                 {"--repair-bootstrap", "--operation", std::string(operation_id)},
                                 maintenance->folder,
                                 true};
  auto run = env.elevation->RunAsAdministrator(command);
  if (!run) return run.error();
  // A start that succeeds without a run counts as not repaired, and must not reach the dereference
  // below.
  if (!*run) return wi::ErrInstallationRecoveryRequired;
  base::Result<int> code = waitRun(ctx, **run);
  if (!code) return code.error();
  return *code == 0 ? base::Error() : wi::ErrInstallationRecoveryRequired;
}

UninstallerRun::UninstallerRun(const base::Context& ctx, std::unique_ptr<shellenv::AdminRun> run) {
  // Built on Background and not on ctx, so it ends only through raise_. As a child of ctx it could
  // end while the watcher is still writing refusal_, and Refusal would race with it.
  base::WithCancelResult exited = base::WithCancel(base::Context::Background());
  exited_ = exited.ctx;
  raise_ = exited.cancel;
  // The uninstaller's exit code is not read: its end is all the launcher waits for.
  base::WithCancelResult watch = base::WithCancel(ctx);
  stop_ = watch.cancel;
  // Started last, because the thread uses this object and the contexts set above.
  watcher_ = std::thread([this, ctx = watch.ctx, run = std::move(run), raise = raise_]() mutable {
    base::Result<int> end = waitRun(ctx, *run);
    // Only a refused consent is kept. A stopped watch or another failed wait also ends exited_,
    // with no refusal.
    if (!end && base::Is(end.error(), shellenv::ErrElevationDeclined)) refusal_ = end.error();
    // Released before the signal, so whoever wakes on Exited finds the run already let go.
    run.reset();
    raise();
  });
}

// Looks at exited_ before touching refusal_; asked too early, it answers "none" even if a refusal
// is on its way.
base::Error UninstallerRun::Refusal() const { return exited_.Done() ? refusal_ : base::Error(); }

UninstallerRun::~UninstallerRun() {
  // Cancel comes before join: the watcher notices at its next wait step, so destruction can block
  // for about 100 ms instead of the uninstaller's whole run.
  stop_();
  if (watcher_.joinable()) watcher_.join();
}

base::Result<std::unique_ptr<UninstallerRun>> ElevateUninstall(const base::Context& ctx,
                                                               std::string_view operation_id,
                                                               const wi::Layout& layout,
                                                               const Environment& env) {
  if (!base::IsFileSafeId(operation_id)) return base::Fail(wi::ErrInstallationLayout);
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  if (!inst) return base::Fail(inst.error());
  // Not a file of any release, so nothing vouches for its bytes: it runs as the administrator
  // only when no one but root can have put it there, and from the descriptor so checked.
  base::Result<base::UniqueFd> image =
      wi::OpenProgramFile(base::JoinPath(layout.root, kUninstallerImage));
  if (!image) return base::Fail(image.error());
  base::Result<Self> self = env.self();
  if (!self) return base::Fail(self.error());
  shellenv::AdminCommand command{
      image->get(), {"/OWNER_OPERATION=" + std::string(operation_id)}, layout.root, false};
  // For another user the argument is left out, not sent as 0.
  if (self->sid == inst->owner_sid) command.args.push_back("/OWNER_MATCH=1");
  auto run = env.elevation->RunAsAdministrator(command);
  if (!run) return base::Fail(run.error());
  if (!*run) return base::Fail(wi::ErrInstallationRecoveryRequired);
  // The descriptor closes on this return, while ctx goes on governing the watch.
  return std::make_unique<UninstallerRun>(ctx, std::move(*run));
}

base::Error WaitOwnerBridgeOrExit(const base::Context& ctx, const BridgeWait& bridge,
                                  const base::Context& exited) {
  if (bridge.done == nullptr) return wi::ErrInstallationLayout;
  // Ends with ctx by itself and with exited through the hook, so a single wait covers all three
  // events.
  base::WithCancelResult either = base::WithCancel(ctx);
  base::AfterHook hook = base::AfterFunc(exited, [cancel = either.cancel] { cancel(); });
  base::Error err = bridge.done->Wait(either.ctx);
  hook.StopAndWait();
  either.cancel();
  if (!err) return {};
  // Asked before ctx: if both have ended, the bridge is still closed and its result returned.
  if (exited.Done()) return bridge.close ? bridge.close() : base::Error();
  return ctx.Err();
}

base::Error RunUninstallManager(const base::Context& ctx, std::string_view operation_id,
                                std::span<const std::string> flags, const wi::Layout& layout,
                                const Environment& env) {
  if (!base::IsFileSafeId(operation_id)) return wi::ErrInstallationLayout;
  // Parsed only as a check; the flags are passed on below in their original form and order.
  if (!wi::ParseUninstallOptions(flags)) return wi::ErrInstallationLayout;
  base::Result<Self> self = env.self();
  if (!self) return self.error();
  if (!self->privileged) return wi::ErrInstallationLayout;
  base::Result<Maintenance> maintenance = provenMaintenance(layout, env, *self);
  if (!maintenance) return maintenance.error();
  process::SpawnOptions options;
  // The path serves as the program's argument zero; what is started is the descriptor.
  options.args = {base::JoinPath(maintenance->folder, wi::kMaintenanceImage), "--uninstall",
                  "--operation", std::string(operation_id)};
  options.args.insert(options.args.end(), flags.begin(), flags.end());
  options.working_dir = maintenance->folder;
  options.new_session = true;
  return process::RunToExit(ctx, maintenance->image.get(), options);
}

}  // namespace quilo::elevation
