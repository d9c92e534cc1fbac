/*
 * Reads, checks and writes the JSON records that describe the installed release and a change in
 * progress. A read opens the file without trusting its path, checks owner and mode on the open
 * descriptor, caps the size, decodes strictly and then applies the record's own rules. A write
 * applies those rules first and replaces the file through a temporary one, so a record that breaks
 * them is not stored. The journal ties the state before a change to its target, and its validation
 * reuses the checks for the installation record, the service configuration and the legacy files.
 */
#include "core/windowsinstall/records.h"

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "core/winidentity/winidentity.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/identity/identity.h"

namespace quilo::windowsinstall {

namespace {

// Owned by root or by this process's user, and writable by nobody else.
bool trustedOwner(const fileinfo::FileInfo& info) {
  // The mask 022 covers the write bits of group and others: mode 0644 passes, while 0664 leaves
  // 020 and fails.
  return (info.uid == 0 || info.uid == identity::EffectiveUid()) && (info.mode & 022) == 0;
}

// Base flag of every table entry below; restart_on_crash and legacy add json::kOmitEmpty to it.
constexpr json::Flags kField = json::kNullable;

// Text that does not parse becomes the zero time. Callers test IsZero, so malformed text and a
// zero time are refused alike.
base::Time parseTime(std::string_view text) {
  base::Result<base::Time> t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

// Strict reading of a record already read from disk; any fault is `fault`.
template <typename T>
base::Result<T> decode(std::string_view bytes, size_t limit, const base::Error& fault) {
  // The decoder's own error is dropped for the caller's fault, so a damaged record yields one
  // stable code whatever was wrong in it.
  base::Result<T> rec = json::DecodeStrict<T>(bytes, limit);
  if (!rec) return base::Fail(fault);
  return rec;
}

}  // namespace

// The table is built on the first call and returned by reference afterwards. The strings are the
// keys stored on disk, so renaming one changes the record format. The same table also serves the
// journal, which embeds an Installation as its previous state.
const json::Table<Installation>& JsonFields(json::Tag<Installation>) {
  static const json::Table<Installation> table{
      json::Field("owner_sid", &Installation::owner_sid, kField),
      json::Field("architecture", &Installation::architecture, kField),
      json::Field("active_release_id", &Installation::active_release_id, kField),
      json::Field("previous_release_id", &Installation::previous_release_id, kField),
      json::Field("channel", &Installation::channel, kField),
      json::Field("highest_committed_seq", &Installation::highest_committed_seq, kField),
      json::Field("info", &Installation::info, kField),
  };
  return table;
}

// This configuration is stored inside the journal as previous_config, where ValidOwnConfig or
// ValidLegacyConfig judges it, depending on whether a previous installation is recorded.
const json::Table<SCMConfig>& JsonFields(json::Tag<SCMConfig>) {
  static const json::Table<SCMConfig> table{
      json::Field("restart_on_crash", &SCMConfig::restart_on_crash, json::kOmitEmpty | kField),
      json::Field("exists", &SCMConfig::exists, kField),
      json::Field("service_type", &SCMConfig::service_type, kField),
      json::Field("start_type", &SCMConfig::start_type, kField),
      json::Field("error_control", &SCMConfig::error_control, kField),
      json::Field("binary_path_name", &SCMConfig::binary_path_name, kField),
      json::Field("load_order_group", &SCMConfig::load_order_group, kField),
      json::Field("tag_id", &SCMConfig::tag_id, kField),
      json::Field("dependencies", &SCMConfig::dependencies, kField),
      json::Field("service_start_name", &SCMConfig::service_start_name, kField),
      json::Field("display_name", &SCMConfig::display_name, kField),
      json::Field("description", &SCMConfig::description, kField),
      json::Field("sid_type", &SCMConfig::sid_type, kField),
      json::Field("delayed_auto_start", &SCMConfig::delayed_auto_start, kField),
  };
  return table;
}

// Used for the receipt files and for the previous_receipt copy inside the journal, so a change
// here affects both formats.
const json::Table<ReleaseReceipt>& JsonFields(json::Tag<ReleaseReceipt>) {
  static const json::Table<ReleaseReceipt> table{
      json::Field("schema_version", &ReleaseReceipt::schema_version, kField),
      json::Field("release_id", &ReleaseReceipt::release_id, kField),
      json::Field("descriptor_sha256", &ReleaseReceipt::descriptor_sha256, kField),
      json::Field("signature_sha256", &ReleaseReceipt::signature_sha256, kField),
      json::Field("validated_at", &ReleaseReceipt::validated_at, kField),
  };
  return table;
}

const json::Table<LegacyFile>& JsonFields(json::Tag<LegacyFile>) {
  static const json::Table<LegacyFile> table{
      json::Field("name", &LegacyFile::name, kField),
      json::Field("size", &LegacyFile::size, kField),
      json::Field("sha256", &LegacyFile::sha256, kField),
  };
  return table;
}

// The order of the entries in files matters as well as their content: LegacyProof::Validate
// compares them by position.
const json::Table<LegacyProof>& JsonFields(json::Tag<LegacyProof>) {
  static const json::Table<LegacyProof> table{
      json::Field("owner_sid", &LegacyProof::owner_sid, kField),
      json::Field("architecture", &LegacyProof::architecture, kField),
      json::Field("files", &LegacyProof::files, kField),
  };
  return table;
}

// A new member needs an entry here to be stored, and a rule in Journal::Validate if its value must
// agree with the others.
const json::Table<Journal>& JsonFields(json::Tag<Journal>) {
  static const json::Table<Journal> table{
      json::Field("schema_version", &Journal::schema_version, kField),
      json::Field("operation_id", &Journal::operation_id, kField),
      json::Field("kind", &Journal::kind, kField),
      json::Field("phase", &Journal::phase, kField),
      json::Field("target_release_id", &Journal::target_release_id, kField),
      json::Field("target_owner_sid", &Journal::target_owner_sid, kField),
      json::Field("target_descriptor_sha256", &Journal::target_descriptor_sha256, kField),
      json::Field("target_signature_sha256", &Journal::target_signature_sha256, kField),
      json::Field("target_info", &Journal::target_info, kField),
      json::Field("validated_at", &Journal::validated_at, kField),
      json::Field("previous", &Journal::previous, kField),
      json::Field("previous_config", &Journal::previous_config, kField),
      json::Field("previous_receipt", &Journal::previous_receipt, kField),
      json::Field("previous_launcher_sha256", &Journal::previous_launcher_sha256, kField),
      json::Field("error_code", &Journal::error_code, kField),
      json::Field("legacy", &Journal::legacy, json::kOmitEmpty | kField),
  };
  return table;
}

// Sequence 42, version "1.2.3" and architecture "amd64" give "42-1.2.3-amd64". The id is never
// taken on its own word: the validators build it again from the release info and compare.
std::string ReleaseIDOf(const releaseinfo::Info& info, std::string_view architecture) {
  return std::to_string(info.release_seq) + "-" + info.version + "-" + std::string(architecture);
}

std::string Digest(std::string_view bytes) { return base::Sha256Hex(bytes); }

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. Uppercase is refused, so equal
// digests are also equal as text and can be compared directly.
bool ReceiptHash(std::string_view text) { return base::IsLowerHex(text, 64); }

// The quotes keep the path one argument although the product folder has a space in its name.
// ValidOwnConfig compares this text exactly, so changing the format makes it reject services
// registered with the old one.
std::string ServiceCommandLine(const Layout& layout, std::string_view release_id,
                               std::string_view owner_sid) {
  return "\"" + layout.releases + "/" + std::string(release_id) +
         "/quilo-service.exe\" --principal " + std::string(owner_sid);
}

// The active id, architecture and channel must agree with info, so no field can be changed alone.
// The active sequence may be lower than highest_committed_seq but never higher: 41 with a highest
// of 42 passes, 43 does not. An empty previous_release_id means there is none; otherwise it must
// differ from the active one.
base::Error Installation::Validate() const {
  const bool ok = winidentity::ValidOwnerSID(owner_sid) && !releaseinfo::Validate(info) &&
                  architecture == info.architecture && channel == info.channel &&
                  info.release_seq <= highest_committed_seq &&
                  active_release_id == ReleaseIDOf(info, architecture) &&
                  (previous_release_id.empty() || (base::IsFileSafeId(previous_release_id) &&
                                                   previous_release_id != active_release_id));
  return ok ? base::Error{} : ErrInstallationLayout;
}

// Ties the service to one installation: the command line must name that record's active release
// and owner exactly, while the account name is compared without regard to ASCII case. Unlike the
// legacy check, this one places no condition on dependencies, delayed start or sid_type.
bool ValidOwnConfig(const Layout& layout, const SCMConfig& c, const Installation& inst) {
  return c.exists && c.service_type == 16 && c.tag_id == 0 && c.load_order_group.empty() &&
         base::EqualAsciiFold(c.service_start_name, "LocalSystem") &&
         c.binary_path_name == ServiceCommandLine(layout, inst.active_release_id, inst.owner_sid) &&
         (c.start_type == 2 || c.start_type == 3 || c.start_type == 4) && c.error_control <= 3;
}

// The legacy service runs straight from the install root instead of a release folder, so the
// command line is built here and not by ServiceCommandLine. Dependencies and delayed start must be
// absent.
bool ValidLegacyConfig(std::string_view owner_sid, const Layout& layout, const SCMConfig& c) {
  return winidentity::ValidOwnerSID(owner_sid) && c.exists && c.service_type == 16 &&
         (c.start_type == 2 || c.start_type == 3 || c.start_type == 4) && c.error_control <= 3 &&
         base::EqualAsciiFold(c.service_start_name, "LocalSystem") && c.tag_id == 0 &&
         c.load_order_group.empty() && c.dependencies.empty() && !c.delayed_auto_start &&
         (c.sid_type == 0 || c.sid_type == 1) &&
         c.binary_path_name ==
             "\"" + layout.root + "/quilo-service.exe\" --principal " + std::string(owner_sid);
}

base::Error LegacyProof::Validate(const Layout& layout, const SCMConfig& config) const {
  // The order is part of the record: Journal::Validate takes files[0] as the launcher.
  static const char* const kNames[] = {"Quilo.exe", "quilo-service.exe", "libcronet.dll"};
  if (!ValidLegacyConfig(owner_sid, layout, config)) return ErrInstallationRecoveryRequired;
  if (architecture != "amd64" && architecture != "arm64") return ErrInstallationRecoveryRequired;
  // The exact count comes first because the loop indexes three entries.
  if (files.size() != 3) return ErrInstallationRecoveryRequired;
  for (size_t i = 0; i < 3; ++i) {
    // An empty file is refused, and so is one above 1073741824 bytes, which is 1 GiB.
    if (files[i].name != kNames[i] || files[i].size < 1 || files[i].size > 1073741824 ||
        !ReceiptHash(files[i].sha256)) {
      return ErrInstallationRecoveryRequired;
    }
  }
  return {};
}

base::Time Journal::ValidatedTime() const { return parseTime(validated_at); }

// Every fault returns the same recovery code, even a bad layout. The common target fields are
// checked first, then the branch on previous decides which kinds are allowed and what the prior
// state must look like.
base::Error Journal::Validate(const Layout& layout) const {
  const base::Error fail = ErrInstallationRecoveryRequired;
  if (layout.Validate() || schema_version != 1 || !winidentity::ValidOwnerSID(target_owner_sid)) {
    return fail;
  }
  if (!base::IsFileSafeId(operation_id) || !base::IsFileSafeId(target_release_id)) return fail;
  if (!ReceiptHash(target_descriptor_sha256) || !ReceiptHash(target_signature_sha256)) return fail;
  // The target id must follow from target_info, so the id that names the release folder and the
  // recorded release cannot disagree.
  if (ValidatedTime().IsZero() || releaseinfo::Validate(target_info) ||
      target_release_id != ReleaseIDOf(target_info, target_info.architecture)) {
    return fail;
  }
  if (kind == JournalKind::kUnset || phase == JournalPhase::kUnset) return fail;
  // Without a previous installation only an install or a migration makes sense; any other kind
  // falls to the final else and fails.
  if (!previous) {
    if (kind == JournalKind::kInstall) {
      // A fresh install must find neither a service nor legacy files.
      if (previous_config.exists || legacy) return fail;
    } else if (kind == JournalKind::kMigration) {
      // The proof is validated before files[0] is read, since only that check guarantees three
      // entries. The short-circuit order must stay. Owner and architecture carry over, and the
      // recorded launcher digest must be the one in the proof.
      if (!legacy || legacy->Validate(layout, previous_config) ||
          legacy->owner_sid != target_owner_sid ||
          legacy->architecture != target_info.architecture ||
          previous_launcher_sha256 != legacy->files[0].sha256) {
        return fail;
      }
    } else {
      return fail;
    }
  } else {
    const Installation& p = *previous;
    // A recorded installation rules out both kinds that start without one, along with any legacy
    // proof.
    if (kind == JournalKind::kInstall || kind == JournalKind::kMigration || legacy) return fail;
    if (p.Validate() || !ValidOwnConfig(layout, previous_config, p)) return fail;
    // The receipt must belong to the release that was active, and it meets the same field rules
    // that ReadReceipt applies to a receipt file.
    if (p.active_release_id != previous_receipt.release_id ||
        previous_receipt.schema_version != 1 || !ReceiptHash(previous_receipt.descriptor_sha256) ||
        !ReceiptHash(previous_receipt.signature_sha256) ||
        parseTime(previous_receipt.validated_at).IsZero()) {
      return fail;
    }
    if (!ReceiptHash(previous_launcher_sha256)) return fail;
    // A change to an existing installation keeps its owner, architecture and channel.
    if (target_owner_sid != p.owner_sid || p.architecture != target_info.architecture ||
        p.channel != target_info.channel) {
      return fail;
    }
    // Repair and uninstall act on the active release itself, so both the id and the full release
    // info must be unchanged.
    if ((kind == JournalKind::kRepair || kind == JournalKind::kUninstall) &&
        (target_release_id != p.active_release_id || !(target_info == p.info))) {
      return fail;
    }
    // The target must exceed the highest sequence ever committed, not just the active one. With 41
    // active and 42 as the highest, 42 is refused and 43 is accepted.
    if (kind == JournalKind::kUpdate && !(p.highest_committed_seq < target_info.release_seq)) {
      return fail;
    }
  }
  if (error_code.size() > kMaxErrorCode) return fail;
  return {};
}

// Opens the parent folder first and then the file relative to that descriptor, so the last step
// does not resolve the whole path again.
base::Result<base::UniqueFd> OpenInstalledFile(std::string_view path) {
  if (base::Error err = NoReparse(path)) return base::Fail(err);
  base::Result<base::UniqueFd> folder = base::OpenFolder(std::string(base::ParentPath(path)));
  // The variable is reused: after this line it holds the file, or the error of whichever open
  // failed.
  if (folder) folder = base::OpenFileBeneath(*folder, std::string(base::BaseName(path)));
  if (!folder && base::Is(folder.error(), base::ErrUnsafePath)) {
    return base::Fail(ErrInstallationLayout);
  }
  return folder;
}

// Owner, mode and content all come from one descriptor, so the file that was checked is the file
// that is read, even if the path is replaced meanwhile.
base::Result<std::string> ReadBounded(std::string_view path, size_t limit) {
  base::Result<base::UniqueFd> file = OpenInstalledFile(path);
  if (!file) return base::Fail(file.error());
  // The records are written by root only; one that someone else owns or may change is not one.
  base::Result<fileinfo::FileInfo> info = fileinfo::StatFd(file->get());
  if (!info) return base::Fail(info.error());
  if (!trustedOwner(*info)) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = base::ReadFdCapped(file->get(), limit);
  // A file over the limit cannot be a valid record, so it is reported as a layout fault and not as
  // a read error.
  if (!bytes && base::Is(bytes.error(), base::ErrFileTooLarge)) {
    return base::Fail(ErrInstallationLayout);
  }
  return bytes;
}

// For "installation.json" the temporary file is "installation.json.tmp" in the same folder. Both
// names are checked before any folder is created.
base::Error AtomicWrite(std::string_view path, std::string_view bytes, uint32_t mode) {
  if (base::Error err = NoReparse(path)) return err;
  const std::string temp = std::string(path) + ".tmp";
  if (base::Error err = NoReparse(temp)) return err;
  if (auto folder = base::MakeFolders(base::ParentPath(path), 0755); !folder) {
    return base::Is(folder.error(), base::ErrUnsafePath) ? ErrInstallationLayout : folder.error();
  }
  base::Error err = base::AtomicWriteVia(path, base::BaseName(temp), bytes, mode);
  // Only these two errors are translated; success and the remaining errors are returned as they
  // came.
  if (base::Is(err, base::ErrUnsafePath) || base::Is(err, base::ErrNotRegularFile)) {
    return ErrInstallationLayout;
  }
  return err;
}

// Bad JSON and inconsistent fields both give ErrInstallationLayout, while a failure to open or
// read the file keeps its own error. Callers can thus tell a damaged record from one that could
// not be read.
base::Result<Installation> ReadInstallation(const Layout& layout) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  base::Result<std::string> bytes = ReadBounded(layout.installation, kRecordLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<Installation> inst =
      decode<Installation>(*bytes, kRecordLimit, ErrInstallationLayout);
  if (!inst) return inst;
  if (base::Error err = inst->Validate()) return base::Fail(err);
  return inst;
}

base::Error WriteInstallation(const Layout& layout, const Installation& inst) {
  if (base::Error err = layout.Validate()) return err;
  // Checking before encoding means a bad record returns here and leaves the file on disk as it
  // was.
  if (base::Error err = inst.Validate()) return err;
  base::Result<std::string> text = json::Encode(inst);
  if (!text) return text.error();
  return AtomicWrite(layout.installation, *text);
}

// If the lookup itself fails, the answer is true: an unknown state counts as a pending change.
// Only the entry's presence matters, so a journal that cannot be decoded is pending too.
bool HasPendingJournal(const Layout& layout) {
  base::Result<bool> exists = fileinfo::EntryExists(layout.journal);
  return !exists || *exists;
}

// A journal that is malformed or inconsistent gives ErrInstallationRecoveryRequired, unlike the
// installation record, whose faults count as layout errors.
base::Result<Journal> ReadJournal(const Layout& layout) {
  if (layout.Validate()) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = ReadBounded(layout.journal, kRecordLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<Journal> j = decode<Journal>(*bytes, kRecordLimit, ErrInstallationRecoveryRequired);
  if (!j) return j;
  if (base::Error err = j->Validate(layout)) return base::Fail(err);
  return j;
}

base::Error WriteJournal(const Layout& layout, const Journal& journal) {
  // Journal::Validate also validates the layout, so no separate check comes before the write.
  if (base::Error err = journal.Validate(layout)) return err;
  base::Result<std::string> text = json::Encode(journal);
  if (!text) return text.error();
  return AtomicWrite(layout.journal, *text);
}

base::Result<Journal> ReadTerminal(std::string_view operation_id, const Layout& layout) {
  // The id becomes part of the file name, so it is checked before TerminalPath uses it.
  if (!base::IsFileSafeId(operation_id) || layout.Validate())
    return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = ReadBounded(TerminalPath(layout, operation_id), kRecordLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<Journal> j = decode<Journal>(*bytes, kRecordLimit, ErrInstallationRecoveryRequired);
  if (!j) return j;
  if (base::Error err = j->Validate(layout)) return base::Fail(err);
  // The record must carry the id it was looked up by, so a copied or renamed file does not pass
  // for another operation. Only a committed or rolled back phase counts as finished.
  if (j->operation_id != operation_id ||
      (j->phase != JournalPhase::kCommitted && j->phase != JournalPhase::kRolledBack)) {
    return base::Fail(ErrInstallationRecoveryRequired);
  }
  return j;
}

base::Result<ReleaseReceipt> ReadReceipt(std::string_view release_id, const Layout& layout) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  // As in ReadTerminal, the id is checked before it forms a path.
  if (!base::IsFileSafeId(release_id)) return base::Fail(ErrInstallationLayout);
  base::Result<std::string> bytes = ReadBounded(ReceiptPath(layout, release_id), kReceiptLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<ReleaseReceipt> r =
      decode<ReleaseReceipt>(*bytes, kReceiptLimit, ErrInstallationRecoveryRequired);
  if (!r) return r;
  // The release id inside must match the one requested, both digests must be well formed, and the
  // validation time must parse to a nonzero value.
  if (r->schema_version != 1 || r->release_id != release_id || !ReceiptHash(r->descriptor_sha256) ||
      !ReceiptHash(r->signature_sha256) || parseTime(r->validated_at).IsZero()) {
    return base::Fail(ErrInstallationRecoveryRequired);
  }
  return r;
}

}  // namespace quilo::windowsinstall
