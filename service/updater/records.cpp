/*
 * Stores the updater's small state files below the updates folder and hands back a ready record
 * only when it passes a strict check. Writers first create and check the folder chain, then write
 * atomically. The reader checks the folder without creating it, bounds the size, decodes JSON,
 * base64 and time, and last ties the operation id to the descriptor. NewUpdateOperation makes that
 * tie possible by putting part of the descriptor's digest into the id.
 */
#include "service/updater/records.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "core/windowsinstall/records.h"

namespace quilo::updater {

namespace wi = windowsinstall;

namespace {

constexpr std::string_view kOperationPrefix = "update-";
constexpr size_t kDigestPart = 16;
// 7 characters of prefix, 16 of digest and 1 dash make 24, which leaves 32 for the id from
// NewOperationID. A change to the prefix or to kDigestPart has to change this sum too.
constexpr size_t kOperationLength = 56;

// The file's form: base64 texts and an RFC 3339 time.
struct ReadyFile {
  std::string operation;
  std::string descriptor;
  std::string signature;
  std::string validated_at;
};

const json::Table<ReadyFile>& JsonFields(json::Tag<ReadyFile>) {
  static const json::Table<ReadyFile> table{
      json::Field("operation", &ReadyFile::operation),
      json::Field("descriptor", &ReadyFile::descriptor),
      json::Field("signature", &ReadyFile::signature),
      json::Field("validated_at", &ReadyFile::validated_at),
  };
  return table;
}

std::string updatesFolder(const wi::Layout& layout) {
  return base::JoinPath(layout.data, "updates");
}

// The folder at path is a plain folder of the effective user that no one else may write.
base::Error checkFolder(const base::UniqueFd& fd) {
  // The mask 022 covers the write bits of group and others, so 0755 passes and 0775 does not.
  base::Error err = base::CheckOwnerAndMode(fd, 022);
  if (base::Is(err, base::ErrUnsafeFolder) || base::Is(err, base::ErrUnsafeFile)) {
    return wi::ErrInstallationLayout;
  }
  return err;
}

base::Error makeOrCheck(const std::string& path) {
  // The link check comes first, so that MakeFolders creates nothing below a path it refuses.
  if (base::Error err = wi::NoReparse(path)) return err;
  base::Result<base::UniqueFd> fd = base::MakeFolders(path, 0755);
  if (!fd) {
    return base::Is(fd.error(), base::ErrUnsafePath) ? wi::ErrInstallationLayout : fd.error();
  }
  return checkFolder(*fd);
}

// Data/updates exists and is safe to read from.
base::Error checkUpdatesFolder(const wi::Layout& layout) {
  const std::string path = updatesFolder(layout);
  if (base::Error err = wi::NoReparse(path)) return err;
  // Opens and never creates, so a read without the folder returns the open error and leaves no
  // empty folder behind.
  base::Result<base::UniqueFd> fd = base::OpenFolder(path);
  if (!fd) {
    return base::Is(fd.error(), base::ErrUnsafePath) ? wi::ErrInstallationLayout : fd.error();
  }
  return checkFolder(*fd);
}

}  // namespace

std::string ReadyPath(const wi::Layout& layout) {
  return base::JoinPath(updatesFolder(layout), "ready.json");
}

std::string DownloadFolder(const wi::Layout& layout, std::string_view release_id) {
  return base::JoinPath(base::JoinPath(updatesFolder(layout), "downloads"), release_id);
}

base::Result<std::string> NewUpdateOperation(std::string_view descriptor) {
  base::Result<std::string> id = wi::NewOperationID();
  if (!id) return base::Fail(id.error());
  return std::string(kOperationPrefix) + wi::Digest(descriptor).substr(0, kDigestPart) + "-" + *id;
}

bool IsUpdateOperation(std::string_view operation, std::string_view descriptor) {
  const std::string head =
      std::string(kOperationPrefix) + wi::Digest(descriptor).substr(0, kDigestPart) + "-";
  // The length test has to stay first: substr throws when its start lies past the end, and 56
  // characters are sure to reach beyond the 24 of head.
  return operation.size() == kOperationLength && operation.starts_with(head) &&
         base::IsLowerHex(operation.substr(head.size()), kOperationLength - head.size());
}

// Walks relative one name at a time, so that each level gets its own link, owner and mode check.
// Folders made before a refused name stay: "a/../b" leaves a behind.
base::Error EnsureUpdatesFolder(const wi::Layout& layout, std::string_view relative) {
  std::string path = updatesFolder(layout);
  if (base::Error err = makeOrCheck(path)) return err;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    // An empty name comes from a leading or doubled slash; a single trailing one, as in "a/", just
    // ends the loop and passes.
    if (name.empty() || name == "." || name == "..") return wi::ErrInstallationLayout;
    path = base::JoinPath(path, name);
    if (base::Error err = makeOrCheck(path)) return err;
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return {};
}

base::Error WriteReady(const wi::Layout& layout, const ReadyRecord& record) {
  if (base::Error err = EnsureUpdatesFolder(layout, "")) return err;
  base::Result<std::string> text = json::Encode(ReadyFile{
      .operation = record.operation,
      .descriptor = base::Base64Encode(record.descriptor),
      .signature = base::Base64Encode(record.signature),
      .validated_at = base::FormatRFC3339(record.validated_at),
  });
  if (!text) return text.error();
  return wi::AtomicWrite(ReadyPath(layout), *text);
}

base::Result<ReadyRecord> ReadReady(const wi::Layout& layout) {
  const auto malformed = [] { return base::Fail(wi::ErrInstallationLayout); };
  if (base::Error err = checkUpdatesFolder(layout)) return base::Fail(err);
  // ReadBounded refuses a link, a file of another user or one others may write, and a file
  // over the limit.
  base::Result<std::string> bytes = wi::ReadBounded(ReadyPath(layout), kReadyLimit);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<ReadyFile> file = json::DecodeStrict<ReadyFile>(*bytes, kReadyLimit);
  if (!file) return malformed();
  base::Result<std::string> descriptor = base::Base64Decode(file->descriptor);
  base::Result<std::string> signature = base::Base64Decode(file->signature);
  base::Result<base::RFC3339Parsed> at = base::ParseRFC3339WithOffset(file->validated_at);
  // Both time tests are needed: "+00:00" has offset 0 but lacks the Z, and is refused.
  if (!descriptor || !signature || !at || at->offset_minutes != 0 ||
      !file->validated_at.ends_with('Z')) {
    return malformed();
  }
  // The digest covers the decoded bytes, so this has to follow the base64 step. A descriptor
  // exchanged under an old id fails here.
  if (!IsUpdateOperation(file->operation, *descriptor)) return malformed();
  return ReadyRecord{.operation = std::move(file->operation),
                     .descriptor = std::move(*descriptor),
                     .signature = std::move(*signature),
                     .validated_at = at->time};
}

base::Error RemoveReady(const wi::Layout& layout) {
  const std::string path = ReadyPath(layout);
  if (base::Error err = wi::NoReparse(path)) return err;
  std::error_code ec;
  // remove sets no error code for a missing file, which lets a repeated removal succeed.
  std::filesystem::remove(std::filesystem::path(path), ec);
  if (ec) return base::OsErr("remove", path, ec.value());
  return {};
}

base::Error WriteHandoff(const wi::Layout& layout, std::string_view operation, ApplyMode mode) {
  // kNone has the empty text, so it is refused before a folder or file is made.
  if (mode == ApplyMode::kNone) return wi::ErrInstallationLayout;
  if (base::Error err = EnsureUpdatesFolder(layout, "handoff")) return err;
  return wi::AtomicWrite(wi::HandoffPath(layout, operation), json::EnumName(mode));
}

}  // namespace quilo::updater
