// The update status record: what every other program sees of the service's update work. The
// service's coordinator keeps one and returns a copy in every management reply; the desktop app
// and the launcher check it with Validate before they show or act on it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::update {

// Update states. kUnset (written as "") is only the zero value of a record nobody has filled; it
// never validates.
enum class UpdateState {
  kUnset,
  kUpToDate,
  kChecking,
  kDownloading,
  kReady,
  kWaitingForIdle,
  kApplying,
  kFailed,
  kRollingBack,
};
inline constexpr json::EnumText<UpdateState> kUpdateStateTexts[] = {
    {UpdateState::kUnset, ""},
    {UpdateState::kUpToDate, "up_to_date"},
    {UpdateState::kChecking, "checking"},
    {UpdateState::kDownloading, "downloading"},
    {UpdateState::kReady, "ready"},
    {UpdateState::kWaitingForIdle, "waiting_for_idle"},
    {UpdateState::kApplying, "applying"},
    {UpdateState::kFailed, "failed"},
    {UpdateState::kRollingBack, "rolling_back"},
};
inline std::span<const json::EnumText<UpdateState>> JsonEnum(json::Tag<UpdateState>) {
  return kUpdateStateTexts;
}

// Error codes the coordinator sets in the record. Validate does not restrict the code.
inline constexpr std::string_view kCheckFailed = "check_failed";
inline constexpr std::string_view kRecoveryRequiredCode = "recovery_required";
inline constexpr std::string_view kApplyFailed = "apply_failed";
inline constexpr std::string_view kWindowStillOpen = "window_still_open";

// The record, carried as "update" in every management reply. Every key is always written, in
// field order.
struct Snapshot {
  UpdateState state = UpdateState::kUnset;
  std::string installed_version;  // the running release
  std::string available_version;  // the release being downloaded or ready
  std::string release_id;         // of that release
  std::string error_code;         // one of the codes above, or empty
  std::string notes_ru;
  std::string notes_en;
  int64_t downloaded_bytes = 0;  // of the package, present so far
  int64_t total_bytes = 0;       // the package size
  bool ready = false;            // a verified, staged release waits to be applied
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>);

// Empty when the record is one a client may show: a known state, 0 <= downloaded <= total <=
// 1 GiB, both notes valid, and, when ready, a version, a well-formed release id and the whole
// package present. Otherwise ErrSchema. Ready is deliberately not tied to the state: it stays
// true while a ready release waits for idle or is being applied.
base::Error Validate(const Snapshot& snapshot);

}  // namespace quilo::update
