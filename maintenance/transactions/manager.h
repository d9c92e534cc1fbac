// The transaction manager: the one value every maintenance transaction runs on, the machine
// operations it drives, the result a transaction reports, and the checks all transactions share.
//
// A Manager bundles the build's trust policy, the machine operations (the service manager and the
// running service, behind MachineOps) and hooks whose defaults are the platform's own behaviour.
// It owns nothing open between calls: every transaction takes the lock and releases it before it
// returns. Failures are windowsinstall's sentinels ("installation_layout",
// "installation_signature", "installation_recovery_required", ...) or the errors of the calls
// below, passed through as they are, so a missing record can be told from an unsafe one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/update/stage.h"
#include "core/update/transport.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"

namespace quilo::transactions {

// The service is in a transitional state, answered the management pipe with a code other than
// "ok", or is not stopped where it must be.
using windowsinstall::ErrInstallationBusy;

// A checkpoint hook stopped the transaction on purpose: nothing is undone, and the pending journal
// is left as it is for a recovery run.
inline const base::Error ErrInstallationInterrupted = base::Error::New("installation_interrupted");

// The most bytes a launcher (Quilo.exe) may have.
inline constexpr size_t kLauncherLimit = 1073741824;
// A rollback's own time limit, the same as a maintenance run's: a stop, start or health wait that
// outlives it fails the rollback instead of keeping a stopped service waiting for ever.
inline constexpr std::chrono::seconds kRollbackLimit{300};

// A machine operation the implementation does not offer (an optional one).
inline const base::Error ErrOperationUnavailable =
    base::Error::New("machine operation not available");

// The operations a transaction changes the machine through, in the order a transaction uses
// them. One implementation serves one transaction on its task; it is not shared between tasks.
class MachineOps {
 public:
  virtual ~MachineOps() = default;

  // At the start: a running service has granted the maintenance reservation of operation_id for
  // release_id; a stopped service last exited without an error code; no service is fine.
  virtual base::Error Reserve(const base::Context& ctx, std::string_view operation_id,
                              std::string_view release_id) = 0;
  // The service is stopped and its process has exited (proven, not assumed); no service is fine.
  virtual base::Error StopAndJoin(const base::Context& ctx) = 0;
  // The current registration; `exists` false when there is no service.
  virtual base::Result<windowsinstall::SCMConfig> ReadConfig() = 0;
  // The registration now equals config (created when missing); "installation_layout" and no
  // change for a configuration that is not the system's own.
  virtual base::Error Configure(const windowsinstall::SCMConfig& config) = 0;
  // The service was started in maintenance mode for operation_id and answers on the management
  // pipe.
  virtual base::Error StartMaintenance(const base::Context& ctx, std::string_view operation_id) = 0;
  // The service of release_id runs and is healthy; a failure names the failed health step.
  virtual base::Error Health(const base::Context& ctx, std::string_view release_id) = 0;
  // After the commit: the running service has ended the maintenance reservation of operation_id.
  virtual base::Error Finish(const base::Context& ctx, std::string_view operation_id) = 0;

  // Optional: removes the stopped service registration (initial rollback, uninstall preflight).
  // ErrOperationUnavailable where the implementation has none.
  virtual base::Error Delete() { return ErrOperationUnavailable; }
  // Optional: the machine's start order (the filter daemon's and the service manager's units) and
  // the TPM access rule, written by a first install once the service is registered.
  // ErrOperationUnavailable where the implementation has none.
  virtual base::Error InstallBootOrder() { return ErrOperationUnavailable; }
  // Optional: removes what InstallBootOrder wrote (the initial rollback); nothing written is
  // success. ErrOperationUnavailable where the implementation has none.
  virtual base::Error RemoveBootOrder() { return ErrOperationUnavailable; }
  // Optional: starts the earlier installer's service again and checks it (migration rollback).
  // ErrOperationUnavailable where the implementation has none.
  virtual base::Error StartLegacyAndHealth(const base::Context& ctx,
                                           const windowsinstall::LegacyProof& proof) {
    (void)ctx;
    (void)proof;
    return ErrOperationUnavailable;
  }
};

// The outcome of one transaction, as the maintenance program prints it.
struct Result {
  std::string operation_id;
  // "committed", "rolled_back", "up_to_date", "uninstall_ready", "failed", or "" (recovery
  // verified a commit but its finishing step failed).
  std::string state;
  std::string release_id;
  std::string error_code;
  bool committed = false;
  bool rolled_back = false;
  std::string diagnostic_code;  // filled by the program only
  friend bool operator==(const Result&, const Result&) = default;
};

// A transaction's result together with the error it returns.
struct Outcome {
  Result result;
  base::Error error;
};

// Releases a held transaction lock (maintenance gate first, then admission).
using ReleaseFunc = std::function<void()>;

struct Manager {
  update::TrustPolicy policy;
  // Unset: the transaction lock refuses ("installation_layout").
  std::shared_ptr<MachineOps> ops;
  // Unset: the system clock.
  std::function<base::Time()> now_hook;
  // Unset: the two gate files.
  std::function<base::Result<ReleaseFunc>(const base::Context&, const windowsinstall::Layout&,
                                          std::string_view operation_id)>
      lock_hook;
  // Unset: windowsinstall::VerifyExecutable.
  std::function<base::Error(const std::string& path, const update::File&,
                            const update::VerifiedRelease&)>
      verify_file;
  // The identity a release folder's programs report. Unset: the lock refuses.
  std::function<base::Result<releaseinfo::Info>(const base::Context&, const std::string& folder)>
      probe;
  // Unset: no checkpoints.
  std::function<base::Error(std::string_view boundary)> checkpoint_hook;
  // Unset: PlatformSpace.
  std::function<base::Error(const std::string& path, int64_t bytes)> check_space;
  // Used by migration only.
  std::function<base::Result<windowsinstall::LegacyProof>(const windowsinstall::Layout&,
                                                          const windowsinstall::SCMConfig&)>
      legacy_inspect;
  std::function<base::Error(const base::Context&, const windowsinstall::Layout&,
                            const windowsinstall::LegacyProof&)>
      legacy_close_ui;
  // Unset: not called.
  std::function<base::Error(const windowsinstall::Layout&)> sync_display_version;
  // The clock of the rollback's time limit. Unset: the real clock.
  base::Clock* clock = nullptr;
  // The uninstall preflight's check that a folder may be deleted as it is (no link, nothing but
  // folders and regular files, a missing folder passes). Unset: ownerclient::ValidateDeletionTree.
  std::function<base::Error(const std::string& root)> validate_deletion_tree;

  // The transactions, each under the lock for its whole run.

  // An update (repair false) or a repair of the installed release to the staged one. Everything
  // that can be checked is checked before the machine is touched ("failed", no journal); then the
  // journal is written, the service stopped (a stop not proven quarantines "cleanup_unverified")
  // and the release switched. A failure before the commit is rolled back under a context of its
  // own that ctx does not end, limited to kRollbackLimit; a failure after it is "committed" with
  // "admission_release"; an interruption undoes nothing.
  Outcome Apply(const base::Context& ctx, std::string_view operation_id, bool repair,
                const windowsinstall::Layout& layout, const update::StagedRelease& staged) const;
  // Apply as a repair, the operation id being the staged folder's name.
  Outcome Repair(const base::Context& ctx, const windowsinstall::Layout& layout,
                 const update::StagedRelease& staged) const;
  // Takes up a pending journal: a proven commit is finished (rolled back when the new release
  // fails its health check), anything else is rolled back. No pending journal: "up_to_date",
  // without the lock. A journal that cannot be read is "failed" with "recovery_required"; a
  // registration of another release, a refused reservation or a commit that does not hold
  // quarantine ("service_conflict", "recovery_busy", "commit_invalid").
  Outcome Recover(const base::Context& ctx, const windowsinstall::Layout& layout) const;

  // A first install of the staged release for owner_sid onto a machine with no trace of an
  // installation ("installation_recovery_required" otherwise, nothing changed): owner_sid must
  // be a user's ("installation_layout" before any lock); then the lock, the stage verified again,
  // the space, the probe, an "install" journal and the release switch, which also writes the
  // start order. A failure after the journal is undone by the initial rollback, under a context
  // of its own limited to kRollbackLimit, as for an update.
  Outcome install(const base::Context& ctx, std::string_view operation_id,
                  std::string_view owner_sid, const windowsinstall::Layout& layout,
                  const update::StagedRelease& staged) const;
  // Proves the installation intact and its own (its release, the trees below Root and Data, the
  // root launcher, the registration, the receipt), reserves and stops the service, deletes its
  // registration and leaves a pending "uninstall" journal in phase "uninstall_ready". Nothing is
  // changed before the reservation; removes no file.
  Outcome uninstallPreflight(const base::Context& ctx, std::string_view operation_id,
                             const windowsinstall::Layout& layout) const;
  // Fetches the active release again and repairs the installation from it: own_image must be
  // this installation's maintenance program; the recorded descriptor (verified again) names the
  // package, downloaded through client into Data/updates/downloads/<operation_id>, staged into
  // Staging/<operation_id> with every file verified, then Repair. A failure before Repair has an
  // empty result.
  Outcome RepairInstalled(const base::Context& ctx, std::string_view operation_id,
                          const windowsinstall::Layout& layout, const std::string& own_image,
                          const update::UpdateClient& client) const;

  // The steps the transactions share, in the order they run.

  // Moves the installation from the journal's previous state to its target: the launcher backup
  // (when given), then the phases "copying" to "committed", each written before its step, with
  // the checkpoints around each step, and last Finish. Every error is a TransitionFailed of the
  // journal's phase on return; a phase that could not be written is not the journal's phase.
  base::Error SwitchTarget(const base::Context& ctx, windowsinstall::Journal& journal,
                           std::string_view launcher_backup, const windowsinstall::Layout& layout,
                           const update::StagedRelease& staged) const;
  // Puts the staged release into its release folder and returns that folder. An existing folder
  // is only verified, except for a repair, which always rebuilds it and moves the old one aside
  // into the operation's maintenance folder. The copy is assembled in Releases/.install-<op> and
  // verified before it is moved into place.
  base::Result<std::string> CopyRelease(const base::Context& ctx, std::string_view operation_id,
                                        bool repair, const windowsinstall::Layout& layout,
                                        const update::StagedRelease& staged) const;
  // Closes a transaction in "committed" or "rolled_back": the terminal record, the pending journal
  // removed (a missing one is an error), the display version after an update (its error
  // ignored), then ops' Finish, except after undoing a first install or a migration.
  base::Error Finish(const base::Context& ctx, const windowsinstall::Layout& layout,
                     const windowsinstall::Journal& journal) const;
  // The stage of the journal's own operation, proven again against the journal's digests and
  // target identity ("installation_signature"), then its folder verified.
  base::Result<update::StagedRelease> JournalStage(const base::Context& ctx,
                                                   const windowsinstall::Layout& layout,
                                                   const windowsinstall::Journal& journal) const;
  // Undoes a transaction from any phase: the previous release verified again (a repair rebuilds
  // it from its stage when it does not verify), the service stopped, the launcher, the
  // registration and the installation record put back, the service started and checked. Without
  // a previous installation it is RollbackInitial. The first failing step quarantines
  // "rollback_failed"; a failing Finish is "rolled_back" with "admission_release".
  Outcome Rollback(const base::Context& ctx, windowsinstall::Journal& journal,
                   const windowsinstall::Layout& layout) const;
  // Undoes a first install: the service deleted, the root launcher, the installation record and
  // the target release folder removed. Any failure, Finish's included, quarantines
  // "rollback_failed".
  Outcome RollbackInitial(const base::Context& ctx, windowsinstall::Journal& journal,
                          const windowsinstall::Layout& layout) const;

  // The hook's time or the system clock, in UTC. Every journal and receipt time comes from here.
  base::Time Now() const;
  // The checkpoint hook's error; success without a hook.
  base::Error Checkpoint(std::string_view name) const;

  // The transaction lock. "installation_layout" before anything is taken for an invalid
  // operation id or layout, or without ops or probe; then the hook's result when set; else the
  // admission lock file made sure of, the admission gate and the maintenance gate, both
  // exclusively (the gates' errors as they are; the admission is closed again when the second
  // fails). The release function closes the maintenance gate, then the admission.
  base::Result<ReleaseFunc> Lock(const base::Context& ctx, const windowsinstall::Layout& layout,
                                 std::string_view operation_id) const;

  // Steps of Rollback and Recover. The launcher bytes to put back: the operation's backup, else
  // the root launcher, else for a repair the previous release's own, whichever matches the digest
  // the journal recorded first ("installation_signature" when none does).
  base::Result<std::string> restoredLauncher(const windowsinstall::Journal& journal,
                                             const windowsinstall::Layout& layout,
                                             const std::string& previous_folder) const;
  // A "committed" journal proven against the installation record and the recorded release
  // ("commit_invalid"), checked for health (rolled back when it fails) and finished.
  Outcome finishCommit(const base::Context& ctx, windowsinstall::Journal& journal,
                       const windowsinstall::Layout& layout) const;
  // The steps of Apply before the journal is written and after it.
  Outcome applyChecked(const base::Context& ctx, std::string_view operation_id, bool repair,
                       const windowsinstall::Layout& layout,
                       const update::StagedRelease& staged) const;
  Outcome applyJournaled(const base::Context& ctx, windowsinstall::Journal& journal,
                         std::string_view launcher, const windowsinstall::Layout& layout,
                         const update::StagedRelease& staged) const;
  // What a release switch that returned err leaves: "committed"; the failed result untouched for
  // an interruption; "committed" with "admission_release" for a failure after the commit; else
  // the rollback, run under a context that ctx does not end, limited to kRollbackLimit, with err
  // joined to its error.
  Outcome switchOutcome(windowsinstall::Journal& journal, const base::Error& err,
                        const windowsinstall::Layout& layout) const;
  // The steps of install once the machine is known to be fresh.
  Outcome installChecked(const base::Context& ctx, std::string_view operation_id,
                         std::string_view owner_sid, const windowsinstall::Layout& layout,
                         const update::StagedRelease& staged) const;

  // The per-file check of a stage verification: verify_file, or VerifyExecutable.
  update::VerifyFileFunc Verifier(const update::VerifiedRelease& verified) const;

  // Re-verifies an incoming release before it is installed. The staged folder must be
  // Staging/<operation_id> ("installation_layout"). An update or install verifies now above
  // lowest_seq; a repair's descriptor and signature must be the receipt's
  // ("installation_signature") and verify as of the receipt's time without floor. Then the folder
  // must hold exactly that release. Errors of update::Verify and update::VerifyStage unchanged.
  base::Result<update::StagedRelease> VerifyIncoming(const base::Context& ctx,
                                                     std::string_view operation_id,
                                                     uint64_t lowest_seq, bool repair,
                                                     const windowsinstall::Layout& layout,
                                                     const update::StagedRelease& staged) const;

  // Proves that an installed release is still the one committed: its receipt, its stored
  // descriptor and signature ("installation_recovery_required" when their digests differ from the
  // receipt's; "installation_signature" when they no longer verify or name another release), and
  // its folder holding exactly that release.
  base::Result<update::StagedRelease> VerifyRecorded(const base::Context& ctx,
                                                     std::string_view release_id,
                                                     const windowsinstall::Layout& layout) const;

  // Enough free space on Root for the staged release: 16 MiB, the inventory's sizes, and twice
  // the launcher's ("Quilo.exe", exactly) as it is also copied to the root. check_space's error,
  // or PlatformSpace's.
  base::Error CheckSpace(const windowsinstall::Layout& layout,
                         const update::StagedRelease& staged) const;

  // Quarantines the journal: phase "quarantined" with code, written as the pending journal. The
  // result is "failed" with the code; the error is cause joined with the journal write's error,
  // so a quarantine that did not reach the disk is never reported as recorded.
  Outcome Failure(const windowsinstall::Layout& layout, windowsinstall::Journal journal,
                  std::string_view code, const base::Error& cause) const;
};

// The registration of a first installation (first install and migration): own process, automatic
// start, LocalSystem, no crash restart yet and no command line; the release switch fills in both.
windowsinstall::SCMConfig ServiceTemplate();
// The registration the release switch writes: the journal's previous one (the template without a
// previous installation) with the target release's service command line and crash restart on.
windowsinstall::SCMConfig SwitchConfig(const windowsinstall::Layout& layout,
                                       const windowsinstall::Journal& journal);
// The installation record the release switch commits: the previous record (or one made from the
// target identity) naming the target as active; an update also moves the previous active id and
// the highest committed sequence on, a repair keeps both.
windowsinstall::Installation CommitRecord(const windowsinstall::Journal& journal);

// Moves the journal to phase with an empty error code and writes it as the pending journal. When
// the write fails the journal keeps its phase and code, so it always says what the file says.
base::Error EnterPhase(const windowsinstall::Layout& layout, windowsinstall::Journal& journal,
                       windowsinstall::JournalPhase phase);

// The bytes a release needs on Root (see Manager::CheckSpace).
int64_t SpaceNeeded(const update::Release& release);

// Free space of the volume holding path, available to this process, is at least bytes.
// "installation_layout" for a negative amount or too little space; the query's error as it is.
base::Error PlatformSpace(const std::string& path, int64_t bytes);

// The probed identity is valid and equals the descriptor's product, version, file version,
// release sequence, architecture and channel (revision and publisher are not compared).
bool TargetInfoMatches(const releaseinfo::Info& info, const update::Release& release);

// The installation owner's SID: the installation record's, else the pending journal's previous
// record's, else the pending journal's target owner. "installation_layout" when none is found.
base::Result<std::string> InstallationOwner(const windowsinstall::Layout& layout);

}  // namespace quilo::transactions
