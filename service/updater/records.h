// The coordinator's own files below Data/updates: the ready record ("ready.json", the release
// that waits to be applied, kept across restarts) and the hand-off files
// ("handoff/<operation id>.txt", how the maintenance program was asked for). They and the
// downloads live in folders of the service's own user that no one else may write, checked on
// every use, because what they hold (a descriptor whose expiry is judged as of the recorded time,
// whether the app is reopened) is trusted when read back.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "core/windowsinstall/layout.h"

namespace quilo::updater {

// Who asked for an apply: the user ("manual": the app is reopened afterwards) or the tick.
enum class ApplyMode { kNone, kManual, kAutomatic };
inline constexpr json::EnumText<ApplyMode> kApplyModeTexts[] = {
    {ApplyMode::kNone, ""},
    {ApplyMode::kManual, "manual"},
    {ApplyMode::kAutomatic, "automatic"},
};
inline std::span<const json::EnumText<ApplyMode>> JsonEnum(json::Tag<ApplyMode>) {
  return kApplyModeTexts;
}

// The largest ready record read back.
inline constexpr size_t kReadyLimit = 131072;

// The ready release: its operation id, the raw descriptor and signature, and when a check
// verified them (UTC).
struct ReadyRecord {
  std::string operation;
  std::string descriptor;
  std::string signature;
  base::Time validated_at;
};

std::string ReadyPath(const windowsinstall::Layout& layout);
std::string DownloadFolder(const windowsinstall::Layout& layout, std::string_view release_id);

// "update-" + 16 hex digits of the descriptor's SHA-256 + "-" + a fresh operation id (56
// characters); the random source's error when it fails.
base::Result<std::string> NewUpdateOperation(std::string_view descriptor);
// operation has exactly that form for this descriptor.
bool IsUpdateOperation(std::string_view operation, std::string_view descriptor);

// Makes Data/updates and the folders of relative below it ("a/b"; empty for Data/updates
// alone) where missing, each 0755. Every one of them must be a plain folder (no link) of the
// effective user that no one else may write: "installation_layout" otherwise, the system's
// errors as they are.
base::Error EnsureUpdatesFolder(const windowsinstall::Layout& layout, std::string_view relative);

// Writes the record atomically (its folder checked as above).
base::Error WriteReady(const windowsinstall::Layout& layout, const ReadyRecord& record);
// The record, when the file is safe (no link, in a checked folder, of the effective user or root
// and writable by no one else, at most kReadyLimit bytes) and well formed (one JSON object, no
// repeated or unknown key, padded standard base64, a UTC time, an operation of the update form
// for its descriptor). Errors: "installation_layout" for an unsafe or malformed file, the
// system's errors as they are (a missing file is "not found").
base::Result<ReadyRecord> ReadReady(const windowsinstall::Layout& layout);
// Removes the record; a missing one is not an error.
base::Error RemoveReady(const windowsinstall::Layout& layout);

// Writes the hand-off file of operation: exactly "manual" or "automatic" (kNone is refused with
// "installation_layout").
base::Error WriteHandoff(const windowsinstall::Layout& layout, std::string_view operation,
                         ApplyMode mode);

}  // namespace quilo::updater
