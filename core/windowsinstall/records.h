// The records of the installation: the installation record, the transaction journal with the
// records embedded in it, and release receipts; their strict bounded reading and their writing.
//
// Every record is read the same way: at most a fixed number of bytes from a path that passes
// NoReparse, from a file owned by root (or by the reading user) that nobody else may write; then
// exactly one JSON value, no key repeated under case folding at any depth, no unknown key; a
// missing key or null leaves the field empty, and the record's own check decides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json/json.h"
#include "base/time.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/layout.h"

namespace quilo::windowsinstall {

inline constexpr size_t kRecordLimit = 65536;
inline constexpr size_t kReceiptLimit = 4096;
inline constexpr size_t kSignatureLimit = 64;

struct Installation {
  std::string owner_sid;
  std::string architecture;
  std::string active_release_id;
  std::string previous_release_id;
  std::string channel;
  uint64_t highest_committed_seq = 0;
  releaseinfo::Info info;

  // "installation_layout" unless every rule of the record holds.
  base::Error Validate() const;
  friend bool operator==(const Installation&, const Installation&) = default;
};

// A snapshot of one service registration.
struct SCMConfig {
  bool restart_on_crash = false;
  bool exists = false;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path_name;
  std::string load_order_group;
  uint32_t tag_id = 0;
  std::vector<std::string> dependencies;
  std::string service_start_name;
  std::string display_name;
  std::string description;
  uint32_t sid_type = 0;
  bool delayed_auto_start = false;
  friend bool operator==(const SCMConfig&, const SCMConfig&) = default;
};

struct ReleaseReceipt {
  int64_t schema_version = 0;
  std::string release_id;
  std::string descriptor_sha256;
  std::string signature_sha256;
  std::string validated_at;  // RFC 3339, UTC
  friend bool operator==(const ReleaseReceipt&, const ReleaseReceipt&) = default;
};

struct LegacyFile {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  friend bool operator==(const LegacyFile&, const LegacyFile&) = default;
};

struct LegacyProof {
  std::string owner_sid;
  std::string architecture;
  std::vector<LegacyFile> files;
  // "installation_recovery_required" unless the proof is well formed for this layout and
  // registration.
  base::Error Validate(const Layout& layout, const SCMConfig& config) const;
  friend bool operator==(const LegacyProof&, const LegacyProof&) = default;
};

// What a transaction does. kUnset (written as "") is only the zero value of a journal nobody has
// filled; no valid journal has it.
enum class JournalKind { kUnset, kUpdate, kRepair, kInstall, kUninstall, kMigration };
inline constexpr json::EnumText<JournalKind> kJournalKindTexts[] = {
    {JournalKind::kUnset, ""},
    {JournalKind::kUpdate, "update"},
    {JournalKind::kRepair, "repair"},
    {JournalKind::kInstall, "install"},
    {JournalKind::kUninstall, "uninstall"},
    {JournalKind::kMigration, "migration"},
};
inline std::span<const json::EnumText<JournalKind>> JsonEnum(json::Tag<JournalKind>) {
  return kJournalKindTexts;
}

// Where a transaction stands. The forward road of a release change runs from kPrepared through
// kStopped (not for a first install) to kCommitted; an uninstall goes kPrepared, kStopped,
// kUninstallReady; undoing is kRollingBack then kRolledBack; kQuarantined keeps a recorded
// failure pending until a recovery run. kCommitted and kRolledBack are terminal. kUnset as for
// JournalKind.
enum class JournalPhase {
  kUnset,
  kPrepared,
  kStopped,
  kCopying,
  kLauncher,
  kConfiguring,
  kStarting,
  kChecking,
  kHealthy,
  kCommitting,
  kCommitted,
  kUninstallReady,
  kRollingBack,
  kRolledBack,
  kQuarantined,
};
inline constexpr json::EnumText<JournalPhase> kJournalPhaseTexts[] = {
    {JournalPhase::kUnset, ""},
    {JournalPhase::kPrepared, "prepared"},
    {JournalPhase::kStopped, "stopped"},
    {JournalPhase::kCopying, "copying"},
    {JournalPhase::kLauncher, "launcher"},
    {JournalPhase::kConfiguring, "configuring"},
    {JournalPhase::kStarting, "starting"},
    {JournalPhase::kChecking, "checking"},
    {JournalPhase::kHealthy, "healthy"},
    {JournalPhase::kCommitting, "committing"},
    {JournalPhase::kCommitted, "committed"},
    {JournalPhase::kUninstallReady, "uninstall_ready"},
    {JournalPhase::kRollingBack, "rolling_back"},
    {JournalPhase::kRolledBack, "rolled_back"},
    {JournalPhase::kQuarantined, "quarantined"},
};
inline std::span<const json::EnumText<JournalPhase>> JsonEnum(json::Tag<JournalPhase>) {
  return kJournalPhaseTexts;
}

// The longest failure code a journal records, in bytes.
inline constexpr size_t kMaxErrorCode = 80;

struct Journal {
  int64_t schema_version = 0;
  std::string operation_id;
  JournalKind kind = JournalKind::kUnset;
  JournalPhase phase = JournalPhase::kUnset;
  std::string target_release_id;
  std::string target_owner_sid;
  std::string target_descriptor_sha256;
  std::string target_signature_sha256;
  releaseinfo::Info target_info;
  std::string validated_at;  // RFC 3339
  std::optional<Installation> previous;
  SCMConfig previous_config;
  ReleaseReceipt previous_receipt;
  std::string previous_launcher_sha256;
  std::string error_code;
  std::optional<LegacyProof> legacy;

  // "installation_recovery_required" unless every rule of the journal holds for the layout.
  base::Error Validate(const Layout& layout) const;
  // The parsed validated_at (zero when it does not parse).
  base::Time ValidatedTime() const;
  friend bool operator==(const Journal&, const Journal&) = default;
};

const json::Table<Installation>& JsonFields(json::Tag<Installation>);
const json::Table<SCMConfig>& JsonFields(json::Tag<SCMConfig>);
const json::Table<ReleaseReceipt>& JsonFields(json::Tag<ReleaseReceipt>);
const json::Table<LegacyFile>& JsonFields(json::Tag<LegacyFile>);
const json::Table<LegacyProof>& JsonFields(json::Tag<LegacyProof>);
const json::Table<Journal>& JsonFields(json::Tag<Journal>);

// "%d-%s-%s" of the identity's release sequence, version and the given architecture.
std::string ReleaseIDOf(const releaseinfo::Info& info, std::string_view architecture);
// The lowercase hex SHA-256 of bytes (64 characters).
std::string Digest(std::string_view bytes);
// 64 characters, lowercase hexadecimal.
bool ReceiptHash(std::string_view text);

// The system's own registration for an installation; the earlier product's registration.
bool ValidOwnConfig(const Layout& layout, const SCMConfig& config, const Installation& inst);
bool ValidLegacyConfig(std::string_view owner_sid, const Layout& layout, const SCMConfig& config);
// The service command line: a quote, Releases/<id>/quilo-service.exe, a quote, " --principal ",
// the owner.
std::string ServiceCommandLine(const Layout& layout, std::string_view release_id,
                               std::string_view owner_sid);

// The regular file at path, opened for reading after NoReparse and without following a link
// ("installation_layout" for an unsafe path; the system's errors as they are).
base::Result<base::UniqueFd> OpenInstalledFile(std::string_view path);

// The whole file when it holds at most limit bytes. NoReparse of the path; a larger file, or
// one owned by another user or writable by others: "installation_layout"; open and read errors
// as they are (a missing file is the system's "not found").
base::Result<std::string> ReadBounded(std::string_view path, size_t limit);

base::Result<Installation> ReadInstallation(const Layout& layout);
base::Error WriteInstallation(const Layout& layout, const Installation& inst);
// True when the pending journal exists or its existence cannot be determined.
bool HasPendingJournal(const Layout& layout);
base::Result<Journal> ReadJournal(const Layout& layout);
base::Error WriteJournal(const Layout& layout, const Journal& journal);
base::Result<Journal> ReadTerminal(std::string_view operation_id, const Layout& layout);
base::Result<ReleaseReceipt> ReadReceipt(std::string_view release_id, const Layout& layout);

// Replaces the record at path with bytes so that readers see the old record or the new one,
// never a part: NoReparse of path and of "<path>.tmp" ("installation_layout"), the folder made
// when missing, then the bytes written to "<path>.tmp" (created afresh, exclusively and without
// following a link; a leftover plain file of an interrupted write is removed first), flushed,
// and renamed over path only while that name is still the file written; the folder is flushed.
// "installation_layout" for a link or anything but a plain file at either name; the system's
// errors as they are. The file gets mode (the root launcher is a program: 0755).
base::Error AtomicWrite(std::string_view path, std::string_view bytes, uint32_t mode = 0644);

}  // namespace quilo::windowsinstall
