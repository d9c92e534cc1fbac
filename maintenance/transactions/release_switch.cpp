// The release switch: from the journal's previous state to its target release, phase by phase.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "base/files.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "maintenance/transactions/manager.h"
#include "maintenance/transactions/release_files.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/scm/scm.h"

namespace quilo::transactions {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using wi::JournalPhase;

namespace {

// An empty folder of its own for a release to be assembled in, readable by every user as the
// release folders are.
base::Error makeAssemblyFolder(const std::string& path) {
  std::error_code ec;
  // create_directory returns false without an error when the folder already exists. That is
  // reported as EEXIST, so a release is never assembled among files already there.
  if (!fs::create_directory(fs::path(path), ec) || ec) {
    return base::OsErr("mkdir", path, ec ? ec.value() : EEXIST);
  }
  // The mode given at creation is cut by the process's umask, so it is set again explicitly.
  fs::permissions(fs::path(path), fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return base::OsErr("chmod", path, ec.value());
  return {};
}

}  // namespace

// Works on a copy and adopts it only once it is written, so the journal in memory never runs ahead
// of the one on disk. If writing kLauncher fails, journal.phase is still kCopying, and that is the
// phase SwitchTarget reports.
base::Error EnterPhase(const wi::Layout& layout, wi::Journal& journal, JournalPhase phase) {
  wi::Journal next = journal;
  next.phase = phase;
  next.error_code.clear();
  if (base::Error err = wi::WriteJournal(layout, next)) return err;
  journal = std::move(next);
  return {};
}

// Base values for a service with no earlier registration. The command line is left unset and
// restart_on_crash is off; SwitchConfig fills in both.
wi::SCMConfig ServiceTemplate() {
  return wi::SCMConfig{.restart_on_crash = false,
                       .exists = true,
                       .service_type = scm::kServiceWin32OwnProcess,
                       .start_type = scm::kAutoStart,
                       .error_control = scm::kErrorControlNormal,
                       .service_start_name = std::string(scm::kLocalSystem),
                       .display_name = "Quilo VPN",
                       .description = "Quilo VPN service",
                       .sid_type = 1,
                       .delayed_auto_start = false};
}

// Starts from the earlier registration when there is one, so a changed start type or description
// survives the switch.
wi::SCMConfig SwitchConfig(const wi::Layout& layout, const wi::Journal& journal) {
  wi::SCMConfig config = journal.previous ? journal.previous_config : ServiceTemplate();
  config.binary_path_name =
      wi::ServiceCommandLine(layout, journal.target_release_id, journal.target_owner_sid);
  config.restart_on_crash = true;
  return config;
}

// Going from sequence 5 to 7, an update records 7 as the highest and the formerly active release
// as the previous one. A repair skips that block: the release it rebuilds must not become its own
// predecessor, and the highest sequence stays as it was.
wi::Installation CommitRecord(const wi::Journal& journal) {
  wi::Installation record;
  if (journal.previous) {
    record = *journal.previous;
  } else {
    record.owner_sid = journal.target_owner_sid;
    record.architecture = journal.target_info.architecture;
    record.channel = journal.target_info.channel;
    record.highest_committed_seq = journal.target_info.release_seq;
  }
  record.info = journal.target_info;
  record.active_release_id = journal.target_release_id;
  if (journal.previous && journal.kind != wi::JournalKind::kRepair) {
    record.previous_release_id = journal.previous->active_release_id;
    record.highest_committed_seq = journal.target_info.release_seq;
  }
  return record;
}

// Assembles the release in ".install-<operation_id>" next to its final place and renames it there
// once it is verified, so the release folder appears complete or not at all. An error leaves the
// assembly folder behind, and the next call with the same operation id clears it.
base::Result<std::string> Manager::CopyRelease(const base::Context& ctx,
                                               std::string_view operation_id, bool repair,
                                               const wi::Layout& layout,
                                               const update::StagedRelease& staged) const {
  const update::VerifiedRelease& verified = staged.Verified();
  base::Result<std::string> folder = layout.ReleasePath(verified.release().release_id);
  if (!folder) return folder;
  base::Result<std::string> maintenance = MaintenanceFolder(layout, operation_id);
  if (!maintenance) return base::Fail(maintenance.error());
  base::Result<bool> exists = fileinfo::EntryExists(*folder);
  const bool present = exists && *exists;
  if (present && !repair) {
    // Left by an earlier attempt: only proven, never copied into.
    base::Result<update::StagedRelease> held =
        update::VerifyStage(ctx, *folder, Verifier(verified), verified);
    if (!held) return base::Fail(held.error());
    return folder;
  }
  const std::string temp = base::JoinPath(layout.releases, ".install-" + std::string(operation_id));
  if (base::Error err = wi::NoReparse(temp)) return base::Fail(err);
  base::Result<bool> left = fileinfo::EntryExists(temp);
  if (!left) return base::Fail(left.error());
  // The leftover has to go first, because makeAssemblyFolder refuses a folder that exists.
  if (*left) {
    if (base::Error err = RemoveOwnedTree(layout.releases, temp)) return base::Fail(err);
  }
  if (base::Error err = makeAssemblyFolder(temp)) return base::Fail(err);
  for (const update::File& file : verified.release().files) {
    if (base::Error err = CopyBounded(ctx, base::JoinPath(staged.Directory(), file.path),
                                      base::JoinPath(temp, file.path), file.size)) {
      return base::Fail(err);
    }
  }
  // The descriptor and its signature come from the verified release in memory and are not read
  // again from the staging folder.
  if (base::Error err = wi::AtomicWrite(base::JoinPath(temp, "release.json"), verified.json())) {
    return base::Fail(err);
  }
  if (base::Error err =
          wi::AtomicWrite(base::JoinPath(temp, "release.sig"), verified.signature())) {
    return base::Fail(err);
  }
  // The copy is proven before the old folder moves, so a bad copy during a repair leaves the
  // present release in place.
  if (auto held = update::VerifyStage(ctx, temp, Verifier(verified), verified); !held) {
    return base::Fail(held.error());
  }
  // A rename cannot put a folder onto one that has entries, so the old release must leave its name
  // before the new one takes it.
  if (present && repair) {
    std::string aside = base::JoinPath(*maintenance, "previous-release");
    if (base::Error err = wi::NoReparse(aside)) return base::Fail(err);
    if (auto made = base::MakeFolders(*maintenance, 0700); !made) return base::Fail(made.error());
    base::Result<bool> taken = fileinfo::EntryExists(aside);
    if (!taken) return base::Fail(taken.error());
    // The first folder set aside under this operation keeps the plain name; later ones get a fresh
    // id, so none is renamed onto it.
    if (*taken) {
      base::Result<std::string> id = wi::NewOperationID();
      if (!id) return base::Fail(id.error());
      aside = base::JoinPath(*maintenance, "repair-retired-" + *id);
    }
    if (base::Error err = AtomicReplace(*folder, aside)) return base::Fail(err);
  }
  if (base::Error err = AtomicReplace(temp, *folder)) return base::Fail(err);
  return folder;
}

// Runs the steps strictly in table order and stops at the first error, which comes back tied to
// the phase the journal held at that moment. Nothing is undone here: the journal and the files
// stay as the failed step left them.
base::Error Manager::SwitchTarget(const base::Context& ctx, wi::Journal& journal,
                                  std::string_view launcher_backup, const wi::Layout& layout,
                                  const update::StagedRelease& staged) const {
  // The journal is captured by reference, so the phase is read when the failure happens. An error
  // before the first step carries the phase the caller passed in.
  auto failed = [&](const base::Error& cause) {
    return wi::TransitionFailed(journal.phase, cause);
  };
  const std::string& op = journal.operation_id;
  // The backup is written before the first phase, so it is on disk before the launcher step can
  // move the launcher. Empty bytes mean there is none to keep.
  if (!launcher_backup.empty()) {
    base::Result<std::string> maintenance = MaintenanceFolder(layout, op);
    if (!maintenance) return failed(maintenance.error());
    if (base::Error err = wi::AtomicWrite(base::JoinPath(*maintenance, wi::kLauncherImage),
                                          launcher_backup, 0600)) {
      return failed(err);
    }
  }

  // Set by the copying step and read by the launcher step, so these two cannot change places.
  std::string folder;
  // One step of the road: its phase written, then its work between its two checkpoints.
  struct Step {
    JournalPhase phase;
    std::string_view before, after;
    std::function<base::Error()> run;
  };
  const Step steps[] = {
      {JournalPhase::kCopying, "before_copy", "after_copy",
       [&]() -> base::Error {
         base::Result<std::string> copied =
             CopyRelease(ctx, op, journal.kind == wi::JournalKind::kRepair, layout, staged);
         if (!copied) return copied.error();
         folder = *copied;
         return {};
       }},
      {JournalPhase::kLauncher, "before_launcher", "after_launcher",
       [&]() -> base::Error {
         // The launcher is read from the release folder that CopyRelease has just verified, not
         // from staging, and its size is capped by kLauncherLimit.
         base::Result<std::string> bytes =
             wi::ReadBounded(base::JoinPath(folder, wi::kLauncherImage), kLauncherLimit);
         if (!bytes) return bytes.error();
         return ReplaceLauncher(op, *bytes, layout);
       }},
      {JournalPhase::kConfiguring, "before_configure", "after_configure",
       [&]() -> base::Error {
         if (base::Error err = ops->Configure(SwitchConfig(layout, journal))) return err;
         // A first install also sets the machine's start order: the filter daemon, then the
         // service manager that starts the service just registered.
         if (journal.kind != wi::JournalKind::kInstall) return {};
         base::Error err = ops->InstallBootOrder();
         // A platform that does not offer the boot order counts as success; other errors still
         // fail the step.
         return base::Is(err, ErrOperationUnavailable) ? base::Error{} : err;
       }},
      {JournalPhase::kStarting, "before_start", "after_start",
       [&] { return ops->StartMaintenance(ctx, op); }},
      {JournalPhase::kChecking, "before_health", "after_health",
       [&]() -> base::Error {
         if (base::Error err = ops->Health(ctx, journal.target_release_id)) return err;
         // This phase is entered inside the step, so a failure at the "after_health" checkpoint is
         // reported under kHealthy and not under kChecking.
         return EnterPhase(layout, journal, JournalPhase::kHealthy);
       }},
      {JournalPhase::kCommitting, "before_commit", "after_commit",
       [&]() -> base::Error {
         // Outside the descriptor's publication window the receipt is refused: nothing commits.
         if (base::Error err =
                 wi::RecordReceipt(journal.ValidatedTime(), layout, staged.Verified())) {
           return err;
         }
         // The installation record is written while the journal still says kCommitting. A stop
         // right after this line therefore leaves the new record beside a journal that is not yet
         // committed.
         return wi::WriteInstallation(layout, CommitRecord(journal));
       }},
  };
  for (const Step& step : steps) {
    // The phase reaches the disk before its work begins, so after an interruption the journal
    // names the step that may be half done.
    if (base::Error err = EnterPhase(layout, journal, step.phase)) return failed(err);
    if (base::Error err = Checkpoint(step.before)) return failed(err);
    if (base::Error err = step.run()) return failed(err);
    if (base::Error err = Checkpoint(step.after)) return failed(err);
  }
  // Finish runs only after kCommitted is on disk, so an error from it comes after the switch
  // itself has been recorded.
  if (base::Error err = EnterPhase(layout, journal, JournalPhase::kCommitted)) return failed(err);
  if (base::Error err = Finish(ctx, layout, journal)) return failed(err);
  return {};
}

}  // namespace quilo::transactions
