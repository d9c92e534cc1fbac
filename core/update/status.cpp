/*
 * Maps the update status record to its JSON keys and decides whether a received record is
 * consistent enough to show. Validate applies the rules for every record first and the stricter
 * ones for a ready record last.
 */
#include "core/update/status.h"

#include "base/ids.h"
#include "core/update/release.h"

namespace quilo::update {

const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>) {
  static const json::Table<Snapshot> table{
      json::Field("state", &Snapshot::state),
      json::Field("installed_version", &Snapshot::installed_version),
      json::Field("available_version", &Snapshot::available_version),
      json::Field("release_id", &Snapshot::release_id),
      json::Field("error_code", &Snapshot::error_code),
      json::Field("notes_ru", &Snapshot::notes_ru),
      json::Field("notes_en", &Snapshot::notes_en),
      json::Field("downloaded_bytes", &Snapshot::downloaded_bytes),
      json::Field("total_bytes", &Snapshot::total_bytes),
      json::Field("ready", &Snapshot::ready),
  };
  return table;
}

base::Error Validate(const Snapshot& s) {
  switch (s.state) {
    case UpdateState::kUpToDate:
    case UpdateState::kChecking:
    case UpdateState::kDownloading:
    case UpdateState::kReady:
    case UpdateState::kWaitingForIdle:
    case UpdateState::kApplying:
    case UpdateState::kFailed:
    case UpdateState::kRollingBack:
      break;
    // Catches kUnset and numbers cast from outside the enum.
    default:
      return ErrSchema;
  }
  // A negative total needs no test of its own: with 0 downloaded and a total of -1, 0 > -1 already
  // refuses it.
  if (s.downloaded_bytes < 0 || s.downloaded_bytes > s.total_bytes ||
      s.total_bytes > kMaxPackageSize) {
    return ErrSchema;
  }
  if (!ValidNotes(s.notes_ru) || !ValidNotes(s.notes_en)) return ErrSchema;
  if (!s.ready) return {};
  // The test for 0 is needed because 0 of 0 bytes would otherwise count as a complete package.
  if (s.available_version.empty() || !ValidReleaseID(s.release_id) || s.total_bytes == 0 ||
      s.downloaded_bytes != s.total_bytes) {
    return ErrSchema;
  }
  return {};
}

}  // namespace quilo::update
