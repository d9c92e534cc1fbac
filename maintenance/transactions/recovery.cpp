// Finishing, rollback and recovery: the steps that close a transaction in either terminal phase,
// undo one that failed before its commit, and take up a journal that a crash left pending.

#include <filesystem>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/json/json.h"
#include "base/scope_guard.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "maintenance/transactions/manager.h"
#include "maintenance/transactions/release_files.h"

namespace quilo::transactions {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using wi::JournalKind;
using wi::JournalPhase;

namespace {

// Goes both into the journal in memory and into the outcome, so the two carry the same code.
constexpr std::string_view kRollbackFailed = "rollback_failed";

// Quarantines a rollback that could not finish; the journal in memory says so too.
Outcome rollbackFailed(const Manager& manager, const wi::Layout& layout, wi::Journal& journal,
                       const base::Error& cause) {
  // The journal is the caller's own object, so after a failed rollback it reads quarantined and
  // not the phase in which the rollback stopped.
  journal.phase = JournalPhase::kQuarantined;
  journal.error_code = std::string(kRollbackFailed);
  return manager.Failure(layout, journal, kRollbackFailed, cause);
}

// Removes the pending journal; a missing one is an error, as the transaction believed it there.
base::Error removePendingJournal(const wi::Layout& layout) {
  // Checked ahead of the delete, so a path that is refused stays untouched.
  if (base::Error err = wi::NoReparse(layout.journal)) return err;
  std::error_code ec;
  // remove returns false both for a failure and for a missing file, and the second leaves ec
  // clear. ENOENT is filled in for that case, so the caller still gets a proper not-found error.
  if (!fs::remove(fs::path(layout.journal), ec)) {
    return base::OsErr("remove", layout.journal, ec ? ec.value() : ENOENT);
  }
  // Syncing the parent folder makes the removal last through a crash. Without it the journal could
  // come back and Recover would take up a transaction that had already ended.
  base::Result<base::UniqueFd> folder = base::OpenFolder(base::ParentPath(layout.journal));
  if (!folder) return folder.error();
  return base::SyncFile(*folder);
}

// Removes a file of the installation; one already gone is success.
base::Error removeInstalledFile(const std::string& path) {
  if (base::Error err = wi::NoReparse(path)) return err;
  std::error_code ec;
  // The return value is ignored on purpose: false with a clear ec means the file was not there.
  // That lets a rollback which was interrupted after this step run through it again.
  fs::remove(fs::path(path), ec);
  if (ec) return base::OsErr("remove", path, ec.value());
  return {};
}

// The installation the journal's target makes, for telling whether a registration is its own.
wi::Installation targetInstallation(const wi::Journal& journal) {
  // Built from the journal alone, because a crash may have come before the installation record was
  // written. The highest sequence is simply the target's own.
  return wi::Installation{.owner_sid = journal.target_owner_sid,
                          .architecture = journal.target_info.architecture,
                          .active_release_id = journal.target_release_id,
                          .channel = journal.target_info.channel,
                          .highest_committed_seq = journal.target_info.release_seq,
                          .info = journal.target_info};
}

bool legacyRegistration(const wi::Layout& layout, const wi::Journal& journal,
                        const wi::SCMConfig& config) {
  // The legacy part is tested before it is used; a migration journal without one has no earlier
  // registration to recognise.
  return journal.kind == JournalKind::kMigration && journal.legacy &&
         wi::ValidLegacyConfig(journal.legacy->owner_sid, layout, config);
}

// The registration belongs to this transaction: the target's, the previous installation's, or
// while a migration is unfinished the earlier installer's.
bool ownRegistration(const wi::Layout& layout, const wi::Journal& journal,
                     const wi::SCMConfig& config) {
  // A crash can fall before or after the service was reconfigured, so either side of the change
  // counts as ours. A registration that fits none of the three makes Recover stop before it
  // touches the service.
  return wi::ValidOwnConfig(layout, config, targetInstallation(journal)) ||
         (journal.previous && wi::ValidOwnConfig(layout, config, *journal.previous)) ||
         legacyRegistration(layout, journal, config);
}

}  // namespace

// The order is what makes this survive a crash: the terminal copy is written first, then the
// pending journal goes, and last the service operations are told. A crash after the first step
// leaves both files, and Recover starts again from the pending one; the reverse order could lose
// the record altogether.
base::Error Manager::Finish(const base::Context& ctx, const wi::Layout& layout,
                            const wi::Journal& journal) const {
  base::Result<std::string> text = json::Encode(journal);
  if (!text) return text.error();
  // The id becomes part of a file name, so it is checked before a path is made from it.
  if (!base::IsFileSafeId(journal.operation_id)) return wi::ErrInstallationLayout;
  if (base::Error err = wi::AtomicWrite(wi::TerminalPath(layout, journal.operation_id), *text)) {
    return err;
  }
  if (base::Error err = removePendingJournal(layout)) return err;
  // A first install that was rolled back has already deleted its service, so there is nothing left
  // for ops->Finish to address.
  const bool undone_first =
      (journal.kind == JournalKind::kInstall || journal.kind == JournalKind::kMigration) &&
      journal.phase == JournalPhase::kRolledBack;
  if (undone_first) return {};
  // Runs for an update that was rolled back as well as for a committed one. The hook is optional
  // and its result is dropped, so a stale display version does not fail the transaction.
  if (journal.kind == JournalKind::kUpdate && sync_display_version) {
    // The uninstall entry is the setup package's; one it no longer recognises stays as it is.
    (void)sync_display_version(layout);
  }
  return ops->Finish(ctx, journal.operation_id);
}

// Rebuilds the staged release from disk, trusting the journal's digests instead of anything
// remembered from before the crash. Rollback uses it when a repair has left the installed folder
// unprovable.
base::Result<update::StagedRelease> Manager::JournalStage(const base::Context& ctx,
                                                          const wi::Layout& layout,
                                                          const wi::Journal& journal) const {
  if (!base::IsFileSafeId(journal.operation_id)) return base::Fail(wi::ErrInstallationLayout);
  const std::string folder = base::JoinPath(layout.staging, journal.operation_id);
  base::Result<std::string> descriptor =
      wi::ReadBounded(base::JoinPath(folder, "release.json"), wi::kRecordLimit);
  if (!descriptor) return base::Fail(descriptor.error());
  base::Result<std::string> signature =
      wi::ReadBounded(base::JoinPath(folder, "release.sig"), wi::kSignatureLimit);
  if (!signature) return base::Fail(signature.error());
  // Compared on the raw bytes before the descriptor is interpreted, so a stage swapped since the
  // journal was written goes no further.
  if (wi::Digest(*descriptor) != journal.target_descriptor_sha256 ||
      wi::Digest(*signature) != journal.target_signature_sha256) {
    return base::Fail(wi::ErrInstallationSignature);
  }
  base::Result<update::VerifiedRelease> verified =
      update::Verify(*descriptor, *signature, journal.ValidatedTime(), policy, 0);
  if (!verified || !TargetInfoMatches(journal.target_info, verified->release())) {
    return base::Fail(wi::ErrInstallationSignature);
  }
  // Up to here only the descriptor and signature are proven; this step goes through the stage's
  // files.
  return update::VerifyStage(ctx, folder, Verifier(*verified), *verified);
}

// Goes back to the previous installation in a fixed order: prove the old release, stop the
// service, restore launcher, registration and record, start, check health. A step that fails
// before the final Finish quarantines the journal, and the outcome then comes from Failure.
Outcome Manager::Rollback(const base::Context& ctx, wi::Journal& journal,
                          const wi::Layout& layout) const {
  auto quarantine = [&](const base::Error& cause) {
    return rollbackFailed(*this, layout, journal, cause);
  };
  if (!journal.previous) {
    // Undoing a migration needs the earlier installer's side, which this manager does not have.
    if (journal.kind == JournalKind::kMigration) {
      return quarantine(wi::ErrInstallationRecoveryRequired);
    }
    return RollbackInitial(ctx, journal, layout);
  }
  const std::string previous_id = journal.previous->active_release_id;
  const std::string& op = journal.operation_id;

  // The release to go back to, proven again; a repair rebuilds it from its own stage.
  base::Result<update::StagedRelease> recorded = VerifyRecorded(ctx, previous_id, layout);
  // Only a repair may continue without a provable previous release, because its stage can supply
  // the files again. For the other kinds a failed proof ends in quarantine before the service is
  // stopped.
  if (!recorded && journal.kind == JournalKind::kRepair) {
    base::Result<update::StagedRelease> stage = JournalStage(ctx, layout, journal);
    if (!stage) return quarantine(stage.error());
    // The phase is recorded before the service is stopped and files are replaced, so a crash in
    // between is found as a rollback under way.
    if (base::Error err = EnterPhase(layout, journal, JournalPhase::kRollingBack)) {
      return quarantine(err);
    }
    if (base::Error err = ops->StopAndJoinAfterFailure(ctx)) return quarantine(err);
    if (auto copied = CopyRelease(ctx, op, true, layout, *stage); !copied) {
      return quarantine(copied.error());
    }
    // The copy is not taken on faith: the rebuilt folder has to pass the same proof that failed
    // above.
    recorded = VerifyRecorded(ctx, previous_id, layout);
  }
  if (!recorded) return quarantine(recorded.error());
  base::Result<wi::ReleaseReceipt> receipt = wi::ReadReceipt(previous_id, layout);
  // The receipt must be the one the journal saved at the start. A folder that is consistent in
  // itself but carries another receipt is not the installation to return to.
  if (!receipt || *receipt != journal.previous_receipt ||
      recorded->Verified().release().release_id != previous_id) {
    return quarantine(wi::ErrInstallationRecoveryRequired);
  }

  // The service stopped and the launcher the transaction found put back.
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kRollingBack)) {
    return quarantine(err);
  }
  if (base::Error err = ops->StopAndJoinAfterFailure(ctx)) return quarantine(err);
  // Found and checked before anything is replaced, so a missing backup leaves the root launcher as
  // it is.
  base::Result<std::string> launcher = restoredLauncher(journal, layout, recorded->Directory());
  if (!launcher) return quarantine(launcher.error());
  if (base::Error err = ReplaceLauncher(op, *launcher, layout)) return quarantine(err);

  // The registration and the record as they were, and the previous release running again.
  if (base::Error err = ops->Configure(journal.previous_config)) return quarantine(err);
  if (base::Error err = wi::WriteInstallation(layout, *journal.previous)) return quarantine(err);
  if (base::Error err = ops->StartMaintenance(ctx, op)) return quarantine(err);
  if (base::Error err = ops->Health(ctx, previous_id)) return quarantine(err);
  // Written only once the previous release has proven healthy. After a crash before this point
  // Recover still sees an unfinished journal and runs the rollback from the beginning.
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kRolledBack)) {
    return quarantine(err);
  }

  Outcome out{.result = Result{.operation_id = op,
                               .state = "rolled_back",
                               .release_id = previous_id,
                               .rolled_back = true}};
  // The previous release is already running again, so a failure here is reported beside
  // rolled_back and does not quarantine.
  if (base::Error err = Finish(ctx, layout, journal)) {
    out.result.error_code = "admission_release";
    out.error = err;
  }
  return out;
}

// Tries up to three sources for the launcher and accepts only bytes whose digest equals the one in
// the journal, so a wrong or half-written file is never returned.
base::Result<std::string> Manager::restoredLauncher(const wi::Journal& journal,
                                                    const wi::Layout& layout,
                                                    const std::string& previous_folder) const {
  base::Result<std::string> maintenance = MaintenanceFolder(layout, journal.operation_id);
  if (!maintenance) return maintenance;
  // The backup taken before the switch; without it the root launcher, when the switch never
  // reached it.
  base::Result<std::string> bytes =
      wi::ReadBounded(base::JoinPath(*maintenance, wi::kLauncherImage), kLauncherLimit);
  // Only a missing backup leads to the root launcher. Another read error leaves bytes without a
  // value, which the digest check then rejects.
  if (!bytes && base::IsNotExist(bytes.error())) {
    bytes = wi::ReadBounded(base::JoinPath(layout.root, wi::kLauncherImage), kLauncherLimit);
  }
  // Captures bytes by reference, so each call judges whatever was read last.
  const auto matches = [&] {
    return bytes && wi::Digest(*bytes) == journal.previous_launcher_sha256;
  };
  // For a repair the release folder's own launcher is a further source, useful when the root copy
  // is the damaged one. It has to pass the same digest check.
  if (!matches() && journal.kind == JournalKind::kRepair) {
    bytes = wi::ReadBounded(base::JoinPath(previous_folder, wi::kLauncherImage), kLauncherLimit);
  }
  if (!matches()) return base::Fail(wi::ErrInstallationSignature);
  return bytes;
}

// Undoes a first install by deletion, since there is nothing to return to. The service is stopped
// and deleted before its files go, and the pending journal goes last, so an interrupted run can be
// taken up again.
Outcome Manager::RollbackInitial(const base::Context& ctx, wi::Journal& journal,
                                 const wi::Layout& layout) const {
  auto quarantine = [&](const base::Error& cause) {
    return rollbackFailed(*this, layout, journal, cause);
  };
  // Only a first install, made where no service of ours was registered, is undone by deleting.
  if (journal.kind != JournalKind::kInstall || journal.previous_config.exists) {
    return quarantine(wi::ErrInstallationRecoveryRequired);
  }
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kRollingBack)) {
    return quarantine(err);
  }
  if (base::Error err = ops->StopAndJoinAfterFailure(ctx)) return quarantine(err);
  // Deleting the service is essential: where the operation is unavailable, the two errors are
  // joined, so a caller can recognise either. The boot order below is optional, and being
  // unavailable there is accepted.
  if (base::Error err = ops->Delete()) {
    return quarantine(base::Is(err, ErrOperationUnavailable)
                          ? base::Join({wi::ErrInstallationRecoveryRequired, err})
                          : err);
  }
  if (base::Error err = ops->RemoveBootOrder(); err && !base::Is(err, ErrOperationUnavailable)) {
    return quarantine(err);
  }
  if (base::Error err = removeInstalledFile(base::JoinPath(layout.root, wi::kLauncherImage))) {
    return quarantine(err);
  }
  if (base::Error err = removeInstalledFile(layout.installation)) return quarantine(err);
  // The path comes from the layout and not from joining strings, and an id it does not accept
  // stops the deletion.
  base::Result<std::string> folder = layout.ReleasePath(journal.target_release_id);
  if (!folder) return quarantine(folder.error());
  if (base::Error err = RemoveOwnedTree(layout.releases, *folder)) return quarantine(err);
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kRolledBack)) {
    return quarantine(err);
  }
  // Unlike in Rollback, a failure here is quarantined, so rolled_back is reported only when the
  // pending journal is really gone.
  if (base::Error err = Finish(ctx, layout, journal)) return quarantine(err);
  // No release id is set, because no release is left installed.
  return Outcome{.result = Result{.operation_id = journal.operation_id,
                                  .state = "rolled_back",
                                  .rolled_back = true}};
}

// Entry point after a crash: takes the lock, checks that the registered service belongs to this
// transaction, reserves the operation, and then either finishes a commit or rolls back. With no
// pending journal it reports up_to_date and changes nothing.
Outcome Manager::Recover(const base::Context& ctx, const wi::Layout& layout) const {
  Outcome out;
  if (!wi::HasPendingJournal(layout)) {
    out.result.state = "up_to_date";
    return out;
  }
  // A first look, without the lock, only to learn the operation.
  base::Result<wi::Journal> first = wi::ReadJournal(layout);
  // Without a readable journal there is no operation id to lock with and nothing to quarantine, so
  // the file stays as it is and the failure is only reported.
  if (!first) {
    out.result = Result{.state = "failed", .error_code = "recovery_required"};
    out.error = first.error();
    return out;
  }
  base::Result<ReleaseFunc> release = Lock(ctx, layout, first->operation_id);
  if (!release) {
    out.result.state = "failed";
    out.error = release.error();
    return out;
  }
  // Set up before the first return under the lock, so the quarantine and rollback paths release it
  // too.
  base::ScopeGuard unlock([&] { (*release)(); });
  // Another process may have finished the transaction between the first look and the lock.
  if (!wi::HasPendingJournal(layout)) {
    out.result.state = "up_to_date";
    return out;
  }
  // Read again because the first copy may be out of date by now; from here on only this one is
  // used.
  base::Result<wi::Journal> read = wi::ReadJournal(layout);
  if (!read) {
    out.result.state = "failed";
    out.error = read.error();
    return out;
  }
  wi::Journal journal = std::move(*read);
  auto quarantine = [&](std::string_view code, const base::Error& cause) {
    return Failure(layout, journal, code, cause);
  };

  base::Result<wi::SCMConfig> config = ops->ReadConfig();
  if (!config) return quarantine("service_conflict", config.error());
  // Checked before anything is stopped or reconfigured, so a service that belongs to something
  // else is left alone.
  if (config->exists && !ownRegistration(layout, journal, *config)) {
    return quarantine("service_conflict", wi::ErrInstallationLayout);
  }
  // The earlier installer's service knows no reservation.
  if (!legacyRegistration(layout, journal, *config)) {
    if (base::Error err = ops->Reserve(ctx, journal.operation_id, journal.target_release_id)) {
      return quarantine("recovery_busy", err);
    }
  }
  // Every phase other than committed goes back, including a quarantined one and a rollback that
  // was cut short. Each recovery therefore tries again from the first step.
  if (journal.phase != JournalPhase::kCommitted) return Rollback(ctx, journal, layout);
  return finishCommit(ctx, journal, layout);
}

// The journal says committed, but the crash may have come before the transaction was closed.
// Record, release folder and running service are therefore proven once more before it is finished.
Outcome Manager::finishCommit(const base::Context& ctx, wi::Journal& journal,
                              const wi::Layout& layout) const {
  const std::string& target = journal.target_release_id;
  base::Result<wi::Installation> inst = wi::ReadInstallation(layout);
  // The record must name the target as active and carry the same info. A mismatch contradicts the
  // committed phase, so it is quarantined, as neither direction can be justified.
  if (!inst || inst->info != journal.target_info || inst->active_release_id != target) {
    return Failure(layout, journal, "commit_invalid", wi::ErrInstallationRecoveryRequired);
  }
  if (auto recorded = VerifyRecorded(ctx, target, layout); !recorded) {
    return Failure(layout, journal, "commit_invalid", recorded.error());
  }
  // An unhealthy target is not kept in spite of the commit. The outcome is then Rollback's, so a
  // successful return reads rolled_back and does not carry the health error.
  if (base::Error err = ops->Health(ctx, target)) return Rollback(ctx, journal, layout);
  Outcome out{.result = Result{.operation_id = journal.operation_id,
                               .state = "committed",
                               .release_id = target,
                               .committed = true}};
  // The new release is in place and proven: a finish that fails says so beside the commit.
  if (base::Error err = Finish(ctx, layout, journal)) {
    // Committed stays true beside this code: the release is active, and only the closing steps are
    // outstanding.
    out.result.error_code = "admission_release";
    out.error = err;
  }
  return out;
}

}  // namespace quilo::transactions
