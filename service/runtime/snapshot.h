// The runtime state as every control reply carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "core/autoconnect/candidates.h"
#include "core/autoconnect/reducer.h"
#include "service/runtime/collaborators.h"

namespace quilo::runtime {

struct Snapshot {
  // No intent owns the guard and the guard would let a blocked protected connection resume.
  bool resume_required = false;
  // The guard blocks unprotected traffic now.
  bool traffic_blocked = false;
  std::string epoch;  // 32 lower-case hex digits: this runtime instance
  int64_t generation = 0;
  autoconnect::Phase phase = autoconnect::Phase::kIdle;
  bool busy = false;  // a run exists or a recovery is pending
  autoconnect::Selection selection;
  std::optional<autoconnect::Candidate> candidate;  // only while connecting or protected
  bool cleanup_failed = false;
  std::string failure_code;
  std::optional<MapOrigin> origin;  // only while connecting or protected
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline const json::Table<MapOrigin>& JsonFields(json::Tag<MapOrigin>) {
  static const json::Table<MapOrigin> table{
      json::Field("country_code", &MapOrigin::country_code),
      json::Field("latitude", &MapOrigin::latitude),
      json::Field("longitude", &MapOrigin::longitude),
      json::Field("accuracy", &MapOrigin::accuracy),
  };
  return table;
}

// Keys in this order; the flags, absent candidate and origin, and an empty failure code are left
// out.
inline const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>) {
  static const json::Table<Snapshot> table{
      json::Field("resume_required", &Snapshot::resume_required, json::kOmitEmpty),
      json::Field("traffic_blocked", &Snapshot::traffic_blocked, json::kOmitEmpty),
      json::Field("epoch", &Snapshot::epoch),
      json::Field("generation", &Snapshot::generation),
      json::Field("phase", &Snapshot::phase),
      json::Field("busy", &Snapshot::busy),
      json::Field("selection", &Snapshot::selection),
      json::Field("candidate", &Snapshot::candidate, json::kOmitEmpty),
      json::Field("cleanup_failed", &Snapshot::cleanup_failed),
      json::Field("failure_code", &Snapshot::failure_code, json::kOmitEmpty),
      json::Field("origin", &Snapshot::origin, json::kOmitEmpty),
  };
  return table;
}

}  // namespace quilo::runtime
