/*
 * Checks that the running service program is the one the installation records name: at boot,
 * before crash recovery is configured, after an operation has ended and before a cancel. The
 * checks compare the installation record and the journals with the running program's path and
 * release info. bootMetadata picks the boot mode and the installation that booted, and
 * VerifyBootedRelease uses that pair to find and verify the release descriptor. The later checks
 * of the installation refuse while a journal is pending.
 */
#include "core/desktop/servicehost/release_checks.h"

#include "base/files.h"
#include "base/ids.h"
#include "core/desktop/servicehost/handler.h"
#include "core/desktop/windowsinstall/images.h"
#include "core/desktop/windowsinstall/system.h"

namespace quilo::servicehost {

namespace wi = windowsinstall;

namespace {

// True when the record describes this very program: equal release info, and an executable path
// equal to the service image in the folder of the record's active release. A release id for which
// the layout gives no path counts as no match, not as an error.
bool matchesService(const wi::Installation& r, std::string_view exe_path, const wi::Layout& layout,
                    const releaseinfo::Info& running) {
  base::Result<std::string> folder = layout.ReleasePath(r.ActiveReleaseID);
  return folder && r.Info == running &&
         wi::SamePath(exe_path, *folder + "/" + std::string(wi::kServiceImage));
}

// Puts the journal's target in the form of an installation record, so that matchesService can
// judge target and previous installation alike.
wi::Installation targetOf(const wi::Journal& j) {
  return wi::Installation{j.TargetOwnerSID,     j.TargetInfo.Architecture, j.TargetReleaseID, "",
                          j.TargetInfo.Channel, j.TargetInfo.ReleaseSeq,   j.TargetInfo};
}

}  // namespace

// The mode in the result is empty for a normal start, kColdRecovery when a pending journal cannot
// be read but the record still matches, and the journal's operation id otherwise.
// VerifyBootedRelease branches on these values.
base::Result<BootMetadata> bootMetadata(std::string_view principal, std::string_view exe_path,
                                        const wi::Layout& layout,
                                        const releaseinfo::Info& running) {
  // A failed read is not final yet: with a readable journal, the target or the previous
  // installation can match without the record.
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  if (wi::HasPendingJournal(layout)) {
    base::Result<wi::Journal> journal = wi::ReadJournal(layout);
    if (!journal) {
      if (!record) return base::Fail(journal.error());
      if (record->OwnerSID == principal && matchesService(*record, exe_path, layout, running)) {
        return BootMetadata{std::string(kColdRecovery), *record};
      }
      return base::Fail(wi::ErrInstallationRecoveryRequired);
    }
    if (journal->TargetOwnerSID != principal) return base::Fail(wi::ErrInstallationLayout);
    // The operation id becomes the boot mode, which names folders and files later on.
    if (!base::IsFileSafeId(journal->OperationID))
      return base::Fail(wi::ErrInstallationRecoveryRequired);
    // While a journal is pending, either side may be what booted. Example: the journal leads from
    // release A to B and A's image is running; B is tried first and fails on the path, then A
    // matches, and the result is the operation id with A's record.
    std::vector<wi::Installation> candidates = {targetOf(*journal)};
    if (journal->Previous) candidates.push_back(*journal->Previous);
    for (const wi::Installation& c : candidates) {
      if (matchesService(c, exe_path, layout, running)) {
        return BootMetadata{journal->OperationID, c};
      }
    }
    return base::Fail(wi::ErrInstallationRecoveryRequired);
  }
  if (!record) return base::Fail(record.error());
  if (record->OwnerSID == principal && matchesService(*record, exe_path, layout, running)) {
    return BootMetadata{"", *record};
  }
  return base::Fail(wi::ErrInstallationSignature);
}

base::Result<update::VerifiedRelease> VerifyBootedRelease(const BootMetadata& boot,
                                                          const wi::Layout& layout,
                                                          const update::TrustPolicy& policy) {
  // Neither mode has a journal to rely on, so the descriptor recorded for the active release
  // decides.
  if (boot.mode.empty() || boot.mode == kColdRecovery) {
    return wi::RecordedDescriptor(boot.booted.ActiveReleaseID, layout, policy);
  }
  base::Result<wi::Journal> journal = wi::ReadJournal(layout);
  if (!journal) return base::Fail(journal.error());
  // The previous installation booted. The journal's digests describe the target and do not apply
  // to it.
  if (journal->Previous && boot.booted.ActiveReleaseID == journal->Previous->ActiveReleaseID) {
    return wi::RecordedDescriptor(journal->Previous->ActiveReleaseID, layout, policy);
  }
  base::Result<std::string> folder = layout.ReleasePath(boot.booted.ActiveReleaseID);
  if (!folder) return base::Fail(wi::ErrInstallationSignature);
  // The target's descriptor and signature come from its own folder, with bounded reads, and both
  // must have the digests in the journal before the signature is verified.
  base::Result<std::string> desc = wi::ReadBounded(*folder + "/release.json", wi::kRecordLimit);
  base::Result<std::string> sig = wi::ReadBounded(*folder + "/release.sig", wi::kSignatureLimit);
  if (!desc || !sig || wi::Digest(*desc) != journal->TargetDescriptorSHA256 ||
      wi::Digest(*sig) != journal->TargetSignatureSHA256) {
    return base::Fail(wi::ErrInstallationSignature);
  }
  // The journal's time is used instead of the present clock, so the answer for the same files does
  // not change as time passes between boots.
  return update::Verify(*desc, *sig, journal->ValidatedTime(), policy, 0);
}

base::Error VerifyNativeLibraryOfRelease(std::string_view exe_folder,
                                         const update::VerifiedRelease& verified) {
  // Makes a missing entry fail: without the flag, a release that does not list the library would
  // pass with nothing checked.
  bool listed = false;
  for (const update::File& f : verified.release().files) {
    if (f.path != "libcronet.dll") continue;
    listed = true;
    if (base::Error err =
            wi::VerifyExecutable(std::string(exe_folder) + "/libcronet.dll", f, verified)) {
      return err;
    }
  }
  return listed ? base::Error{} : wi::ErrInstallationSignature;
}

// Turns on restart after a crash, but only once the record, the image and the service manager's
// configuration all describe this process. The service is opened only after the image has been
// authenticated. The single change is the last statement, and it is skipped when restart is
// already on, so the call can be repeated.
base::Error ReconcileServiceCrashRecovery(const base::Context& ctx, std::string_view principal,
                                          bool at_service_start, const wi::Layout& layout,
                                          const update::TrustPolicy& policy,
                                          const releaseinfo::Info& running,
                                          const ProcessFacts& self, scm::Manager& manager) {
  const base::Error recovery = wi::ErrInstallationRecoveryRequired;
  if (layout.Validate() || wi::HasPendingJournal(layout)) return recovery;
  if (!self.system) return wi::ErrInstallationLayout;
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  if (!record) return record.error();
  if (record->OwnerSID != principal || !(record->Info == running)) return recovery;
  base::Result<std::string> folder = layout.ReleasePath(record->ActiveReleaseID);
  if (!folder) return folder.error();
  if (!wi::SamePath(self.exe_path, *folder + "/" + std::string(wi::kServiceImage))) return recovery;
  if (base::Error err =
          wi::AuthenticateImage(self.exe_path, wi::kServiceImage, "", layout, policy)) {
    return err;
  }

  base::Result<scm::Service> service = manager.Open(ctx, kServiceName);
  if (!service) return service.error();
  base::Result<scm::ServiceConfig> config = service->QueryConfig(ctx);
  if (!config) return config.error();
  base::Result<bool> restart = wi::ReadCrashRecovery(ctx, *service);
  if (!restart) return restart.error();
  base::Result<scm::ServiceStatus> status = service->QueryStatus(ctx);
  if (!status) return status.error();

  uint32_t service_pid = status->process_id;
  // During start the manager must report start pending, and the process uses its own pid in place
  // of the reported one. Later the state must be running and the reported pid must be this
  // process.
  if (at_service_start) {
    if (!self.as_service || status->current_state != scm::kStartPending) return recovery;
    service_pid = self.pid;
  } else if (status->current_state != scm::kRunning) {
    return recovery;
  }
  // The command line is compared as a whole, so a service entry for another release or another
  // principal is refused.
  if (config->service_type != scm::kServiceWin32OwnProcess ||
      config->start_type != scm::kAutoStart || config->service_start_name != "LocalSystem" ||
      config->binary_path_name !=
          wi::ServiceCommandLine(layout, record->ActiveReleaseID, principal) ||
      service_pid == 0 || service_pid != self.pid) {
    return recovery;
  }
  if (*restart) return {};
  return wi::ConfigureCrashRecovery(ctx, *service, true);
}

// A "committed" journal must have left its target in the record; with another phase the record
// must equal the previous installation. Example for A to B: committed needs B active with B's info
// and owner, otherwise the record must be A's again. Without a previous installation, an
// uncommitted end is refused.
base::Result<update::VerifiedRelease> VerifyTerminalInstallation(std::string_view operation_id,
                                                                 const wi::Layout& layout,
                                                                 const update::TrustPolicy& policy,
                                                                 const releaseinfo::Info& running) {
  const base::Error recovery = wi::ErrInstallationRecoveryRequired;
  base::Result<wi::Journal> terminal = wi::ReadTerminal(operation_id, layout);
  if (!terminal) return base::Fail(recovery);
  if (wi::HasPendingJournal(layout)) return base::Fail(recovery);
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  if (!record) return base::Fail(record.error());
  if (!(record->Info == running)) return base::Fail(recovery);
  if (terminal->Phase == "committed") {
    if (record->ActiveReleaseID != terminal->TargetReleaseID ||
        !(record->Info == terminal->TargetInfo) || record->OwnerSID != terminal->TargetOwnerSID) {
      return base::Fail(recovery);
    }
  } else if (!terminal->Previous || !(*terminal->Previous == *record)) {
    return base::Fail(recovery);
  }
  return wi::RecordedDescriptor(record->ActiveReleaseID, layout, policy);
}

// An empty error means yes. An unreadable record is reported as recovery required, not with its
// own read error.
base::Error CanCancel(std::string_view principal, std::string_view exe_path,
                      const wi::Layout& layout, const update::TrustPolicy& policy,
                      const releaseinfo::Info& running) {
  if (wi::HasPendingJournal(layout)) return wi::ErrInstallationRecoveryRequired;
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  if (!record || !(record->Info == running) || record->OwnerSID != principal) {
    return wi::ErrInstallationRecoveryRequired;
  }
  return wi::AuthenticateImage(exe_path, wi::kServiceImage, "", layout, policy);
}

}  // namespace quilo::servicehost
