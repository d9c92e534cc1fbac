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
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json/json.h"
#include "base/time.h"
#include "core/desktop/releaseinfo/releaseinfo.h"
#include "core/desktop/windowsinstall/layout.h"

namespace quilo::windowsinstall {

inline constexpr size_t kRecordLimit = 65536;
inline constexpr size_t kReceiptLimit = 4096;
inline constexpr size_t kSignatureLimit = 64;

struct Installation {
  std::string OwnerSID;
  std::string Architecture;
  std::string ActiveReleaseID;
  std::string PreviousReleaseID;
  std::string Channel;
  uint64_t HighestCommittedSeq = 0;
  releaseinfo::Info Info;

  // "installation_layout" unless every rule of the record holds.
  base::Error Validate() const;
  friend bool operator==(const Installation&, const Installation&) = default;
};

// A snapshot of one service registration.
struct SCMConfig {
  bool RestartOnCrash = false;
  bool Exists = false;
  uint32_t ServiceType = 0;
  uint32_t StartType = 0;
  uint32_t ErrorControl = 0;
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  uint32_t TagID = 0;
  std::vector<std::string> Dependencies;
  std::string ServiceStartName;
  std::string DisplayName;
  std::string Description;
  uint32_t SidType = 0;
  bool DelayedAutoStart = false;
  friend bool operator==(const SCMConfig&, const SCMConfig&) = default;
};

struct ReleaseReceipt {
  int64_t SchemaVersion = 0;
  std::string ReleaseID;
  std::string DescriptorSHA256;
  std::string SignatureSHA256;
  std::string ValidatedAt;  // RFC 3339, UTC
  friend bool operator==(const ReleaseReceipt&, const ReleaseReceipt&) = default;
};

struct LegacyFile {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  friend bool operator==(const LegacyFile&, const LegacyFile&) = default;
};

struct LegacyProof {
  std::string OwnerSID;
  std::string Architecture;
  std::vector<LegacyFile> Files;
  // "installation_recovery_required" unless the proof is well formed for this layout and
  // registration.
  base::Error Validate(const Layout& layout, const SCMConfig& config) const;
  friend bool operator==(const LegacyProof&, const LegacyProof&) = default;
};

struct Journal {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string Kind;
  std::string Phase;
  std::string TargetReleaseID;
  std::string TargetOwnerSID;
  std::string TargetDescriptorSHA256;
  std::string TargetSignatureSHA256;
  releaseinfo::Info TargetInfo;
  std::string ValidatedAt;  // RFC 3339
  std::optional<Installation> Previous;
  SCMConfig PreviousConfig;
  ReleaseReceipt PreviousReceipt;
  std::string PreviousLauncherSHA256;
  std::string ErrorCode;
  std::optional<LegacyProof> Legacy;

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

// Writes a record file atomically, making its folder when missing.
base::Error WriteRecord(std::string_view path, std::string_view bytes);

}  // namespace quilo::windowsinstall
