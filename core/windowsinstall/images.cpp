/*
 * Decides whether a release descriptor, a stage folder or a single program file on disk may be
 * used. A descriptor and its signature are read as raw bytes, compared with the digests in a
 * receipt or journal where there is one, and verified as of the time recorded there, or as of now
 * without a record. The verified release then vouches for its files: each is opened once and
 * checked for size, hash and, for an .exe, its signer. OpenAuthenticatedImage works the other way
 * round, from a path back to the release that could have put it there.
 */
#include "core/windowsinstall/images.h"

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/records.h"
#include "platform/authenticode/authenticode.h"
#include "platform/fileinfo/fileinfo.h"

namespace quilo::windowsinstall {

namespace {

base::Time now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// Listed paths use '/': "a/b.exe" gives "b.exe", and a path without a slash is returned whole.
std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Opens the file for the check, refusing a file or folder that anyone but root may change, and a
// path whose file is reached any other way than by the path itself.
base::Result<base::UniqueFd> heldFile(std::string_view path) {
  base::Result<base::UniqueFd> file = OpenProgramFile(path);
  if (!file) return file;
  base::Result<std::string> final_path = fileinfo::FinalPath(file->get());
  if (!final_path) return base::Fail(final_path.error());
  // An exact comparison of text, made on the open file, so the path must already be spelled the
  // way FinalPath reports it.
  if (*final_path != path) return base::Fail(ErrInstallationLayout);
  return file;
}

// Compares whole entries, not just paths, so an entry a caller has altered does not count as
// listed.
bool listed(const update::VerifiedRelease& verified, const update::File& file) {
  for (const update::File& f : verified.release().files) {
    if (f == file) return true;
  }
  return false;
}

// One folder an image may come from, with the evidence to check it by. With a release_id the
// receipt decides, otherwise with a journal the journal does, and with neither the descriptor is
// judged as a new installer's.
struct Candidate {
  std::string folder;
  std::string release_id;          // installed release with a receipt
  std::optional<Journal> journal;  // release of the current operation
};

base::Result<update::VerifiedRelease> candidateRelease(const Candidate& c, const Layout& layout,
                                                       const update::TrustPolicy& policy) {
  if (!c.release_id.empty()) return RecordedDescriptor(c.release_id, layout, policy);
  base::Result<std::string> desc =
      ReadBounded(base::JoinPath(c.folder, "release.json"), kRecordLimit);
  if (!desc) return base::Fail(desc.error());
  base::Result<std::string> sig =
      ReadBounded(base::JoinPath(c.folder, "release.sig"), kSignatureLimit);
  if (!sig) return base::Fail(sig.error());
  if (c.journal) {
    // The digests must match before Verify is asked about a past time with a floor of 0. Those two
    // arguments switch off the checks on age and sequence, so only the exact bytes the operation
    // began with may get that far.
    if (Digest(*desc) != c.journal->target_descriptor_sha256 ||
        Digest(*sig) != c.journal->target_signature_sha256) {
      return base::Fail(ErrInstallationSignature);
    }
    return update::Verify(*desc, *sig, c.journal->ValidatedTime(), policy, 0);
  }
  return VerifyInstallerDescriptor(*desc, *sig, now(), layout, policy);
}

}  // namespace

// Gets the release from the three things an install leaves behind: the receipt, the descriptor and
// the signature. The receipt is read first because it says which bytes to expect and when they
// were verified.
base::Result<update::VerifiedRelease> RecordedDescriptor(std::string_view release_id,
                                                         const Layout& layout,
                                                         const update::TrustPolicy& policy) {
  base::Result<ReleaseReceipt> receipt = ReadReceipt(release_id, layout);
  if (!receipt) return base::Fail(receipt.error());
  base::Result<std::string> folder = layout.ReleasePath(release_id);
  if (!folder) return base::Fail(folder.error());
  base::Result<std::string> desc =
      ReadBounded(base::JoinPath(*folder, "release.json"), kRecordLimit);
  if (!desc) return base::Fail(desc.error());
  base::Result<std::string> sig =
      ReadBounded(base::JoinPath(*folder, "release.sig"), kSignatureLimit);
  if (!sig) return base::Fail(sig.error());
  // The folder and its receipt disagree, which is damage to the installation, hence the recovery
  // error and not a signature error.
  if (Digest(*desc) != receipt->descriptor_sha256 || Digest(*sig) != receipt->signature_sha256) {
    return base::Fail(ErrInstallationRecoveryRequired);
  }
  base::Result<base::Time> at = base::ParseRFC3339(receipt->validated_at);
  if (!at) return base::Fail(ErrInstallationRecoveryRequired);
  // Verified as of the recorded time, so an installed release still loads after its descriptor has
  // expired. The floor is 0 because the release may be older than the highest one committed.
  base::Result<update::VerifiedRelease> verified = update::Verify(*desc, *sig, *at, policy, 0);
  if (!verified)
    return base::Fail(base::Wrap(ErrInstallationSignature, "%w: " + verified.error().Text()));
  // The digests show only that the receipt and the folder agree; the signed id ties them to the
  // release that was asked for.
  if (verified->release().release_id != release_id) return base::Fail(ErrInstallationSignature);
  return verified;
}

namespace {

// Every listed file of a stage or release folder is checked as a program file of `verified`.
update::VerifyFileFunc executableCheck(const update::VerifiedRelease& verified) {
  // Holds a reference, so the release must outlive the returned function. Both callers keep it in
  // a local variable until VerifyStage is done.
  return [&verified](const std::string& path, const update::File& entry) {
    return VerifyExecutable(path, entry, verified);
  };
}

}  // namespace

base::Result<update::StagedRelease> LoadRecordedRelease(const base::Context& ctx,
                                                        std::string_view release_id,
                                                        const Layout& layout,
                                                        const update::TrustPolicy& policy) {
  base::Result<update::VerifiedRelease> verified = RecordedDescriptor(release_id, layout, policy);
  if (!verified) return base::Fail(verified.error());
  base::Result<std::string> folder = layout.ReleasePath(release_id);
  if (!folder) return base::Fail(folder.error());
  // The descriptor was checked above; this goes on to the files of the folder, each through
  // VerifyExecutable.
  return update::VerifyStage(ctx, *folder, executableCheck(*verified), *verified);
}

// Writes the receipt that RecordedDescriptor later relies on. The time is checked here because
// later verifications take it from the receipt instead of the clock.
base::Error RecordReceipt(base::Time at, const Layout& layout,
                          const update::VerifiedRelease& verified) {
  if (!verified.valid() || verified.json().empty() || at.IsZero()) return ErrInstallationSignature;
  base::Result<base::Time> published = base::ParseRFC3339(verified.release().published_at);
  base::Result<base::Time> expires = base::ParseRFC3339(verified.release().expires_at);
  if (!published || !expires) return ErrInstallationSignature;
  base::Result<base::Time> earliest = published->Sub(std::chrono::seconds(300));
  // Allows a clock that runs up to 300 seconds behind the publisher's; the expiry itself is
  // already too late. For a release published at 12:00:00 that expires at 13:00:00, 11:55:00 is
  // accepted, while 11:54:59 and 13:00:00 are refused.
  if (!earliest || at < *earliest || !(at < *expires)) return ErrInstallationSignature;
  const std::string& id = verified.release().release_id;
  if (base::Error err = layout.Validate()) return err;
  // The id becomes part of the receipt's path, so it is checked before ReceiptPath is called.
  if (!base::IsFileSafeId(id)) return ErrInstallationLayout;
  // The digests are taken over the descriptor and signature bytes as they were verified, since
  // readers hash the files without parsing them.
  const ReleaseReceipt receipt{1, id, Digest(verified.json()), Digest(verified.signature()),
                               base::FormatRFC3339(at)};
  base::Result<std::string> text = json::Encode(receipt);
  if (!text) return text.error();
  return AtomicWrite(ReceiptPath(layout, id), *text);
}

// Returns the same descriptor that was checked, so a caller can go on with that file instead of
// opening the path again and perhaps getting another.
base::Result<base::UniqueFd> OpenVerifiedExecutable(std::string_view path, const update::File& file,
                                                    const update::VerifiedRelease& verified) {
  if (!verified.valid() || verified.json().empty() || !listed(verified, file)) {
    return base::Fail(ErrInstallationSignature);
  }
  // Only the last element is compared; that the file lies in the right folder is up to the caller.
  if (base::BaseName(path) != lastElement(file.path)) return base::Fail(ErrInstallationSignature);
  base::Result<base::UniqueFd> fd = heldFile(path);
  if (!fd) return fd;
  base::Result<fileinfo::FileInfo> info = fileinfo::StatFd(fd->get());
  if (!info) return base::Fail(info.error());
  // Spares hashing a file that cannot match. The size is counted again while reading, as the file
  // might change after this.
  if (!info->regular || info->size != file.size) return base::Fail(ErrInstallationSignature);

  base::Sha256Hasher hasher;
  std::string buffer(64 * 1024, '\0');
  uint64_t offset = 0;
  // One byte more than expected, so that a file that has grown is noticed. With a size of 100 the
  // cap is 101, and a longer file ends the loop at offset 101, which is not 100.
  const uint64_t cap = static_cast<uint64_t>(file.size) + 1;
  while (offset < cap) {
    // For a size of 100000 the first read asks for 65536 bytes and the next for the remaining
    // 34465, the extra byte included.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), cap - offset));
    base::Result<size_t> n = fileinfo::ReadAt(fd->get(), buffer.data(), want, offset);
    if (!n) return base::Fail(n.error());
    // End of file. If it comes early, offset stays below the size and the check after the loop
    // fails.
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.data(), *n));
    // Moves on by what was really read, as a read may return less than was asked for.
    offset += *n;
  }
  if (offset != static_cast<uint64_t>(file.size) ||
      base::HexEncode(hasher.Final()) != file.sha256) {
    return base::Fail(ErrInstallationSignature);
  }

  // Lowered first so that ".EXE" counts too. For other files the size and hash are the whole
  // check.
  if (base::AsciiLowered(file.path).ends_with(".exe")) {
    const update::TrustPolicy& policy = verified.policy();
    // Roots set in the policy replace the system's; they are not added to them.
    base::Result<base::RootPool> roots =
        policy.code_signing_roots ? *policy.code_signing_roots : authenticode::SystemRoots();
    if (!roots) return base::Fail(ErrInstallationSignature);
    base::Result<base::Certificate> signer = authenticode::VerifyFd(fd->get(), *roots);
    if (!signer) {
      // A missing signature is accepted for a development release only. A signature that is
      // present but does not verify is refused there as well.
      if (!(verified.Development() && signer.error() == authenticode::ErrNoSignature)) {
        return base::Fail(ErrInstallationSignature);
      }
    } else if (base::Sha256Hex(signer->Der()) != verified.release().publisher_cert_sha256) {
      // Verifying against the roots is not enough: the signer must be the very certificate whose
      // hash the release names.
      return base::Fail(ErrInstallationSignature);
    }
  }
  return fd;
}

// The same check for callers that need only the verdict; the file is closed again on return.
base::Error VerifyExecutable(std::string_view path, const update::File& file,
                             const update::VerifiedRelease& verified) {
  base::Result<base::UniqueFd> fd = OpenVerifiedExecutable(path, file, verified);
  return fd ? base::Error{} : fd.error();
}

// For programs that no release lists: there is no expected size, hash or certificate, so the
// signer's chain and organization name decide. The result is the hex SHA-256 of the signer's
// certificate, by which a caller can tell signers apart.
base::Result<std::string> VerifyMicrosoftExecutable(std::string_view path,
                                                    const base::RootPool& roots) {
  base::Result<base::UniqueFd> fd = heldFile(path);
  if (!fd) return base::Fail(fd.error());
  base::Result<base::Certificate> signer = authenticode::VerifyFd(fd->get(), roots);
  if (!signer) return base::Fail(ErrInstallationSignature);
  bool vendor = false;
  for (const std::string& o : authenticode::SubjectOrganizations(*signer)) {
    // One matching organization is enough when the subject has several, but it must match in full,
    // case included.
    vendor = vendor || o == "Microsoft Corporation";
  }
  if (!vendor) return base::Fail(ErrInstallationSignature);
  return base::Sha256Hex(signer->Der());
}

base::Result<std::string> VerifyMicrosoftExecutable(std::string_view path) {
  base::Result<base::RootPool> roots = authenticode::SystemRoots();
  if (!roots) return base::Fail(ErrInstallationSignature);
  return VerifyMicrosoftExecutable(path, *roots);
}

base::Result<update::VerifiedRelease> VerifyInstallerDescriptor(std::string_view descriptor,
                                                                std::string_view signature,
                                                                base::Time time,
                                                                const Layout& layout,
                                                                const update::TrustPolicy& policy) {
  base::Result<Installation> inst = ReadInstallation(layout);
  // No installation yet is normal and gives a floor of 0. Any other read error stops here, since
  // going on would drop the floor.
  if (!inst && !base::IsNotExist(inst.error())) return base::Fail(inst.error());
  const uint64_t floor = inst ? inst->highest_committed_seq : 0;
  base::Result<update::VerifiedRelease> verified =
      update::Verify(descriptor, signature, time, policy, floor);
  // What follows is a second chance for a descriptor that failed, and it exists only if something
  // is installed.
  if (verified || !inst) return verified;
  base::Result<ReleaseReceipt> receipt = ReadReceipt(inst->active_release_id, layout);
  // Not the bytes of the active release, so the first failure stands and is returned as it was.
  if (!receipt || Digest(descriptor) != receipt->descriptor_sha256 ||
      Digest(signature) != receipt->signature_sha256) {
    return verified;
  }
  base::Result<base::Time> at = base::ParseRFC3339(receipt->validated_at);
  if (!at) return base::Fail(ErrInstallationSignature);
  // Running the installer of the release already in place must work even after that release has
  // expired, so its exact bytes are verified as of the receipt's time.
  base::Result<update::VerifiedRelease> own = update::Verify(descriptor, signature, *at, policy, 0);
  if (!own || own->release().release_id != inst->active_release_id) {
    return base::Fail(ErrInstallationSignature);
  }
  return own;
}

base::Result<update::StagedRelease> VerifiedOperationStage(const base::Context& ctx,
                                                           std::string_view operation_id,
                                                           bool repair_stage, const Layout& layout,
                                                           const update::TrustPolicy& policy) {
  // The id is about to become a folder name under staging, so it is checked before any path is
  // built.
  if (!base::IsFileSafeId(operation_id) || layout.Validate()) {
    return base::Fail(ErrInstallationLayout);
  }
  const std::string folder = base::JoinPath(layout.staging, operation_id);
  base::Result<std::string> desc =
      ReadBounded(base::JoinPath(folder, "release.json"), kRecordLimit);
  if (!desc) return base::Fail(desc.error());
  base::Result<std::string> sig =
      ReadBounded(base::JoinPath(folder, "release.sig"), kSignatureLimit);
  if (!sig) return base::Fail(sig.error());

  base::Result<update::VerifiedRelease> verified;
  base::Result<Installation> inst = ReadInstallation(layout);
  if (!inst) {
    if (!base::IsNotExist(inst.error())) return base::Fail(inst.error());
    verified = update::Verify(*desc, *sig, now(), policy, 0);  // first install
  } else if (repair_stage) {
    // A repair puts back the installed release itself: exactly the bytes its receipt names,
    // checked as of the time they were first verified.
    base::Result<ReleaseReceipt> receipt = ReadReceipt(inst->active_release_id, layout);
    if (!receipt || Digest(*desc) != receipt->descriptor_sha256 ||
        Digest(*sig) != receipt->signature_sha256) {
      return base::Fail(ErrInstallationSignature);
    }
    base::Result<base::Time> at = base::ParseRFC3339(receipt->validated_at);
    if (!at) return base::Fail(ErrInstallationSignature);
    verified = update::Verify(*desc, *sig, *at, policy, 0);
    // A failed verification is left to the common check below, which passes on its own error.
    if (verified && verified->release().release_id != inst->active_release_id) {
      return base::Fail(ErrInstallationSignature);
    }
  } else {
    // An update: judged as of now and against the highest sequence committed so far, not just that
    // of the active release.
    verified = update::Verify(*desc, *sig, now(), policy, inst->highest_committed_seq);
  }
  if (!verified) return base::Fail(verified.error());
  return update::VerifyStage(ctx, folder, executableCheck(*verified), *verified);
}

base::Result<base::UniqueFd> OpenAuthenticatedImage(std::string_view path, std::string_view name,
                                                    std::string_view operation_id,
                                                    const Layout& layout,
                                                    const update::TrustPolicy& policy) {
  // The one failure with its own error. All later ones end as ErrInstallationSignature, whatever
  // the cause.
  if (layout.Validate()) return base::Fail(ErrInstallationLayout);
  if (name != kMaintenanceImage && name != kLauncherImage && name != kAppImage &&
      name != kServiceImage) {
    return base::Fail(ErrInstallationSignature);
  }

  // Collected first and tried in order: the active release, then, for a known operation, the
  // previous release, the target's folder and the stage.
  std::vector<Candidate> candidates;
  // An installation that cannot be read only means one candidate fewer; the operation may still
  // vouch for the image.
  if (base::Result<Installation> inst = ReadInstallation(layout)) {
    if (auto folder = layout.ReleasePath(inst->active_release_id)) {
      candidates.push_back({*folder, inst->active_release_id, std::nullopt});
    }
  }
  // No path is built from an operation id that is not a valid id.
  if (base::IsFileSafeId(operation_id)) {
    std::optional<Journal> journal;
    // The pending journal counts only if it belongs to this operation; otherwise the record of a
    // finished operation with that id is looked for.
    if (base::Result<Journal> pending = ReadJournal(layout);
        pending && pending->operation_id == operation_id) {
      journal = std::move(*pending);
    } else if (base::Result<Journal> terminal = ReadTerminal(operation_id, layout)) {
      journal = std::move(*terminal);
    }
    const std::string stage = base::JoinPath(layout.staging, operation_id);
    if (!journal) {
      // Without a journal there are no digests to compare, so the stage is judged like a new
      // installer.
      candidates.push_back({stage, "", std::nullopt});
    } else {
      if (journal->previous) {
        if (auto folder = layout.ReleasePath(journal->previous->active_release_id)) {
          // Has its own receipt, so it is checked by that and not by the journal.
          candidates.push_back({*folder, journal->previous->active_release_id, std::nullopt});
        }
      }
      if (auto folder = layout.ReleasePath(journal->target_release_id)) {
        // The empty id is deliberate: it makes candidateRelease use the journal's digests, so the
        // target's folder needs no receipt.
        candidates.push_back({*folder, "", journal});
      }
      candidates.push_back({stage, "", journal});
    }
  }

  const std::string root_launcher = base::JoinPath(layout.root, kLauncherImage);
  for (const Candidate& c : candidates) {
    std::string expected = base::JoinPath(c.folder, name);
    // The launcher also lies directly in the root, outside any release folder. For candidates with
    // a receipt that copy is checked against the release's own launcher entry.
    if (!c.release_id.empty() && name == kLauncherImage && SamePath(path, root_launcher)) {
      expected = root_launcher;
    }
    if (!SamePath(expected, path)) continue;
    base::Result<update::VerifiedRelease> verified = candidateRelease(c, layout, policy);
    // Not final: the root launcher, for instance, fits both the active and the previous release,
    // and the next candidate may still verify it.
    if (!verified) continue;
    for (const update::File& f : verified->release().files) {
      if (f.path != name) continue;
      // Opens the path built from the layout rather than the caller's spelling of it, because
      // heldFile wants an exact match.
      if (base::Result<base::UniqueFd> fd = OpenVerifiedExecutable(expected, f, *verified)) {
        return fd;
      }
    }
  }
  return base::Fail(ErrInstallationSignature);
}

base::Error AuthenticateImage(std::string_view path, std::string_view name,
                              std::string_view operation_id, const Layout& layout,
                              const update::TrustPolicy& policy) {
  base::Result<base::UniqueFd> fd =
      OpenAuthenticatedImage(path, name, operation_id, layout, policy);
  return fd ? base::Error{} : fd.error();
}

}  // namespace quilo::windowsinstall
