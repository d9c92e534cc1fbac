// The runtime state as every control reply carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/autoconnect/candidates.h"
#include "core/autoconnect/reducer.h"
#include "core/desktop/service/collaborators.h"

namespace quilo::service {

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

}  // namespace quilo::service
