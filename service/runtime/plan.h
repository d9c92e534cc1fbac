// Plan preparation as the runtime sees it: the error a planner returns with the stage that failed,
// the failure code made from it, and the readiness retry around a planner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "service/runtime/collaborators.h"

namespace quilo::runtime {

// The stages of a plan's preparation.
inline constexpr std::string_view kStageBootstrap = "bootstrap";
inline constexpr std::string_view kStageRecommendations = "recommendations";
inline constexpr std::string_view kStagePlan = "plan";

// A planner's error: prints "desktop preparation failed", names the stage and still matches err
// (so the account's error values stay visible through it).
base::Error PreparationFailed(std::string_view stage, const base::Error& err);
// The stage of the preparation error err is or wraps, if any.
std::optional<std::string> PreparationStageOf(const base::Error& err);

// The failure code of a preparation error at stage: the stage and one suffix naming the cause
// ("_catalog_changed", "_no_candidate", "_invalid_response", "_transport", "_credentials",
// "_http_" + status), or the bare stage. Nothing else of the error reaches the code.
std::string safeFailureCode(std::string_view stage, const base::Error& err);

// The readiness retry: while the account reports that its data is not ready (HTTP 422, or at
// most twice that the recommendations need a fresh bootstrap), planner is called again after
// pause, within 20 s of the first such answer; retries never ask for the map origin.
inline constexpr std::chrono::seconds kReadinessWindow{20};
inline constexpr int kFreshBootstrapRetries = 2;
Planner readyPlanner(Planner planner, std::chrono::nanoseconds pause, base::Clock& clock);

}  // namespace quilo::runtime
