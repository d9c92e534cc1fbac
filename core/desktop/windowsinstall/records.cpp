/*
 * Reads, checks and writes the JSON records that describe an install: the installation record, the
 * journal of a running operation, its terminal copy and the release receipts. A read opens the
 * file without following links, checks owner and size on the open descriptor, decodes strictly and
 * then tests the content against the record's own rules. The installation and journal writers
 * apply those rules before encoding, so a record that could not be read back is not stored. Ids
 * and service command lines are rebuilt from their parts and compared with the stored text, which
 * ties the records to each other and to the layout.
 */
#include "core/desktop/windowsinstall/records.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "core/desktop/windowsinstall/fileops.h"
#include "core/desktop/winidentity/winidentity.h"

namespace quilo::windowsinstall {

namespace {

// Carried by every field in the tables below; restart_on_crash and legacy add kOmitEmpty to it.
constexpr json::Flags kField = json::kNullable;

// Exact, case-sensitive match; an empty value matches only if the set lists it.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// Folds A to Z by adding 32 and compares other bytes as they are, so "LOCALSYSTEM" equals
// "LocalSystem" whatever the locale.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Text that does not parse becomes the zero time. Callers test IsZero, so bad text and a genuine
// zero time are refused alike.
base::Time parseTime(std::string_view text) {
  base::Result<base::Time> t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

// Strict reading of a record already read from disk; any fault is `fault`.
template <typename T>
base::Result<T> decode(std::string_view bytes, size_t limit, const base::Error& fault) {
  base::Result<T> rec = json::DecodeStrict<T>(bytes, limit);
  // The parser's own error is dropped for the caller's: layout for the installation record,
  // recovery required for journals and receipts.
  if (!rec) return base::Fail(fault);
  return rec;
}

}  // namespace

// The quoted names are the stored format, so renaming one breaks records already on disk. The
// journal embeds this type as previous, which means a change here alters both files. The table is
// built on the first call and shared afterwards.
const json::Table<Installation>& JsonFields(json::Tag<Installation>) {
  static const json::Table<Installation> table{
      json::Field("owner_sid", &Installation::OwnerSID, kField),
      json::Field("architecture", &Installation::Architecture, kField),
      json::Field("active_release_id", &Installation::ActiveReleaseID, kField),
      json::Field("previous_release_id", &Installation::PreviousReleaseID, kField),
      json::Field("channel", &Installation::Channel, kField),
      json::Field("highest_committed_seq", &Installation::HighestCommittedSeq, kField),
      json::Field("info", &Installation::Info, kField),
  };
  return table;
}

// Stored inside the journal as previous_config. restart_on_crash is left out when empty; the other
// fields are written regardless.
const json::Table<SCMConfig>& JsonFields(json::Tag<SCMConfig>) {
  static const json::Table<SCMConfig> table{
      json::Field("restart_on_crash", &SCMConfig::RestartOnCrash, json::kOmitEmpty | kField),
      json::Field("exists", &SCMConfig::Exists, kField),
      json::Field("service_type", &SCMConfig::ServiceType, kField),
      json::Field("start_type", &SCMConfig::StartType, kField),
      json::Field("error_control", &SCMConfig::ErrorControl, kField),
      json::Field("binary_path_name", &SCMConfig::BinaryPathName, kField),
      json::Field("load_order_group", &SCMConfig::LoadOrderGroup, kField),
      json::Field("tag_id", &SCMConfig::TagID, kField),
      json::Field("dependencies", &SCMConfig::Dependencies, kField),
      json::Field("service_start_name", &SCMConfig::ServiceStartName, kField),
      json::Field("display_name", &SCMConfig::DisplayName, kField),
      json::Field("description", &SCMConfig::Description, kField),
      json::Field("sid_type", &SCMConfig::SidType, kField),
      json::Field("delayed_auto_start", &SCMConfig::DelayedAutoStart, kField),
  };
  return table;
}

// Used for the receipt file of a release and again inside the journal as previous_receipt.
const json::Table<ReleaseReceipt>& JsonFields(json::Tag<ReleaseReceipt>) {
  static const json::Table<ReleaseReceipt> table{
      json::Field("schema_version", &ReleaseReceipt::SchemaVersion, kField),
      json::Field("release_id", &ReleaseReceipt::ReleaseID, kField),
      json::Field("descriptor_sha256", &ReleaseReceipt::DescriptorSHA256, kField),
      json::Field("signature_sha256", &ReleaseReceipt::SignatureSHA256, kField),
      json::Field("validated_at", &ReleaseReceipt::ValidatedAt, kField),
  };
  return table;
}

const json::Table<LegacyFile>& JsonFields(json::Tag<LegacyFile>) {
  static const json::Table<LegacyFile> table{
      json::Field("name", &LegacyFile::Name, kField),
      json::Field("size", &LegacyFile::Size, kField),
      json::Field("sha256", &LegacyFile::SHA256, kField),
  };
  return table;
}

// The order of files carries meaning: LegacyProof::Validate expects fixed names at fixed
// positions.
const json::Table<LegacyProof>& JsonFields(json::Tag<LegacyProof>) {
  static const json::Table<LegacyProof> table{
      json::Field("owner_sid", &LegacyProof::OwnerSID, kField),
      json::Field("architecture", &LegacyProof::Architecture, kField),
      json::Field("files", &LegacyProof::Files, kField),
  };
  return table;
}

// Serves the journal and the terminal record alike. legacy is left out when empty, which suits
// Validate, since it accepts that field for a migration only.
const json::Table<Journal>& JsonFields(json::Tag<Journal>) {
  static const json::Table<Journal> table{
      json::Field("schema_version", &Journal::SchemaVersion, kField),
      json::Field("operation_id", &Journal::OperationID, kField),
      json::Field("kind", &Journal::Kind, kField),
      json::Field("phase", &Journal::Phase, kField),
      json::Field("target_release_id", &Journal::TargetReleaseID, kField),
      json::Field("target_owner_sid", &Journal::TargetOwnerSID, kField),
      json::Field("target_descriptor_sha256", &Journal::TargetDescriptorSHA256, kField),
      json::Field("target_signature_sha256", &Journal::TargetSignatureSHA256, kField),
      json::Field("target_info", &Journal::TargetInfo, kField),
      json::Field("validated_at", &Journal::ValidatedAt, kField),
      json::Field("previous", &Journal::Previous, kField),
      json::Field("previous_config", &Journal::PreviousConfig, kField),
      json::Field("previous_receipt", &Journal::PreviousReceipt, kField),
      json::Field("previous_launcher_sha256", &Journal::PreviousLauncherSHA256, kField),
      json::Field("error_code", &Journal::ErrorCode, kField),
      json::Field("legacy", &Journal::Legacy, json::kOmitEmpty | kField),
  };
  return table;
}

// Number 6, version 1.6.0 and amd64 give 6-1.6.0-amd64. The Validate methods rebuild the id this
// way and compare, so an id cannot disagree with the info stored beside it.
std::string ReleaseIDOf(const releaseinfo::Info& info, std::string_view architecture) {
  return std::to_string(info.ReleaseSeq) + "-" + info.Version + "-" + std::string(architecture);
}

std::string Digest(std::string_view bytes) { return base::Sha256Hex(bytes); }

// Exactly 64 lower-case hex digits, the form Digest produces. Upper-case digits and an empty
// string fail.
bool ReceiptHash(std::string_view text) { return base::IsLowerHex(text, 64); }

// The quotes keep a path with spaces together as one argument. ValidOwnConfig compares the result
// byte for byte with the configured command, so altering even a space here makes existing services
// fail that check.
std::string ServiceCommandLine(const Layout& layout, std::string_view release_id,
                               std::string_view owner_sid) {
  return "\"" + layout.Releases + "/" + std::string(release_id) +
         "/quilo-service.exe\" --principal " + std::string(owner_sid);
}

// Ties the record together: architecture and channel must repeat the info, the active id must be
// the one built from it, and a previous id, if there is one, must differ from the active. The
// highest committed number may exceed the active release: 7 with release 5 active passes, 4 does
// not.
base::Error Installation::Validate() const {
  // releaseinfo::Validate returns an error that is true on failure, hence the negation.
  const bool ok = winidentity::ValidOwnerSID(OwnerSID) && !releaseinfo::Validate(Info) &&
                  Architecture == Info.Architecture && Channel == Info.Channel &&
                  Info.ReleaseSeq <= HighestCommittedSeq &&
                  ActiveReleaseID == ReleaseIDOf(Info, Architecture) &&
                  (PreviousReleaseID.empty() ||
                   (base::IsFileSafeId(PreviousReleaseID) && PreviousReleaseID != ActiveReleaseID));
  return ok ? base::Error{} : ErrInstallationLayout;
}

// Accepts a service that runs the active release for the recorded owner. Account names ignore
// case, but the command line must match exactly. Dependencies, SID type and delayed start are left
// open here, unlike in ValidLegacyConfig.
bool ValidOwnConfig(const Layout& layout, const SCMConfig& c, const Installation& inst) {
  return c.Exists && c.ServiceType == 16 && c.TagID == 0 && c.LoadOrderGroup.empty() &&
         asciiEqualFold(c.ServiceStartName, "LocalSystem") &&
         c.BinaryPathName == ServiceCommandLine(layout, inst.ActiveReleaseID, inst.OwnerSID) &&
         (c.StartType == 2 || c.StartType == 3 || c.StartType == 4) && c.ErrorControl <= 3;
}

// The older arrangement has the service program directly in the install root instead of a release
// folder. This check is the stricter one: dependencies and delayed start must be absent, and the
// SID type must be 0 or 1.
bool ValidLegacyConfig(std::string_view owner_sid, const Layout& layout, const SCMConfig& c) {
  return winidentity::ValidOwnerSID(owner_sid) && c.Exists && c.ServiceType == 16 &&
         (c.StartType == 2 || c.StartType == 3 || c.StartType == 4) && c.ErrorControl <= 3 &&
         asciiEqualFold(c.ServiceStartName, "LocalSystem") && c.TagID == 0 &&
         c.LoadOrderGroup.empty() && c.Dependencies.empty() && !c.DelayedAutoStart &&
         (c.SidType == 0 || c.SidType == 1) &&
         c.BinaryPathName ==
             "\"" + layout.Root + "/quilo-service.exe\" --principal " + std::string(owner_sid);
}

// The three names must appear in exactly this order, because Journal::Validate takes Files[0] as
// the launcher's hash. Sizes run from 1 to 1073741824 bytes, so an empty file is refused.
base::Error LegacyProof::Validate(const Layout& layout, const SCMConfig& config) const {
  static const char* const kNames[] = {"Quilo.exe", "quilo-service.exe", "libcronet.dll"};
  if (!ValidLegacyConfig(OwnerSID, layout, config)) return ErrInstallationRecoveryRequired;
  if (Architecture != "amd64" && Architecture != "arm64") return ErrInstallationRecoveryRequired;
  // Has to come before the loop, which indexes three entries without looking at the size again.
  if (Files.size() != 3) return ErrInstallationRecoveryRequired;
  for (size_t i = 0; i < 3; ++i) {
    if (Files[i].Name != kNames[i] || Files[i].Size < 1 || Files[i].Size > 1073741824 ||
        !ReceiptHash(Files[i].SHA256)) {
      return ErrInstallationRecoveryRequired;
    }
  }
  return {};
}

base::Time Journal::ValidatedTime() const { return parseTime(ValidatedAt); }

// Checks the target first, then what it replaces, with rules that depend on the kind. Whatever
// fails, the answer is the same recovery error, so callers cannot tell which rule was broken.
base::Error Journal::Validate(const Layout& layout) const {
  const base::Error fail = ErrInstallationRecoveryRequired;
  if (layout.Validate() || SchemaVersion != 1 || !winidentity::ValidOwnerSID(TargetOwnerSID)) {
    return fail;
  }
  if (!base::IsFileSafeId(OperationID) || !base::IsFileSafeId(TargetReleaseID)) return fail;
  if (!ReceiptHash(TargetDescriptorSHA256) || !ReceiptHash(TargetSignatureSHA256)) return fail;
  // The target id is rebuilt from TargetInfo, so the folder name an operation uses always agrees
  // with the release it describes.
  if (ValidatedTime().IsZero() || releaseinfo::Validate(TargetInfo) ||
      TargetReleaseID != ReleaseIDOf(TargetInfo, TargetInfo.Architecture)) {
    return fail;
  }
  if (!oneOf(Kind, {"update", "repair", "install", "uninstall", "migration"})) return fail;
  // Tests membership only. A reader that needs particular phases narrows them itself, as
  // ReadTerminal does.
  if (!oneOf(Phase, {"prepared", "stopped", "copying", "launcher", "configuring", "starting",
                     "checking", "healthy", "committing", "committed", "uninstall_ready",
                     "rolling_back", "rolled_back", "quarantined"})) {
    return fail;
  }
  // With no previous installation only install and migration make sense; update, repair and
  // uninstall need something to work on.
  if (!Previous) {
    if (Kind == "install") {
      if (PreviousConfig.Exists || Legacy) return fail;
    } else if (Kind == "migration") {
      // The order of these tests matters: Legacy must be present before it is used, and its
      // Validate must have confirmed three files before Files[0] is read.
      if (!Legacy || Legacy->Validate(layout, PreviousConfig) ||
          Legacy->OwnerSID != TargetOwnerSID || Legacy->Architecture != TargetInfo.Architecture ||
          PreviousLauncherSHA256 != Legacy->Files[0].SHA256) {
        return fail;
      }
    } else {
      return fail;
    }
  } else {
    const Installation& p = *Previous;
    // The reverse of the branch above: a previous installation rules out install, migration and
    // any legacy proof.
    if (Kind == "install" || Kind == "migration" || Legacy) return fail;
    if (p.Validate() || !ValidOwnConfig(layout, PreviousConfig, p)) return fail;
    // The receipt must belong to the release that was active, and its hashes and time must be well
    // formed, so that the previous release can still be described from the journal.
    if (p.ActiveReleaseID != PreviousReceipt.ReleaseID || PreviousReceipt.SchemaVersion != 1 ||
        !ReceiptHash(PreviousReceipt.DescriptorSHA256) ||
        !ReceiptHash(PreviousReceipt.SignatureSHA256) ||
        parseTime(PreviousReceipt.ValidatedAt).IsZero()) {
      return fail;
    }
    if (!ReceiptHash(PreviousLauncherSHA256)) return fail;
    // Owner, architecture and channel stay the same across an operation on an existing install.
    if (TargetOwnerSID != p.OwnerSID || p.Architecture != TargetInfo.Architecture ||
        p.Channel != TargetInfo.Channel) {
      return fail;
    }
    // Repair and uninstall act on the active release itself, so both the id and the complete info
    // have to match.
    if ((Kind == "repair" || Kind == "uninstall") &&
        (TargetReleaseID != p.ActiveReleaseID || !(TargetInfo == p.Info))) {
      return fail;
    }
    // Compares with the highest number ever committed, not the active one. With highest 7 and
    // release 5 active, a target of 6 is refused and 8 passes; an equal number is refused too.
    if (Kind == "update" && !(p.HighestCommittedSeq < TargetInfo.ReleaseSeq)) return fail;
  }
  // Counts bytes, not characters. An empty code is fine.
  if (ErrorCode.size() > 80) return fail;
  return {};
}

// Opens a file without following links. A missing file keeps its own error, which lets callers
// tell an absent record from a bad one.
base::Result<base::UniqueFd> OpenInstalledFile(std::string_view path) {
  if (base::Error err = NoReparse(path)) return base::Fail(err);
  base::Result<base::UniqueFd> folder = base::OpenFolder(std::string(base::ParentPath(path)));
  // The name is opened relative to the folder just opened, so exchanging the folder's path in
  // between does not redirect it. From here on the variable holds the file, or the error from
  // either step.
  if (folder) folder = base::OpenFileBeneath(*folder, std::string(base::BaseName(path)));
  if (!folder && base::Is(folder.error(), base::ErrUnsafePath)) {
    return base::Fail(ErrInstallationLayout);
  }
  return folder;
}

// Owner and mode are read from the open descriptor and the bytes come from that same descriptor,
// so the file that was checked is the file that is read.
base::Result<std::string> ReadBounded(std::string_view path, size_t limit) {
  base::Result<base::UniqueFd> file = OpenInstalledFile(path);
  if (!file) return base::Fail(file.error());
  // The records are written by root only; one that someone else owns or may change is not one.
  base::Result<fileops::FileInfo> info = fileops::StatFd(file->get());
  if (!info) return base::Fail(info.error());
  if (!fileops::TrustedOwner(*info)) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = base::ReadFdCapped(file->get(), limit);
  // A record over the limit counts as a bad layout; other read errors pass through as they are.
  if (!bytes && base::Is(bytes.error(), base::ErrFileTooLarge)) {
    return base::Fail(ErrInstallationLayout);
  }
  return bytes;
}

// Missing parent folders are created first. Mode 0644 leaves write access to the owner alone,
// which ReadBounded demands when the record is read back.
base::Error WriteRecord(std::string_view path, std::string_view bytes) {
  if (base::Error err = NoReparse(path)) return err;
  if (auto folder = base::MakeFolders(base::ParentPath(path), 0755); !folder) {
    return folder.error();
  }
  return base::AtomicWrite(path, bytes, 0644);
}

// Errors from opening pass through, so a missing record can be told from a damaged one, which
// gives the layout error.
base::Result<Installation> ReadInstallation(const Layout& layout) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  base::Result<std::string> bytes = ReadBounded(layout.Installation, kRecordLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<Installation> inst =
      decode<Installation>(*bytes, kRecordLimit, ErrInstallationLayout);
  if (!inst) return inst;
  if (base::Error err = inst->Validate()) return base::Fail(err);
  return inst;
}

// Validates before touching the disk, so an inconsistent record leaves the existing file as it
// was.
base::Error WriteInstallation(const Layout& layout, const Installation& inst) {
  if (base::Error err = layout.Validate()) return err;
  if (base::Error err = inst.Validate()) return err;
  base::Result<std::string> text = json::Encode(inst);
  if (!text) return text.error();
  return WriteRecord(layout.Installation, *text);
}

// A failed lookup counts as pending, so an unreadable folder is not mistaken for a finished state.
// Any entry at the path counts, even a link or a folder, and its content is not looked at.
bool HasPendingJournal(const Layout& layout) {
  base::Result<bool> exists = fileops::EntryExists(layout.Journal);
  return !exists || *exists;
}

// Finding a journal is not enough to use it: it must also validate against this layout, whose
// paths appear in the service command lines it stores.
base::Result<Journal> ReadJournal(const Layout& layout) {
  if (layout.Validate()) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = ReadBounded(layout.Journal, kRecordLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<Journal> j = decode<Journal>(*bytes, kRecordLimit, ErrInstallationRecoveryRequired);
  if (!j) return j;
  if (base::Error err = j->Validate(layout)) return base::Fail(err);
  return j;
}

// Journal::Validate checks the layout as well, so no separate call is needed here.
base::Error WriteJournal(const Layout& layout, const Journal& journal) {
  if (base::Error err = journal.Validate(layout)) return err;
  base::Result<std::string> text = json::Encode(journal);
  if (!text) return text.error();
  return WriteRecord(layout.Journal, *text);
}

// The id becomes part of the file name, so it is checked before the path is built. The content has
// the journal's format and must pass the same rules.
base::Result<Journal> ReadTerminal(std::string_view operation_id, const Layout& layout) {
  if (!base::IsFileSafeId(operation_id) || layout.Validate())
    return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = ReadBounded(TerminalPath(layout, operation_id), kRecordLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<Journal> j = decode<Journal>(*bytes, kRecordLimit, ErrInstallationRecoveryRequired);
  if (!j) return j;
  if (base::Error err = j->Validate(layout)) return base::Fail(err);
  // The record must name the operation it was asked for and have ended: a valid journal still in
  // phase healthy is refused here.
  if (j->OperationID != operation_id || (j->Phase != "committed" && j->Phase != "rolled_back")) {
    return base::Fail(ErrInstallationRecoveryRequired);
  }
  return j;
}

// A bad layout or id is reported before the disk is touched. A receipt that is there but malformed
// gives the recovery error instead.
base::Result<ReleaseReceipt> ReadReceipt(std::string_view release_id, const Layout& layout) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  if (!base::IsFileSafeId(release_id)) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = ReadBounded(ReceiptPath(layout, release_id), kReceiptLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<ReleaseReceipt> r =
      decode<ReleaseReceipt>(*bytes, kReceiptLimit, ErrInstallationRecoveryRequired);
  if (!r) return r;
  // The id inside must equal the one asked for, so a receipt copied to another release's path is
  // refused. The time must parse, because the stored descriptor is verified again as of that
  // moment.
  if (r->SchemaVersion != 1 || r->ReleaseID != release_id || !ReceiptHash(r->DescriptorSHA256) ||
      !ReceiptHash(r->SignatureSHA256) || parseTime(r->ValidatedAt).IsZero()) {
    return base::Fail(ErrInstallationRecoveryRequired);
  }
  return r;
}

}  // namespace quilo::windowsinstall
