// Update and repair: every check made before the machine is touched, then the journal, the stop
// of the service and the release switch, rolled back in the same run when it fails.

#include <string>

#include "base/files.h"
#include "base/scope_guard.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "maintenance/transactions/manager.h"

namespace quilo::transactions {

namespace wi = windowsinstall;
using wi::JournalKind;
using wi::JournalPhase;

namespace {

// The result of a transaction that changed nothing it reports.
Outcome failed(std::string_view operation_id, std::string_view release_id, base::Error err) {
  // The views are copied into the result, which may outlive the journal they point into. committed
  // and error_code keep their defaults.
  return Outcome{.result = Result{.operation_id = std::string(operation_id),
                                  .state = "failed",
                                  .release_id = std::string(release_id)},
                 .error = std::move(err)};
}

// The installed launcher is the recorded release's own.
bool launcherRecorded(const update::StagedRelease& recorded, std::string_view launcher) {
  // Only a listed launcher with another digest counts as a mismatch; a release that lists no
  // launcher passes.
  const std::string digest = wi::Digest(launcher);
  for (const update::File& file : recorded.Verified().release().files) {
    if (file.path == wi::kLauncherImage && file.sha256 != digest) return false;
  }
  return true;
}

}  // namespace

Outcome Manager::Repair(const base::Context& ctx, const wi::Layout& layout,
                        const update::StagedRelease& staged) const {
  // A repair is given no operation id, so the name of the staging folder serves as one: a release
  // staged in a folder named op1 runs as operation op1.
  const std::string folder = wi::CleanPath(staged.Directory());
  return Apply(ctx, base::BaseName(folder), true, layout, staged);
}

Outcome Manager::Apply(const base::Context& ctx, std::string_view operation_id, bool repair,
                       const wi::Layout& layout, const update::StagedRelease& staged) const {
  const std::string& release_id = staged.Verified().release().release_id;
  base::Result<ReleaseFunc> release = Lock(ctx, layout, operation_id);
  if (!release) return failed(operation_id, release_id, release.error());
  // The lock covers the whole transaction, a rollback included, and is released on each way out.
  base::ScopeGuard unlock([&] { (*release)(); });
  return applyChecked(ctx, operation_id, repair, layout, staged);
}

// Up to Reserve a refusal has nothing to undo. Between Reserve and WriteJournal it must go through
// unreserve. Once the journal is written, applyJournaled decides how a failure ends. A new check
// belongs before Reserve if it can be made there.
Outcome Manager::applyChecked(const base::Context& ctx, std::string_view operation_id, bool repair,
                              const wi::Layout& layout, const update::StagedRelease& staged) const {
  const std::string& release_id = staged.Verified().release().release_id;
  auto refuse = [&](base::Error err) { return failed(operation_id, release_id, std::move(err)); };
  // An unfinished transaction comes first, since its journal describes the state to go back to.
  if (wi::HasPendingJournal(layout)) return refuse(wi::ErrInstallationRecoveryRequired);
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  if (!inst) return refuse(inst.error());
  // From here on the code uses fresh, the release as just verified, and no longer the caller's
  // staged.
  base::Result<update::StagedRelease> fresh =
      VerifyIncoming(ctx, operation_id, inst->highest_committed_seq, repair, layout, staged);
  if (!fresh) return refuse(fresh.error());
  const update::Release& target = fresh->Verified().release();
  // A repair may only put back the release that is already active; another one would be an update
  // that skips an update's rules.
  if (repair && target.release_id != inst->active_release_id) {
    return refuse(wi::ErrInstallationSignature);
  }
  if (base::Error err = CheckSpace(layout, *fresh)) return refuse(err);
  // A repair may find its release damaged: that is what it mends.
  base::Result<update::StagedRelease> recorded =
      VerifyRecorded(ctx, inst->active_release_id, layout);
  if (!recorded && !repair) return refuse(recorded.error());
  base::Result<wi::SCMConfig> config = ops->ReadConfig();
  if (!config) return refuse(config.error());
  if (!wi::ValidOwnConfig(layout, *config, *inst)) return refuse(wi::ErrInstallationLayout);
  base::Result<releaseinfo::Info> info = probe(ctx, fresh->Directory());
  // The staged program must report the same facts as its signed description. A probe that fails is
  // refused with the same error.
  if (!info || !TargetInfoMatches(*info, target)) return refuse(wi::ErrInstallationSignature);
  base::Result<wi::ReleaseReceipt> receipt = wi::ReadReceipt(inst->active_release_id, layout);
  if (!receipt) return refuse(receipt.error());

  if (base::Error err = ops->Reserve(ctx, operation_id, target.release_id)) return refuse(err);
  // From here on the running service holds a reservation; a refusal before the journal ends it.
  auto unreserve = [&](base::Error err) {
    (void)ops->Finish(ctx, operation_id);
    // The result of Finish is dropped, so the caller gets the reason for the refusal itself.
    return refuse(std::move(err));
  };
  // The previous fields are taken before anything changes, and a rollback restores from them. A
  // repair keeps the validation time of the receipt because the release stays the same; an update
  // gets the current time.
  wi::Journal journal{
      .schema_version = 1,
      .operation_id = std::string(operation_id),
      .kind = repair ? JournalKind::kRepair : JournalKind::kUpdate,
      .phase = JournalPhase::kPrepared,
      .target_release_id = target.release_id,
      .target_owner_sid = inst->owner_sid,
      .target_descriptor_sha256 = wi::Digest(fresh->Verified().json()),
      .target_signature_sha256 = wi::Digest(fresh->Verified().signature()),
      .target_info = *info,
      .validated_at = repair ? receipt->validated_at : base::FormatRFC3339(Now()),
      .previous = *inst,
      .previous_config = *config,
      .previous_receipt = *receipt,
  };
  // An update reads the installed launcher. A repair reads the one in the verified staged release,
  // because the installed copy may be the damaged part.
  const std::string launcher_path = repair ? base::JoinPath(fresh->Directory(), wi::kLauncherImage)
                                           : base::JoinPath(layout.root, wi::kLauncherImage);
  base::Result<std::string> launcher = wi::ReadBounded(launcher_path, kLauncherLimit);
  if (!launcher) return unreserve(launcher.error());
  // In a repair whose recorded release could not be verified there is nothing to compare with, so
  // the check is skipped.
  if (recorded && !launcherRecorded(*recorded, *launcher)) {
    return unreserve(wi::ErrInstallationSignature);
  }
  journal.previous_launcher_sha256 = wi::Digest(*launcher);
  if (base::Error err = wi::WriteJournal(layout, journal)) return unreserve(err);
  return applyJournaled(ctx, journal, *launcher, layout, *fresh);
}

Outcome Manager::applyJournaled(const base::Context& ctx, wi::Journal& journal,
                                std::string_view launcher, const wi::Layout& layout,
                                const update::StagedRelease& staged) const {
  const std::string& op = journal.operation_id;
  const std::string& target = journal.target_release_id;
  // A checkpoint that fails returns without a rollback and leaves the journal in place, so the
  // transaction stays pending.
  if (base::Error err = Checkpoint("before_stop")) return failed(op, target, err);
  if (base::Error err = ops->StopAndJoin(ctx)) {
    // A service not proven stopped may still run the old release: nothing is undone blindly.
    return Failure(layout, journal, "cleanup_unverified", err);
  }
  // Recorded only after the stop is proven, so a journal in phase kStopped means that the service
  // had ended.
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kStopped)) {
    return failed(op, target, err);
  }
  if (base::Error err = Checkpoint("after_stop")) return failed(op, target, err);

  // The switch runs first and changes the journal by reference, so switchOutcome sees the phase it
  // reached.
  return switchOutcome(journal, SwitchTarget(ctx, journal, launcher, layout, staged), layout);
}

Outcome Manager::switchOutcome(wi::Journal& journal, const base::Error& err,
                               const wi::Layout& layout) const {
  const std::string& op = journal.operation_id;
  const std::string& target = journal.target_release_id;
  if (!err) {
    return Outcome{
        .result = Result{
            .operation_id = op, .state = "committed", .release_id = target, .committed = true}};
  }
  // Tested before the phase: an interrupted switch is left exactly as it stands, with neither a
  // rollback nor a report of success.
  if (base::Is(err, ErrInstallationInterrupted)) return failed(op, target, err);
  // Past the commit the new release stays, so the result is committed and carries an error as
  // well. Callers have to look at both.
  if (journal.phase == JournalPhase::kCommitted) {
    return Outcome{.result = Result{.operation_id = op,
                                    .state = "committed",
                                    .release_id = target,
                                    .error_code = "admission_release",
                                    .committed = true},
                   .error = err};
  }
  // The rollback runs to its end whatever became of the caller's context, but within a limit of
  // its own, so that one wait that never ends cannot keep a stopped service down for ever.
  auto [rollback_ctx, cancel] = base::WithTimeout(
      base::Context::Background(), clock ? *clock : base::RealClock(), kRollbackLimit);
  Outcome undone = Rollback(rollback_ctx, journal, layout);
  cancel();
  // A rollback that succeeds still returns the error that caused it; if the rollback fails too,
  // both are joined, the cause first.
  undone.error = undone.error ? base::Join({err, undone.error}) : err;
  return undone;
}

}  // namespace quilo::transactions
