/*
 * These checks tie the running executable to the install records on disk and, in one case, to the
 * service manager's registration. bootMetadata picks the installation that the process belongs to,
 * and VerifyBootedRelease turns that choice into a signed descriptor, against which the native
 * library can then be checked. The remaining checks read the records afresh at each call and
 * compare them with the identity of the running build. A pending journal changes the outcome
 * throughout: booting consults it first, while reconciling, terminal verification and cancelling
 * refuse to go on beside one.
 */
#include "service/servicehost/release_checks.h"

#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "service/servicehost/handler.h"

namespace quilo::servicehost {

namespace wi = windowsinstall;

namespace {

// Both the build identity and the path must agree. For release 5-1.5.0-amd64 the executable has to
// be the service image directly inside that release's folder. A release id for which the layout
// gives no path counts as no match, not as an error.
bool matchesService(const wi::Installation& r, std::string_view exe_path, const wi::Layout& layout,
                    const releaseinfo::Info& running) {
  base::Result<std::string> folder = layout.ReleasePath(r.active_release_id);
  return folder && r.info == running &&
         wi::SamePath(exe_path, *folder + "/" + std::string(wi::kServiceImage));
}

// Gives the journal's target the same shape as a stored record, so that one loop can compare
// target and previous release. Architecture, channel and sequence are copied out of target_info,
// so they cannot disagree with the info field.
wi::Installation targetOf(const wi::Journal& j) {
  return wi::Installation{j.target_owner_sid,     j.target_info.architecture, j.target_release_id, "",
                          j.target_info.channel, j.target_info.release_seq,   j.target_info};
}

}  // namespace

base::Result<BootMetadata> bootMetadata(std::string_view principal, std::string_view exe_path,
                                        const wi::Layout& layout,
                                        const releaseinfo::Info& running) {
  // A failed read is not reported yet. When a readable journal is pending, the journal alone
  // decides and the record is not consulted.
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  if (wi::HasPendingJournal(layout)) {
    base::Result<wi::Journal> journal = wi::ReadJournal(layout);
    if (!journal) {
      // With both unreadable, the journal's error is the one returned. With a readable record,
      // cold recovery still needs the same owner, identity and path as a normal boot.
      if (!record) return base::Fail(journal.error());
      if (record->owner_sid == principal && matchesService(*record, exe_path, layout, running)) {
        return BootMetadata{std::string(kColdRecovery), *record};
      }
      return base::Fail(wi::ErrInstallationRecoveryRequired);
    }
    if (journal->target_owner_sid != principal) return base::Fail(wi::ErrInstallationLayout);
    // The operation id becomes the boot mode, which names folders and files later on.
    if (!base::IsFileSafeId(journal->operation_id)) return base::Fail(wi::ErrInstallationRecoveryRequired);
    // During an update from 5 to 6 either program may be starting. Release 6 matches the target,
    // release 5 matches the previous entry, and release 7 matches neither and ends in recovery
    // required. A journal without a previous installation leaves just the target.
    std::vector<wi::Installation> candidates = {targetOf(*journal)};
    if (journal->previous) candidates.push_back(*journal->previous);
    for (const wi::Installation& c : candidates) {
      if (matchesService(c, exe_path, layout, running)) {
        return BootMetadata{journal->operation_id, c};
      }
    }
    return base::Fail(wi::ErrInstallationRecoveryRequired);
  }
  if (!record) return base::Fail(record.error());
  if (record->owner_sid == principal && matchesService(*record, exe_path, layout, running)) {
    return BootMetadata{"", *record};
  }
  return base::Fail(wi::ErrInstallationSignature);
}

base::Result<update::VerifiedRelease> VerifyBootedRelease(const BootMetadata& boot,
                                                          const wi::Layout& layout,
                                                          const update::TrustPolicy& policy) {
  // These two modes were decided from the installation record. Any other mode is an operation id,
  // and the journal has to be readable again here because BootMetadata does not carry it.
  if (boot.mode.empty() || boot.mode == kColdRecovery) {
    return wi::RecordedDescriptor(boot.booted.active_release_id, layout, policy);
  }
  base::Result<wi::Journal> journal = wi::ReadJournal(layout);
  if (!journal) return base::Fail(journal.error());
  if (journal->previous && boot.booted.active_release_id == journal->previous->active_release_id) {
    return wi::RecordedDescriptor(journal->previous->active_release_id, layout, policy);
  }
  base::Result<std::string> folder = layout.ReleasePath(boot.booted.active_release_id);
  if (!folder) return base::Fail(wi::ErrInstallationSignature);
  base::Result<std::string> desc = wi::ReadBounded(*folder + "/release.json", wi::kRecordLimit);
  base::Result<std::string> sig = wi::ReadBounded(*folder + "/release.sig", wi::kSignatureLimit);
  // Both digests are compared before the descriptor is parsed or its signature verified, so a
  // change of one byte in release.json already ends here. A failed read of either file gives the
  // same error.
  if (!desc || !sig || wi::Digest(*desc) != journal->target_descriptor_sha256 ||
      wi::Digest(*sig) != journal->target_signature_sha256) {
    return base::Fail(wi::ErrInstallationSignature);
  }
  return update::Verify(*desc, *sig, journal->ValidatedTime(), policy, 0);
}

base::Result<base::UniqueFd> OpenNativeLibraryOfRelease(std::string_view exe_folder,
                                                        const update::VerifiedRelease& verified) {
  base::UniqueFd library;
  // The loop does not stop at the first hit: if the library were listed twice, both entries would
  // have to pass and the last opened file would be returned. With no entry, library stays empty
  // and the check below fails.
  for (const update::File& f : verified.release().files) {
    if (f.path != "libcronet.dll") continue;
    base::Result<base::UniqueFd> checked =
        wi::OpenVerifiedExecutable(std::string(exe_folder) + "/libcronet.dll", f, verified);
    if (!checked) return checked;
    library = std::move(*checked);
  }
  if (!library) return base::Fail(wi::ErrInstallationSignature);
  return library;
}

base::Error VerifyNativeLibraryOfRelease(std::string_view exe_folder,
                                         const update::VerifiedRelease& verified) {
  // The opened file is closed again on return, so success describes the file at this moment and
  // hands nothing on for loading.
  base::Result<base::UniqueFd> library = OpenNativeLibraryOfRelease(exe_folder, verified);
  return library ? base::Error{} : library.error();
}

base::Error ReconcileServiceCrashRecovery(const base::Context& ctx, std::string_view principal,
                                          bool at_service_start, const wi::Layout& layout,
                                          const update::TrustPolicy& policy,
                                          const releaseinfo::Info& running,
                                          const ProcessFacts& self, scm::Manager& manager) {
  const base::Error recovery = wi::ErrInstallationRecoveryRequired;
  // An Error converts to true when it holds a failure, so an invalid layout and a pending journal
  // both stop here, before the service manager is asked anything.
  if (layout.Validate() || wi::HasPendingJournal(layout)) return recovery;
  if (!self.system) return wi::ErrInstallationLayout;
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  if (!record) return record.error();
  if (record->owner_sid != principal || !(record->info == running)) return recovery;
  base::Result<std::string> folder = layout.ReleasePath(record->active_release_id);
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
  // There are three outcomes: true means the restart actions are in place, false that they are
  // missing, and an error that they could not be accepted. The error leaves here, so settings that
  // are not ours are not overwritten.
  base::Result<bool> restart = wi::ReadCrashRecovery(ctx, *service);
  if (!restart) return restart.error();
  base::Result<scm::ServiceStatus> status = service->QueryStatus(ctx);
  if (!status) return status.error();

  // At service start the reported process id is not used; being started as a service and the start
  // pending state take its place. Later the reported id must equal our own: a report of 4001 is
  // refused when we run as 4000.
  uint32_t service_pid = status->process_id;
  if (at_service_start) {
    if (!self.as_service || status->current_state != scm::kStartPending) return recovery;
    service_pid = self.pid;
  } else if (status->current_state != scm::kRunning) {
    return recovery;
  }
  // The command line is compared as an exact string, so a difference in letter case alone is
  // refused.
  if (config->service_type != scm::kServiceWin32OwnProcess ||
      config->start_type != scm::kAutoStart || config->service_start_name != "LocalSystem" ||
      config->binary_path_name !=
          wi::ServiceCommandLine(layout, record->active_release_id, principal) ||
      service_pid == 0 || service_pid != self.pid) {
    return recovery;
  }
  // The only write comes last, after every comparison has passed. Repeated calls change nothing
  // once the actions are there.
  if (*restart) return {};
  return wi::ConfigureCrashRecovery(ctx, *service, true);
}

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
  if (!(record->info == running)) return base::Fail(recovery);
  // For an update from 5 to 6, a committed operation must have left 6 in the record. Any other
  // phase requires the record to equal the journal's previous installation, here 5, in full.
  if (terminal->phase == wi::JournalPhase::kCommitted) {
    if (record->active_release_id != terminal->target_release_id ||
        !(record->info == terminal->target_info) || record->owner_sid != terminal->target_owner_sid) {
      return base::Fail(recovery);
    }
  } else if (!terminal->previous || !(*terminal->previous == *record)) {
    return base::Fail(recovery);
  }
  return wi::RecordedDescriptor(record->active_release_id, layout, policy);
}

base::Error CanCancel(std::string_view principal, std::string_view exe_path,
                      const wi::Layout& layout, const update::TrustPolicy& policy,
                      const releaseinfo::Info& running) {
  if (wi::HasPendingJournal(layout)) return wi::ErrInstallationRecoveryRequired;
  base::Result<wi::Installation> record = wi::ReadInstallation(layout);
  // An unreadable record is reported as recovery required too, so the caller does not see the read
  // error. An error from authenticating the image is passed on unchanged.
  if (!record || !(record->info == running) || record->owner_sid != principal) {
    return wi::ErrInstallationRecoveryRequired;
  }
  return wi::AuthenticateImage(exe_path, wi::kServiceImage, "", layout, policy);
}

}  // namespace quilo::servicehost
