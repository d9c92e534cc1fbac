/*
 * Supplies the checks and helpers that maintenance transactions share: taking the two gates,
 * proving a staged or an installed release, measuring free space and quarantining a journal. Both
 * release checks end in update::VerifyStage with a per-file check from Verifier; they differ in
 * whether the descriptor comes from the staged bytes or from the installation's records. The
 * methods are const and keep no state in the Manager, so what outlasts a call is the journal on
 * disk and the gates held by the function Lock returns. Hooks that are set replace the platform's
 * own calls.
 */
#include "maintenance/transactions/manager.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "platform/fileinfo/fileinfo.h"

namespace quilo::transactions {

namespace wi = windowsinstall;

namespace {

constexpr int64_t kSpaceReserve = 16 * 1024 * 1024;

// The two gates of a transaction, held until the release function runs.
struct HeldGates {
  // Declared in the order the gates are taken. Members are destroyed in reverse, which matches the
  // order the release function closes them in.
  wi::MaintenanceAdmission admission;
  wi::GateHandle maintenance;
};

// The time a repair's release was first verified, from its receipt.
base::Result<base::Time> receiptTime(const wi::ReleaseReceipt& receipt) {
  base::Result<base::Time> at = base::ParseRFC3339(receipt.validated_at);
  // A time that does not parse is reported as a signature failure, so callers get that sentinel
  // and not the parser's error.
  if (!at) return base::Fail(wi::ErrInstallationSignature);
  return at;
}

}  // namespace

base::Time Manager::Now() const {
  if (now_hook) return now_hook();
  return base::Time::FromSystemClock(std::chrono::system_clock::now());
}

// A default-constructed base::Error is success and tests false, so a caller stops when the
// returned value tests true.
base::Error Manager::Checkpoint(std::string_view name) const {
  return checkpoint_hook ? checkpoint_hook(name) : base::Error{};
}

base::Result<ReleaseFunc> Manager::Lock(const base::Context& ctx, const wi::Layout& layout,
                                        std::string_view operation_id) const {
  // Validate returns an error, so a true value means a bad layout. These tests come before
  // lock_hook, so a hook cannot take the lock for a Manager without ops or probe.
  if (!base::IsFileSafeId(operation_id) || layout.Validate() || !ops || !probe) {
    return base::Fail(wi::ErrInstallationLayout);
  }
  if (lock_hook) return lock_hook(ctx, layout, operation_id);
  // The admission file gets its access rules for the installation's owner. Before a first
  // install records one there is no owner yet: the install laid the file out with its owner.
  if (base::Result<std::string> owner = InstallationOwner(layout)) {
    if (base::Error err = wi::EnsureAdmission(layout, *owner)) return base::Fail(err);
  }
  base::Result<wi::MaintenanceAdmission> admission =
      wi::AcquireMaintenanceAdmission(ctx, layout, operation_id);
  if (!admission) return base::Fail(admission.error());
  base::Result<wi::GateHandle> gate = wi::AcquireMaintenance(ctx, layout, operation_id);
  if (!gate) {
    (void)admission->Close();
    return base::Fail(gate.error());
  }
  // std::function needs a copyable target. The shared pointer lets every copy of the release
  // function refer to the same pair of gates.
  auto held = std::make_shared<HeldGates>(HeldGates{std::move(*admission), std::move(*gate)});
  return ReleaseFunc([held] {
    (void)held->maintenance.Close();
    (void)held->admission.Close();
  });
}

// The hook is copied into the returned function but verified is captured by reference, so the
// release must outlive every use of that function.
update::VerifyFileFunc Manager::Verifier(const update::VerifiedRelease& verified) const {
  auto hook = verify_file;
  return [hook, &verified](const std::string& path, const update::File& entry) {
    return hook ? hook(path, entry, verified) : wi::VerifyExecutable(path, entry, verified);
  };
}

base::Result<update::StagedRelease> Manager::VerifyIncoming(
    const base::Context& ctx, std::string_view operation_id, uint64_t lowest_seq, bool repair,
    const wi::Layout& layout, const update::StagedRelease& staged) const {
  // The id is tested first, so a path is built only from an id that passed.
  if (!base::IsFileSafeId(operation_id) ||
      !wi::SamePath(staged.Directory(), base::JoinPath(layout.staging, operation_id))) {
    return base::Fail(wi::ErrInstallationLayout);
  }
  const update::VerifiedRelease& incoming = staged.Verified();
  base::Time at = Now();
  uint64_t floor = lowest_seq;
  if (repair) {
    base::Result<wi::ReleaseReceipt> receipt =
        wi::ReadReceipt(incoming.release().release_id, layout);
    if (!receipt) return base::Fail(receipt.error());
    // Matching both digests proves these are the very bytes the receipt was written for. Only then
    // may the receipt's time and a floor of 0 replace the current time and lowest_seq below.
    if (wi::Digest(incoming.json()) != receipt->descriptor_sha256 ||
        wi::Digest(incoming.signature()) != receipt->signature_sha256) {
      return base::Fail(wi::ErrInstallationSignature);
    }
    base::Result<base::Time> validated = receiptTime(*receipt);
    if (!validated) return base::Fail(validated.error());
    at = *validated;
    floor = 0;
  }
  // Verification starts again from the raw descriptor and signature, and the folder is then
  // checked against this fresh result, not against the one staged carries.
  base::Result<update::VerifiedRelease> fresh =
      update::Verify(incoming.json(), incoming.signature(), at, policy, floor);
  if (!fresh) return base::Fail(fresh.error());
  return update::VerifyStage(ctx, wi::CleanPath(staged.Directory()), Verifier(*fresh), *fresh);
}

base::Result<update::StagedRelease> Manager::VerifyRecorded(const base::Context& ctx,
                                                            std::string_view release_id,
                                                            const wi::Layout& layout) const {
  // Neither Now nor a sequence floor enters here: the release is judged by its records and its
  // folder alone.
  base::Result<update::VerifiedRelease> recorded =
      wi::RecordedDescriptor(release_id, layout, policy);
  if (!recorded) return base::Fail(recorded.error());
  base::Result<std::string> folder = layout.ReleasePath(release_id);
  if (!folder) return base::Fail(folder.error());
  return update::VerifyStage(ctx, *folder, Verifier(*recorded), *recorded);
}

int64_t SpaceNeeded(const update::Release& release) {
  int64_t need = kSpaceReserve;
  for (const update::File& f : release.files) {
    need += f.size;
    // The launcher needs room twice more: it also goes to the install root.
    if (f.path == wi::kLauncherImage) need += 2 * f.size;
  }
  return need;
}

base::Error Manager::CheckSpace(const wi::Layout& layout,
                                const update::StagedRelease& staged) const {
  const int64_t need = SpaceNeeded(staged.Verified().release());
  if (check_space) return check_space(layout.root, need);
  return PlatformSpace(layout.root, need);
}

// The journal is taken by value, so the caller's copy keeps its earlier phase and code; only the
// written record becomes quarantined.
Outcome Manager::Failure(const wi::Layout& layout, wi::Journal journal, std::string_view code,
                         const base::Error& cause) const {
  journal.phase = wi::JournalPhase::kQuarantined;
  journal.error_code = std::string(code);
  base::Error written = wi::WriteJournal(layout, journal);
  Outcome out;
  out.result = Result{.operation_id = journal.operation_id,
                      .state = "failed",
                      .release_id = journal.target_release_id,
                      .error_code = std::string(code)};
  out.error =
      written ? base::Join({cause, base::Wrap(written, "quarantine not recorded: %w")}) : cause;
  return out;
}

base::Error PlatformSpace(const std::string& path, int64_t bytes) {
  base::Result<uint64_t> free = fileinfo::FreeBytes(path);
  if (!free) return free.error();
  // The sign is tested before the cast, because -1 would turn into the largest uint64_t. Free
  // space exactly equal to bytes is enough.
  if (bytes < 0 || *free < static_cast<uint64_t>(bytes)) return wi::ErrInstallationLayout;
  return {};
}

bool TargetInfoMatches(const releaseinfo::Info& info, const update::Release& release) {
  if (releaseinfo::Validate(info)) return false;
  return info.product == release.product && info.version == release.version &&
         info.file_version == release.file_version && info.release_seq == release.release_seq &&
         info.architecture == release.architecture && info.channel == release.channel;
}

base::Result<std::string> InstallationOwner(const wi::Layout& layout) {
  // A record that cannot be read and one with an empty SID are treated alike: both fall through to
  // the journal, and the read error is dropped.
  if (base::Result<wi::Installation> inst = wi::ReadInstallation(layout)) {
    if (!inst->owner_sid.empty()) return inst->owner_sid;
  }
  if (base::Result<wi::Journal> journal = wi::ReadJournal(layout)) {
    if (journal->previous && !journal->previous->owner_sid.empty()) {
      return journal->previous->owner_sid;
    }
    if (!journal->target_owner_sid.empty()) return journal->target_owner_sid;
  }
  return base::Fail(wi::ErrInstallationLayout);
}

}  // namespace quilo::transactions
