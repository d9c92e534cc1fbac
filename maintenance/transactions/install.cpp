// The first install, the uninstall preflight and the repair of the installed release from a
// fresh download: the transactions that begin or end an installation rather than move it on.

#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "base/scope_guard.h"
#include "core/update/download.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/winidentity/winidentity.h"
#include "maintenance/ownerclient/ownerclient.h"
#include "maintenance/transactions/manager.h"
#include "platform/fileinfo/fileinfo.h"

namespace quilo::transactions {

namespace wi = windowsinstall;
using wi::JournalKind;
using wi::JournalPhase;

namespace {

// Reports an error without an error_code and without touching the journal, so a journal that is
// already pending stays in the phase it last reached.
Outcome failedWith(std::string_view operation_id, std::string_view release_id, base::Error err) {
  return Outcome{.result = Result{.operation_id = std::string(operation_id),
                                  .state = "failed",
                                  .release_id = std::string(release_id)},
                 .error = std::move(err)};
}

// No trace of an installation of ours: no pending journal, no installation record, no root
// launcher, no service registration.
base::Error machineFresh(const wi::Layout& layout, MachineOps& ops) {
  if (wi::HasPendingJournal(layout)) return wi::ErrInstallationRecoveryRequired;
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  // Only a definite "does not exist" passes. A readable record refuses, and so does one that is
  // damaged or cannot be opened.
  if (inst || !base::IsNotExist(inst.error())) return wi::ErrInstallationRecoveryRequired;
  base::Result<bool> launcher =
      fileinfo::EntryExists(base::JoinPath(layout.root, wi::kLauncherImage));
  // A lookup that fails counts like a launcher that was found, because absence has not been
  // proven.
  if (!launcher || *launcher) return wi::ErrInstallationRecoveryRequired;
  base::Result<wi::SCMConfig> config = ops.ReadConfig();
  if (!config || config->exists) return wi::ErrInstallationRecoveryRequired;
  return {};
}

}  // namespace

Outcome Manager::install(const base::Context& ctx, std::string_view operation_id,
                         std::string_view owner_sid, const wi::Layout& layout,
                         const update::StagedRelease& staged) const {
  const std::string& release_id = staged.Verified().release().release_id;
  // The owner is checked before the lock is asked for, so a bad one is refused without waiting for
  // another operation.
  if (!winidentity::ValidOwnerSID(owner_sid)) {
    return failedWith(operation_id, release_id, wi::ErrInstallationLayout);
  }
  base::Result<ReleaseFunc> release = Lock(ctx, layout, operation_id);
  if (!release) return failedWith(operation_id, release_id, release.error());
  // The guard holds the lock until installChecked has returned, so the switch and a possible
  // rollback both run under it.
  base::ScopeGuard unlock([&] { (*release)(); });
  return installChecked(ctx, operation_id, owner_sid, layout, staged);
}

// Expects the caller to hold the lock. Each refusal up to WriteJournal leaves no journal behind;
// from then on switchOutcome turns the result of the switch into the outcome.
Outcome Manager::installChecked(const base::Context& ctx, std::string_view operation_id,
                                std::string_view owner_sid, const wi::Layout& layout,
                                const update::StagedRelease& staged) const {
  const std::string& release_id = staged.Verified().release().release_id;
  auto refuse = [&](base::Error err) { return failedWith(operation_id, release_id, err); };
  if (base::Error err = machineFresh(layout, *ops)) return refuse(err);
  // The stage is verified again under the lock, and the later steps use this result. The staged
  // argument then serves only for the release id in refusals.
  base::Result<update::StagedRelease> fresh =
      VerifyIncoming(ctx, operation_id, 0, false, layout, staged);
  if (!fresh) return refuse(fresh.error());
  if (base::Error err = CheckSpace(layout, *fresh)) return refuse(err);
  const update::Release& target = fresh->Verified().release();
  base::Result<releaseinfo::Info> info = probe(ctx, fresh->Directory());
  // The staged program has to answer the probe, and its answer has to match the signed release.
  // Both failures give the same signature error.
  if (!info || !TargetInfoMatches(*info, target)) return refuse(wi::ErrInstallationSignature);

  // The previous fields stay unset because machineFresh found no earlier installation. A rollback
  // therefore has no release to return to and removes what the install added.
  wi::Journal journal{
      .schema_version = 1,
      .operation_id = std::string(operation_id),
      .kind = JournalKind::kInstall,
      .phase = JournalPhase::kPrepared,
      .target_release_id = target.release_id,
      .target_owner_sid = std::string(owner_sid),
      .target_descriptor_sha256 = wi::Digest(fresh->Verified().json()),
      .target_signature_sha256 = wi::Digest(fresh->Verified().signature()),
      .target_info = *info,
      .validated_at = base::FormatRFC3339(Now()),
  };
  // The journal is on disk before the switch changes anything, so an interrupted install is
  // noticed by the next HasPendingJournal.
  if (base::Error err = wi::WriteJournal(layout, journal)) return refuse(err);
  // There is no service yet: nothing to reserve or stop before the switch.
  return switchOutcome(journal, SwitchTarget(ctx, journal, "", layout, *fresh), layout);
}

// Proves that the installation is intact and its own, then reserves, stops and deletes the
// service. It removes no installed files: on success the journal stays pending in kUninstallReady
// for the step that does. The checks before Reserve change nothing, so a refusal there can simply
// be tried again.
Outcome Manager::uninstallPreflight(const base::Context& ctx, std::string_view operation_id,
                                    const wi::Layout& layout) const {
  // Refusals leave the release id empty, even those that come after the active release is known.
  auto refuse = [&](base::Error err) { return failedWith(operation_id, "", std::move(err)); };
  base::Result<ReleaseFunc> release = Lock(ctx, layout, operation_id);
  if (!release) return refuse(release.error());
  base::ScopeGuard unlock([&] { (*release)(); });

  if (wi::HasPendingJournal(layout)) return refuse(wi::ErrInstallationRecoveryRequired);
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  if (!inst) return refuse(inst.error());
  const std::string& active = inst->active_release_id;
  base::Result<update::StagedRelease> recorded = VerifyRecorded(ctx, active, layout);
  if (!recorded) return refuse(recorded.error());
  // Both trees are checked before the service is touched, so an entry that may not be deleted
  // stops the uninstall while the installation still works.
  for (const std::string& tree : {layout.root, layout.data}) {
    base::Error err = validate_deletion_tree ? validate_deletion_tree(tree)
                                             : ownerclient::ValidateDeletionTree(tree);
    if (err) return refuse(err);
  }
  const update::VerifiedRelease& verified = recorded->Verified();
  const update::VerifyFileFunc verify = Verifier(verified);
  std::string launcher_digest;
  for (const update::File& file : verified.release().files) {
    // The launcher at the root is checked against the release's own entry for it. Its digest goes
    // into the journal and stays empty if the release lists no launcher.
    if (file.path != wi::kLauncherImage) continue;
    if (base::Error err = verify(base::JoinPath(layout.root, wi::kLauncherImage), file)) {
      return refuse(err);
    }
    launcher_digest = file.sha256;
  }
  base::Result<wi::SCMConfig> config = ops->ReadConfig();
  if (!config || !wi::ValidOwnConfig(layout, *config, *inst)) {
    return refuse(wi::ErrInstallationLayout);
  }
  // The receipt is read before the reservation, so an unreadable one cannot leave the service
  // reserved.
  base::Result<wi::ReleaseReceipt> receipt = wi::ReadReceipt(active, layout);
  if (!receipt) return refuse(receipt.error());

  // This is the first step that changes the machine's state. If the journal cannot be written
  // afterwards, Finish gives the reservation back, and its own error is dropped in favour of the
  // write error.
  if (base::Error err = ops->Reserve(ctx, operation_id, active)) return refuse(err);
  // An uninstall has no new release: the target is the active one, and validated_at comes from its
  // receipt instead of the clock. The previous fields keep the record, service configuration and
  // receipt as they were before the service is deleted.
  wi::Journal journal{
      .schema_version = 1,
      .operation_id = std::string(operation_id),
      .kind = JournalKind::kUninstall,
      .phase = JournalPhase::kPrepared,
      .target_release_id = active,
      .target_owner_sid = inst->owner_sid,
      .target_descriptor_sha256 = wi::Digest(verified.json()),
      .target_signature_sha256 = wi::Digest(verified.signature()),
      .target_info = inst->info,
      .validated_at = receipt->validated_at,
      .previous = *inst,
      .previous_config = *config,
      .previous_receipt = *receipt,
      .previous_launcher_sha256 = launcher_digest,
  };
  if (base::Error err = wi::WriteJournal(layout, journal)) {
    (void)ops->Finish(ctx, operation_id);
    return refuse(err);
  }
  if (base::Error err = ops->StopAndJoin(ctx)) {
    return Failure(layout, journal, "cleanup_unverified", err);
  }
  // Each phase is written only after its step has succeeded, so the journal never claims more than
  // was done: kStopped follows the stop, kUninstallReady the deletion.
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kStopped)) return refuse(err);
  if (base::Error err = ops->Delete()) {
    // Without a way to delete, the journal waits in "stopped" for a recovery run.
    if (base::Is(err, ErrOperationUnavailable)) return refuse(wi::ErrInstallationLayout);
    return Failure(layout, journal, "service_delete_failed", err);
  }
  // Finish is not called on this path: the service that was reserved has just been deleted.
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kUninstallReady)) {
    return refuse(err);
  }
  return Outcome{.result = Result{.operation_id = std::string(operation_id),
                                  .state = "uninstall_ready",
                                  .release_id = active}};
}

// Fetches the active release again and hands the verified stage to staged_repair, or to Repair
// when that is unset. It takes no lock itself. Its own refusals carry only the error and leave the
// result at its defaults.
Outcome Manager::RepairInstalled(const base::Context& ctx, std::string_view operation_id,
                                 const wi::Layout& layout, const std::string& own_image,
                                 const update::UpdateClient& client,
                                 const StagedRepair& staged_repair) const {
  auto refuse = [](base::Error err) { return Outcome{.error = std::move(err)}; };
  // The id becomes a folder name below both the downloads and the staging folder, so it must be
  // file-safe before a path is built from it.
  if (!base::IsFileSafeId(operation_id)) return refuse(wi::ErrInstallationLayout);
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  if (!inst) return refuse(inst.error());
  // It may run from a damaged tree: only the installation's own maintenance program repairs.
  if (base::Error err =
          wi::AuthenticateImage(own_image, wi::kMaintenanceImage, "", layout, policy)) {
    return refuse(err);
  }
  // The stored descriptor of the active release decides what is downloaded, so a repair brings
  // back the same release and never moves to a newer one.
  base::Result<update::VerifiedRelease> target =
      wi::RecordedDescriptor(inst->active_release_id, layout, policy);
  if (!target) return refuse(target.error());
  const std::string downloads =
      base::JoinPath(base::JoinPath(layout.data, "updates/downloads"), operation_id);
  // The folder is checked for links before the first byte is written into it.
  if (base::Error err = wi::NoReparse(downloads)) return refuse(err);
  base::Result<std::string> zip = update::Download(ctx, &client, downloads, {}, *target);
  if (!zip) return refuse(zip.error());
  base::Result<update::StagedRelease> staged = update::Stage(
      ctx, *zip, base::JoinPath(layout.staging, operation_id), Verifier(*target), *target);
  if (!staged) return refuse(staged.error());
  if (staged_repair) return staged_repair(ctx, *staged);
  return Repair(ctx, layout, *staged);
}

}  // namespace quilo::transactions
